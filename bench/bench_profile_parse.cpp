// Parsing and validating a configuration answer of 500 endpoints, from the raw bytes.

#include "base/json.h"
#include "models/vpn_profile.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace tavrin;

namespace {

// A realistic mix: every supported transport, some entries hydrated from the root links.
QByteArray answerWithEndpoints(int count) {
    // Starting from an explicit empty array keeps "endpoints" a list even when count is 0.
    Json endpoints = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string host = "203.0.113." + std::to_string(1 + i % 99);
        // Ports cycle through 443 to 449. As 99 and 7 share no factor, an address and port pair
        // comes back only after 693 entries, so 500 entries all have different pairs.
        const std::string port = std::to_string(443 + i % 7);
        Json entry = {{"id", "node-" + std::to_string(i)},
                      {"priority", i % 5},
                      {"country", "Finland"},
                      {"city", "Helsinki"},
                      {"server_ip", host}};
        // With 500 entries, cases 0 and 1 come up 84 times and the other four 83 times.
        switch (i % 6) {
        case 0:
            // The password holds an escaped plus sign (p%2Bq stands for p+q), so percent-decoding
            // is part of the measured work.
            entry["config_link"] = "hysteria2://secret" + std::to_string(i) + "@" + host + ":" + port +
                                   "?sni=node.test&obfs=salamander&obfs-password=p%2Bq#n" + std::to_string(i);
            break;
        case 1:
            entry["config_link"] = "vless://0b5f6c4e-1f2a-4c3b-9d8e-7a6b5c4d3e2f@" + host + ":" + port +
                                   "?security=tls&type=ws&path=%2Fws&host=node.test&sni=node.test";
            break;
        case 2:
            entry["config_link"] = "vless://0b5f6c4e-1f2a-4c3b-9d8e-7a6b5c4d3e2f@" + host + ":" + port +
                                   "?security=reality&type=tcp&pbk="
                                   "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=ab12&fp=chrome";
            break;
        case 3:
            entry["config_link"] = "trojan://pass@" + host + ":" + port + "?type=ws&path=%2Ftr";
            break;
        case 4:
            entry["config_link"] = "tuic://0b5f6c4e-1f2a-4c3b-9d8e-7a6b5c4d3e2f:pw@" + host + ":" + port +
                                   "?congestion_control=bbr";
            break;
        default:
            // No link here: such an entry has only its protocol, address and sni, and the answer's
            // root hysteria2_link is the one place with a password and port for it.
            entry["protocol"] = "hysteria2";
            entry["sni"] = "node.test";
            break;
        }
        endpoints.push_back(std::move(entry));
    }
    Json answer = {{"manifest_version", 7},
                   {"profile_id", "p1"},
                   {"expires_at", "2026-04-01T08:00:00Z"},
                   {"hysteria2_link", "hy2://root@203.0.113.1:443?obfs=salamander"},
                   {"allowed_exit_ips", {"203.0.113.1", "203.0.113.2"}},
                   {"endpoints", std::move(endpoints)}};
    return json::dump(answer);
}

void BM_ParseProfile500(benchmark::State& state) {
    // Built once before the loop, so generating the text is not timed.
    const QByteArray answer = answerWithEndpoints(500);
    for ([[maybe_unused]] auto _ : state) {
        // Both steps are timed, JSON text to tree and tree to profile, and so is destroying the
        // profile at the end of each iteration.
        const VpnProfile profile = VpnProfile::fromJson(json::parse(answer));
        benchmark::DoNotOptimize(profile.endpoints().size());
        // Rejected entries would make the run look faster than it is, so a short result marks it
        // as failed.
        if (profile.skippedEndpointCount() != 0 || profile.endpoints().size() != 500)
            state.SkipWithError("endpoints were rejected");
    }
    // The rate reads as endpoints per second, so this factor has to match the count passed to
    // answerWithEndpoints.
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ParseProfile500)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
