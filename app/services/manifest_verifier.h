#pragma once

// Checks a signed node manifest against the public keys the application carries, its expiry, the
// highest sequence accepted before and the application's version, and only then reads its nodes.

#include "base/clock.h"
#include "base/json.h"
#include "models/manifest_verification.h"
#include "models/signed_node_manifest.h"

#include <QByteArray>
#include <QString>

#include <map>

namespace tavrin {

class PreferenceStore;

class ManifestVerifier {
public:
    using PublicKeys = std::map<QString, QByteArray>;
    using SignatureCheck = bool (*)(const QByteArray& publicKey, const QByteArray& message,
                                    const QByteArray& signature);

    static constexpr auto kLastSequenceKey = "manifest_last_sequence";
    static constexpr auto kKeyAsset = "manifest_pubkeys.json";

    ManifestVerifier(PublicKeys publicKeys, PreferenceStore& store, const Clock& clock = systemClock(),
                     SignatureCheck signatureCheck = nullptr);

    // The keys of the application's key asset, the process-wide store and the system clock. Every
    // failure (missing asset, unreadable JSON, no usable key) passes to the caller.
    static ManifestVerifier fromAssets(const Clock& clock = systemClock());
    // Key id (as written) -> key bytes. Raises FormatError for bad JSON or base64 and
    // ManifestVerificationException (malformed) for a wrong shape or no Ed25519 key at all.
    static PublicKeys publicKeysFromJson(const QByteArray& text);

    // Raises ManifestVerificationException with the first fault found. With enforceRollback the
    // sequence must not be below the stored one and is stored on success; without, it is neither
    // tested nor stored.
    VerifiedManifest verifyString(const QByteArray& text, bool enforceRollback = true) const;
    VerifiedManifest verifyManifest(const Json& map, bool enforceRollback = true) const;

    // Compares "X.Y.Z" texts part by part: negative, zero or positive. Raises
    // ManifestVerificationException (malformed) for any other form.
    static int compareVersions(const QString& a, const QString& b);

    const PublicKeys& publicKeys() const { return _publicKeys; }

private:
    PublicKeys _publicKeys;
    PreferenceStore* _store;
    const Clock* _clock;
    SignatureCheck _signatureCheck;
};

} // namespace tavrin
