/*
 * Holds an Ed25519 private key as its 32 raw bytes and rebuilds an OpenSSL key from them whenever
 * a public key or a signature is needed. Both factories, the random one and the PEM one, throw
 * before an object exists if they cannot fill those bytes, so the other methods can count on a
 * full key. signManifest() ties the parts together: it reduces the body to what is signed, signs
 * its canonical bytes and then attaches key id and signature. OpenSSL objects sit in unique_ptr,
 * so they are freed when an exception leaves a method too.
 */
#include "manifest_signer.h"

#include "models/manifest_canonical_json.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace tavrin {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// OpenSSL returns null for a seed that is not 32 bytes long, which becomes the exception here, so
// callers get a usable key or none.
Key privateKey(const QByteArray& seed) {
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(seed.constData()),
                                         std::size_t(seed.size())),
            &EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("not an Ed25519 private key");
    return key;
}

} // namespace

ManifestSigner ManifestSigner::generate() {
    QByteArray seed(32, '\0');
    // Any result but 1 means the buffer was not filled with random bytes, and going on would make
    // a guessable key.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32) != 1)
        throw std::runtime_error("no random source");
    return ManifestSigner(seed);
}

ManifestSigner ManifestSigner::fromPemFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    const QByteArray pem = file.readAll();
    // The memory BIO reads straight from pem without copying it, so pem has to outlive it;
    // declaring pem first ensures that.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())),
                                                  &BIO_free);
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    QByteArray seed(32, '\0');
    std::size_t length = 32;
    // The tests build on each other: a key was parsed, it is Ed25519, and its raw bytes can be
    // read. length goes in as the room in seed and comes back as the number of bytes written.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &length) !=
            1 ||
        length != 32)
        throw std::runtime_error(path.toStdString() + " holds no Ed25519 private key");
    return ManifestSigner(seed);
}

QByteArray ManifestSigner::publicKey() const {
    const Key key = privateKey(_seed);
    QByteArray out(32, '\0');
    std::size_t length = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1)
        throw std::runtime_error("cannot derive the public key");
    return out;
}

QByteArray ManifestSigner::publicKeyAsset(const QString& keyId) const {
    // "keys" is a list although one key is written. The 32 raw bytes become 44 characters of
    // base64.
    const Json asset = {{"keys", Json::array({{{"key_id", json::toStd(keyId)},
                                               {"public_key_b64", publicKey().toBase64().toStdString()},
                                               {"alg", "Ed25519"}}})}};
    return QByteArray::fromStdString(asset.dump(2) + "\n");
}

QByteArray ManifestSigner::sign(const QByteArray& message) const {
    const Key key = privateKey(_seed);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    QByteArray signature(64, '\0');
    std::size_t length = 64;
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through one
    // EVP_DigestSign() call instead of separate updates. A signature is always 64 bytes.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       std::size_t(message.size())) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

Json ManifestSigner::signManifest(const Json& body, const QString& keyId) const {
    // Both members are added only after signing, so the signature does not cover them. For a body
    // with "nodes", "key_id" and "signature", just "nodes" is signed, and a verifier must take the
    // other two out before it compares.
    Json out = ManifestCanonicalJson::bodyForSigning(body);
    const QByteArray signature = sign(ManifestCanonicalJson::bytes(out));
    out["key_id"] = json::toStd(keyId);
    out["signature"] = signature.toBase64().toStdString();
    return out;
}

} // namespace tavrin
