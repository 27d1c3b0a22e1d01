// Manifest reading: any bytes as a live manifest. Only a ManifestVerificationException may escape the
// verifier; whatever it accepts must merge without failure and give only endpoints with a link.
// A second verifier accepts every signature, so the checks behind the signature are reached too.

#include "base/errors.h"
#include "base/json.h"
#include "models/manifest_canonical_json.h"
#include "models/vpn_profile.h"
#include "services/manifest_merge_policy.h"
#include "services/manifest_verifier.h"
#include "services/preference_store.h"

#include <QByteArray>
#include <QDir>

#include <cstddef>
#include <cstdint>

using namespace tavrin;

namespace {

class FixedClock final : public Clock {
public:
    Millis monotonic() const override { return Millis(0); }
    QDateTime now() const override { return QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC); }
};

bool acceptAll(const QByteArray&, const QByteArray&, const QByteArray&) {
    return true;
}

struct World {
    FixedClock clock;
    PreferenceStore store{QDir::tempPath() + QStringLiteral("/fuzz_manifest_prefs.json")};
    ManifestVerifier real{{{QStringLiteral("k1"), QByteArray(32, '\x07')}}, store, clock};
    ManifestVerifier trusting{{{QStringLiteral("k1"), QByteArray(32, '\x07')}}, store, clock, &acceptAll};
    VpnProfile credentials = VpnProfile::fromJson(
        json::parse("{\"endpoints\":["
                    "{\"id\":\"n1\",\"vless_link\":\"vless://u@203.0.113.1:443?security=tls&type=ws\"},"
                    "{\"id\":\"h\",\"hysteria2_link\":\"hy2://p@203.0.113.2:443?sni=a\"},"
                    "{\"id\":\"t\",\"trojan_link\":\"trojan://p@203.0.113.3:443?type=ws\"}]}"));
};

void check(const VerifiedManifest& verified, const World& world) {
    const VpnProfile merged = manifest_merge::merge(world.credentials, verified.manifest);
    for (const VpnEndpoint& e : merged.endpoints()) {
        if (e.configLink().isEmpty() || !e.enabled())
            __builtin_trap();
    }
    (void)json::dump(merged.toJson());
    (void)merged.signature();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        check(world.real.verifyString(text, false), world);
    } catch (const ManifestVerificationException&) {
    }
    try {
        // Storing the sequence writes a file; now and then is enough to cover it.
        check(world.trusting.verifyString(text, size % 64 == 0), world);
    } catch (const ManifestVerificationException&) {
    }
    try {
        (void)ManifestCanonicalJson::encode(json::parse(text));
    } catch (const ManifestVerificationException&) {
    } catch (const FormatError&) {
    }
    return 0;
}
