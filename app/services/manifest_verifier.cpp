/*
 * Accepts or rejects a node manifest by running its JSON through a fixed series of checks: key,
 * signature, exit addresses, expiry, sequence, application version and nodes. A failed check
 * throws ManifestVerificationException with a reason, through reject or malformed. The public keys
 * are read beforehand from a JSON asset and looked up by the manifest's key_id. The preference
 * store carries one value between runs, the last accepted sequence, which is read and written only
 * when rollback is enforced.
 */
#include "services/manifest_verifier.h"

#include "base/assets.h"
#include "base/ed25519.h"
#include "base/errors.h"
#include "config/build_config.h"
#include "models/manifest_canonical_json.h"
#include "services/preference_store.h"

#include <QRegularExpression>

#include <array>
#include <limits>

namespace tavrin {

namespace {

[[noreturn]] void reject(ManifestRejectReason reason, const QString& message) {
    throw ManifestVerificationException(reason, message);
}

[[noreturn]] void malformed(const QString& message) {
    reject(ManifestRejectReason::malformed, message);
}

// The caller picks the reason, so an absent signature is reported as missingSignature while other
// absent fields count as malformed.
QString requiredString(const Json& map, const char* field, ManifestRejectReason reason) {
    const auto value = json::firstString(map, {field});
    if (!value)
        reject(reason, QStringLiteral("missing string field: ") + QLatin1String(field));
    return *value;
}

// The abort flag makes a stray character fail the whole text; by default Qt skips such characters
// and decodes what remains.
std::optional<QByteArray> strictBase64(const QString& text) {
    auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded.decoded);
}

// Four dot-separated decimal parts 0-255, no empty part and no leading zero.
bool isStrictIpv4(const QString& text) {
    static const QRegularExpression part(QStringLiteral("^(0|[1-9][0-9]{0,2})$"));
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    // The pattern limits a part to three digits and refuses "01"; the numeric test then removes
    // 256 to 999.
    for (const QString& p : parts) {
        if (!part.match(p).hasMatch() || p.toInt() > 255)
            return false;
    }
    return true;
}

// At most 18 digits per part keeps toLongLong from overflowing, since the largest signed 64-bit
// value has 19. "1.2" and "1.2.x" both throw as malformed.
std::array<std::int64_t, 3> versionParts(const QString& text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 3)
        malformed(QStringLiteral("version must be X.Y.Z"));
    std::array<std::int64_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
        if (!digits.match(parts[i]).hasMatch())
            malformed(QStringLiteral("version must be X.Y.Z"));
        out[std::size_t(i)] = parts[i].toLongLong();
    }
    return out;
}

} // namespace

// The store and the clock are kept as pointers and must outlive the verifier. A null
// signatureCheck selects the Ed25519 function.
ManifestVerifier::ManifestVerifier(PublicKeys publicKeys, PreferenceStore& store, const Clock& clock,
                                   SignatureCheck signatureCheck)
    : _publicKeys(std::move(publicKeys)), _store(&store), _clock(&clock),
      _signatureCheck(signatureCheck ? signatureCheck : &ed25519Verify) {}

ManifestVerifier ManifestVerifier::fromAssets(const Clock& clock) {
    return ManifestVerifier(publicKeysFromJson(readAsset(QString::fromLatin1(kKeyAsset))),
                            PreferenceStore::instance(), clock);
}

// Entries that are not objects, lack a usable id or key, or name another algorithm are skipped, so
// the list may hold kinds this code does not know. At least one key must remain. If an id occurs
// twice, the later entry replaces the earlier.
ManifestVerifier::PublicKeys ManifestVerifier::publicKeysFromJson(const QByteArray& text) {
    const Json root = json::parse(text);
    if (!root.is_object())
        malformed(QStringLiteral("public keys root must be an object"));
    const Json* keys = json::find(root, "keys");
    if (!keys || !keys->is_array())
        malformed(QStringLiteral("public keys list missing"));
    PublicKeys out;
    for (const Json& entry : *keys) {
        if (!entry.is_object())
            continue;
        const Json* id = json::find(entry, "key_id");
        const Json* key = json::find(entry, "public_key_b64");
        const Json* alg = json::find(entry, "alg");
        if (!json::nonBlankString(id) || !key || !key->is_string() || !alg || !alg->is_string() ||
            alg->get_ref<const std::string&>() != "Ed25519")
            continue;
        const auto bytes = strictBase64(json::toQString(key->get_ref<const std::string&>()));
        // Unlike an unsupported entry, a supported one with broken base64 stops the whole load.
        if (!bytes)
            throw FormatError(QStringLiteral("public_key_b64 is not base64"));
        out[json::toQString(id->get_ref<const std::string&>())] = *bytes;
    }
    if (out.empty())
        malformed(QStringLiteral("no supported public keys"));
    return out;
}

// A parse failure is turned into the malformed rejection, so callers get the same exception type
// for broken text as for a broken manifest.
VerifiedManifest ManifestVerifier::verifyString(const QByteArray& text, bool enforceRollback) const {
    Json map;
    try {
        map = json::parse(text);
    } catch (const FormatError&) {
        malformed(QStringLiteral("manifest is not valid json"));
    }
    if (!map.is_object())
        malformed(QStringLiteral("manifest root must be an object"));
    return verifyManifest(map, enforceRollback);
}

// The order decides which reason a manifest with several problems gets: an unknown key is reported
// before a missing signature, and a bad signature before expiry. Every rejection throws before the
// store is written, so it leaves the stored sequence as it was.
VerifiedManifest ManifestVerifier::verifyManifest(const Json& map, bool enforceRollback) const {
    // 1. The key.
    const QString keyId = requiredString(map, "key_id", ManifestRejectReason::malformed);
    const auto key = _publicKeys.find(keyId);
    if (key == _publicKeys.end())
        reject(ManifestRejectReason::invalidKeyId, QStringLiteral("unknown key_id"));

    // 2. The signature's form.
    const QString signatureText = requiredString(map, "signature", ManifestRejectReason::missingSignature);
    const auto signature = strictBase64(signatureText);
    if (!signature)
        reject(ManifestRejectReason::invalidSignature, QStringLiteral("signature is not base64"));

    // 3. No credential may travel in the public manifest, under either node list name.
    static const std::array<const char*, 10> forbidden = {
        "credentials", "config_link", "configLink",     "link",     "uri",
        "url",         "vless_link",  "hysteria2_link", "hy2_link", "hysteria_link"};
    const Json* checked = json::find(map, "endpoints");
    if (!checked)
        checked = json::find(map, "nodes");
    if (checked && checked->is_array()) {
        for (const Json& node : *checked) {
            if (!node.is_object())
                continue;
            for (const char* field : forbidden) {
                // The presence of the name is enough to reject; a forbidden field set to null or
                // to empty text counts as well.
                if (node.contains(field))
                    malformed(QStringLiteral("public manifest endpoint contains forbidden field: ") +
                              QLatin1String(field));
            }
        }
    }

    // 4. The exit addresses.
    const Json* exits = json::find(map, "allowed_exit_ips");
    if (!exits || !exits->is_array() || exits->empty())
        malformed(QStringLiteral("allowed_exit_ips must be a non-empty list"));
    QStringList allowedExitIps;
    // One bad element rejects the whole manifest. A non-string element becomes empty text, which
    // fails the address test like any other bad value. Addresses are kept in their trimmed form.
    for (const Json& element : *exits) {
        const QString ip = element.is_string()
                               ? json::toQString(element.get_ref<const std::string&>()).trimmed()
                               : QString();
        if (!isStrictIpv4(ip))
            malformed(QStringLiteral("allowed_exit_ips contains invalid IP"));
        allowedExitIps.push_back(ip);
    }

    // 5-6. The signature over the canonical form of everything else.
    const QByteArray signedBytes = ManifestCanonicalJson::bytes(ManifestCanonicalJson::bodyForSigning(map));
    if (!_signatureCheck(key->second, signedBytes, *signature))
        reject(ManifestRejectReason::invalidSignature, QStringLiteral("signature verification failed"));

    // 7. Expiry; the last instant itself still counts.
    const QString expiresText = requiredString(map, "expires_at", ManifestRejectReason::malformed);
    const auto expiresAt = json::parseIsoTime(expiresText);
    if (!expiresAt)
        malformed(QStringLiteral("invalid datetime field: expires_at"));
    // Both times are brought to UTC, so an offset in the manifest's text does not shift the
    // comparison.
    if (_clock->now().toUTC() > expiresAt->toUTC())
        reject(ManifestRejectReason::expired, QStringLiteral("manifest expired"));

    // 8. Sequence. Beyond the signed 64-bit range a sequence could never be stored, so it is malformed.
    const Json* sequenceValue = json::find(map, "sequence");
    // -1 stands for "no usable value", and negative sequences fall under the same test. Parsed
    // non-negative integers are held as unsigned, so they need the range check before the cast:
    // 9223372036854775808 is one too large, stays -1 and is malformed. The second branch excludes
    // unsigned values because is_number_integer is true for them too. A fraction such as 5.0
    // matches neither branch.
    std::int64_t sequence = -1;
    if (sequenceValue && sequenceValue->is_number_unsigned() &&
        sequenceValue->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        sequence = std::int64_t(sequenceValue->get<std::uint64_t>());
    else if (sequenceValue && sequenceValue->is_number_integer() && !sequenceValue->is_number_unsigned())
        sequence = sequenceValue->get<std::int64_t>();
    if (sequence < 0)
        malformed(QStringLiteral("missing integer field: sequence"));
    // An equal sequence passes, so the same manifest can be verified again: with 7 stored, 7 and 8
    // are accepted and 6 is rejected. With nothing stored, any non-negative sequence is accepted.
    if (enforceRollback) {
        const auto last = _store->getInt(QString::fromLatin1(kLastSequenceKey));
        if (last && sequence < *last)
            reject(ManifestRejectReason::rollback, QStringLiteral("manifest sequence is not newer"));
    }

    // 9. The application must be new enough for this manifest.
    const QString minVersion = requiredString(map, "min_app_version", ManifestRejectReason::malformed);
    // Equal versions pass. A min_app_version that is not three numbers is rejected as malformed
    // inside the comparison, not as updateRequired.
    if (compareVersions(QString::fromUtf8(config::kAppVersion.data(), qsizetype(config::kAppVersion.size())),
                        minVersion) < 0)
        reject(ManifestRejectReason::updateRequired, QStringLiteral("app version is below min_app_version"));

    // 10. The nodes.
    SignedNodeManifest manifest = SignedNodeManifest::fromJson(map, std::move(allowedExitIps));

    // 11. Only a fully accepted live manifest moves the stored sequence.
    if (enforceRollback)
        _store->setInt(QString::fromLatin1(kLastSequenceKey), sequence);
    return VerifiedManifest{std::move(manifest)};
}

// Returns -1, 0 or 1 from the first part that differs. Parts compare as numbers, so 1.9.0 is below
// 1.10.0, which a text comparison would order the other way.
int ManifestVerifier::compareVersions(const QString& a, const QString& b) {
    const auto x = versionParts(a);
    const auto y = versionParts(b);
    for (std::size_t i = 0; i < 3; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

} // namespace tavrin
