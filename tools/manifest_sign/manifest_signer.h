#pragma once

// Signs node manifests the way the provider does: Ed25519 over the canonical form of the manifest
// without its "signature" and "key_id". Used by the build (the bootstrap manifest), the provider
// stand-in and tests; the application itself only verifies.

#include "base/json.h"

#include <QByteArray>
#include <QString>

namespace tavrin {

class ManifestSigner {
public:
    // A fresh key pair (tests).
    static ManifestSigner generate();
    // The private key of a PEM file (PKCS#8, as openssl genpkey -algorithm ed25519 writes it); raises
    // std::runtime_error when the file cannot be read or holds no Ed25519 key.
    static ManifestSigner fromPemFile(const QString& path);

    // The 32 raw bytes of the public key.
    QByteArray publicKey() const;
    // The key asset text that carries this public key under keyId.
    QByteArray publicKeyAsset(const QString& keyId) const;
    QByteArray sign(const QByteArray& message) const;
    // body with "key_id" and a valid "signature"; members already named so are replaced.
    Json signManifest(const Json& body, const QString& keyId) const;

private:
    explicit ManifestSigner(QByteArray seed) : _seed(std::move(seed)) {}
    QByteArray _seed; // the 32-byte private key
};

} // namespace tavrin
