// Verifying a signed manifest of 1,000 nodes from its bytes and merging it with a configuration of
// 1,000 credentials: a third found by id, a third by protocol, address and port, a third re-hosted.

#include "base/clock.h"
#include "base/json.h"
#include "manifest_signer.h"
#include "models/vpn_profile.h"
#include "services/manifest_merge_policy.h"
#include "services/manifest_verifier.h"
#include "services/preference_store.h"

#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <string>

using namespace tavrin;

namespace {

// Sets both the number of manifest nodes and the number of credentials, and is also the endpoint
// count that the verify-and-merge benchmark expects back.
constexpr int kCount = 1000;

// Spreads the index over the last three octets, so each index below 2^24 gets its own address: 999
// gives 999 / 256 = 3 and 999 % 256 = 231, hence 10.0.3.231.
std::string host(int i) {
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// Members initialise in declaration order, so the folder must stay above the store whose path it
// supplies. The constructor body then fills the manifest and the profile from one loop, which
// keeps node i and credential i on the same address.
struct Fixture {
    QTemporaryDir dir;
    PreferenceStore store{dir.filePath(QStringLiteral("prefs.json"))};
    ManifestSigner signer = ManifestSigner::generate();
    QByteArray manifestText;
    VpnProfile profile{VpnProfile::Fields{}};

    Fixture() {
        Json nodes = Json::array();
        Json exits = Json::array();
        Json endpoints = Json::array();
        for (int i = 0; i < kCount; ++i) {
            const std::string h = host(i);
            exits.push_back(h);
            // One node in ten is a reserve, and priorities cycle through 0 to 4. Multiples of ten
            // are also multiples of five, so the reserves all have priority 0.
            nodes.push_back({{"node_id", "node-" + std::to_string(i)},
                             {"role", i % 10 == 0 ? "reserve" : "primary"},
                             {"protocol", "vless"},
                             {"host", h},
                             {"port", 443},
                             {"priority", i % 5},
                             {"city", "Helsinki"},
                             {"country", "Finland"},
                             {"transport", {{"type", "ws"}, {"path", "/ws"}, {"host", "cdn.example"}}}});
            // The re-hosted third: the user's credential on that address is of another protocol, so the
            // node takes a VLESS credential moved over from elsewhere.
            const std::string id = i % 3 == 0 ? "node-" + std::to_string(i) : "cred-" + std::to_string(i);
            // Adding the index to a twelve-digit base keeps the last UUID group at twelve digits:
            // i = 1 ends in 100000000001.
            const std::string link =
                i % 3 == 2 ? "hy2://secret" + std::to_string(i) + "@" + h + ":443?sni=node.example"
                           : "vless://0b5f6c4e-1f2a-4c3b-9d8e-" + std::to_string(100000000000 + i) + "@" + h +
                                 ":443?security=tls&type=ws&path=%2Fws#c";
            endpoints.push_back({{"id", id}, {"server_ip", h}, {"config_link", link}});
        }
        const Json body = {{"manifest_version", 2},
                           {"sequence", 1},
                           {"expires_at", "2099-01-01T00:00:00Z"},
                           {"min_app_version", "1.1.0"},
                           {"allowed_exit_ips", exits},
                           {"nodes", nodes}};
        // The key id given here must match the one in each benchmark's verifier key table.
        manifestText = json::dump(signer.signManifest(body, QStringLiteral("k1")));
        profile = VpnProfile::fromJson(Json{{"endpoints", endpoints}});
    }
};

void BM_VerifyAndMerge1000(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count; key generation, signing and profile building then happen once, outside the
    // timed loop.
    static Fixture f;
    const ManifestVerifier verifier({{QStringLiteral("k1"), f.signer.publicKey()}}, f.store, systemClock());
    std::size_t endpoints = 0;
    for (auto _ : state) {
        const VerifiedManifest verified = verifier.verifyString(f.manifestText, false);
        const VpnProfile merged = manifest_merge::merge(f.profile, verified.manifest);
        endpoints = std::size_t(merged.endpoints().size());
        benchmark::DoNotOptimize(endpoints);
    }
    // Checks the last iteration's merge, so a run that lost or added endpoints is reported as an
    // error instead of a time.
    if (endpoints != kCount)
        state.SkipWithError(("not every node found its credential: " + std::to_string(endpoints)).c_str());
}
BENCHMARK(BM_VerifyAndMerge1000)->Unit(benchmark::kMillisecond);

void BM_Merge1000(benchmark::State& state) {
    static Fixture f;
    const ManifestVerifier verifier({{QStringLiteral("k1"), f.signer.publicKey()}}, f.store, systemClock());
    // Verified once before the loop, so the timing covers the merge alone.
    const VerifiedManifest verified = verifier.verifyString(f.manifestText, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(manifest_merge::merge(f.profile, verified.manifest));
}
BENCHMARK(BM_Merge1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
