// Time to build and serialise one tunnel core configuration document, per routing mode.

#include "base/json.h"
#include "runtime/windows_sing_box_config_builder.h"

#include <benchmark/benchmark.h>

using namespace tavrin;

namespace {

// Builds all inputs before the timed loop, so only the document's construction and serialisation
// are measured.
void buildDocument(benchmark::State& state, std::optional<RoutingMode> mode) {
    const WindowsSingBoxConfigBuilder builder;
    const QString link =
        QStringLiteral("vless://2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21@203.0.113.5:443?security=tls&type=ws"
                       "&sni=node5.tavrin.test&host=node5.tavrin.test&path=%2Fws#Node%205");
    SingBoxConfigInputs in;
    in.routingMode = mode;
    in.adBlock = true;
    in.mainInboundKind = QStringLiteral("tun");
    in.probePassword = QStringLiteral("0f808e6e0dfc6de01d410fedc8e5d771");
    for (int i = 1; i <= 12; ++i)
        in.nodeAddresses << QStringLiteral("203.0.113.%1").arg(i);
    // Route lists of the size the provider serves.
    for (int i = 0; i < 300; ++i) {
        // With i from 0 to 299, each list gets 300 distinct names, domestic-0.example.ru to
        // domestic-299.example.ru in this one.
        in.domesticDirectDomains << QStringLiteral("domestic-%1.example.ru").arg(i);
        in.extraBlockedDomains << QStringLiteral("blocked-%1.example.org").arg(i);
    }
    for (auto _ : state) {
        QByteArray bytes = json::dump(builder.build(link, in));
        // Keeps the optimiser from dropping the otherwise unused result.
        benchmark::DoNotOptimize(bytes);
    }
}

} // namespace

// The second argument becomes part of the reported name, buildDocument/standard; the third is
// passed as mode.
BENCHMARK_CAPTURE(buildDocument, standard, RoutingMode::standard)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(buildDocument, blockedThroughVpn, RoutingMode::blockedThroughVpn)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(buildDocument, russianAppsDirect, RoutingMode::russianAppsDirect)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(buildDocument, killSwitch, RoutingMode::killSwitch)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
