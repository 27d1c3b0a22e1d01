// Time to first byte of an HTTP request through the stand-in tunnel core (local HTTP proxy, CONNECT,
// VLESS over WebSocket and TLS to a v2ray node) against the same request made directly, in one run.
// Needs the test internet: outside it the program runs itself inside tests/e2e/test_internet (root).
//
//   build/release/bench/bench_core_ttfb --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include "support/address_plan.h"
#include "support/test_internet.h"
#include "test_internet_reexec.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

namespace {

// The origin stands at the trace service's address; the node is node 1 of the plan.
const char* kServerAddress = tavrin::testing::plan::kTrace;
// The CONNECT request in firstByte spells this port out as text, so both must change together.
constexpr quint16 kServerPort = 8080;
// Shared by the core's configuration and firstByte, which must agree on it.
constexpr quint16 kProxyPort = 20818;

// An HTTP server on its own thread, on the internet side, that answers every request at once.
class Origin : public QThread {
public:
    // Returns only after run() has set _ready, so no request is sent before the server has been
    // set up.
    Origin() {
        start();
        while (!_ready)
            QThread::msleep(5);
    }
    // The thread must have finished before its QThread object goes; quit() ends exec(), and run()
    // then destroys the server on its own thread.
    ~Origin() override {
        quit();
        wait();
    }

protected:
    void run() override {
        // Created inside run() so that the server and its sockets belong to this thread and are
        // served by its exec().
        QTcpServer server;
        {
            // The listening socket has to be opened while this object is alive; the block ends its
            // effect before the event loop starts.
            tavrin::testing::InternetSide there;
            server.listen(QHostAddress(QString::fromLatin1(kServerAddress)), kServerPort);
        }
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            // One signal can stand for several waiting connections, so the queue is emptied until
            // it gives null.
            while (QTcpSocket* s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                    if (s->readAll().contains("\r\n\r\n")) {
                        s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                        // Closes only after the pending bytes have been written, so the answer is
                        // not cut off.
                        s->disconnectFromHost();
                    }
                });
                // Deletion is deferred because the socket is still emitting this signal.
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        _ready = true;
        exec();
    }

private:
    std::atomic<bool> _ready{false};
};

// Reads byte by byte to stop exactly after the blank line, leaving whatever follows in the socket
// for the caller. On a timeout or a closed connection it returns what has arrived, possibly
// nothing, so the caller must check the content.
QByteArray readHead(QTcpSocket& s) {
    QByteArray head;
    // Buffered bytes are tried first, since waitForReadyRead waits for new data even when some is
    // already there.
    while (!head.contains("\r\n\r\n") && (s.bytesAvailable() > 0 || s.waitForReadyRead(5000)))
        head += s.read(1);
    return head;
}

// One request from connect to the first byte of the answer; through the proxy when tunnel is set.
bool firstByte(bool tunnel) {
    QTcpSocket s;
    if (tunnel) {
        s.connectToHost(QHostAddress::LocalHost, kProxyPort);
        if (!s.waitForConnected(5000))
            return false;
        s.write(QByteArray("CONNECT ") + kServerAddress + ":8080 HTTP/1.1\r\nHost: " + kServerAddress +
                ":8080\r\n\r\n");
        // The proxy's answer must be consumed before the GET, or its bytes would be taken for the
        // origin's first byte.
        if (!readHead(s).startsWith("HTTP/1.1 200"))
            return false;
    } else {
        s.connectToHost(QString::fromLatin1(kServerAddress), kServerPort);
        if (!s.waitForConnected(5000))
            return false;
    }
    s.write(QByteArray("GET / HTTP/1.1\r\nHost: ") + kServerAddress + "\r\n\r\n");
    // The origin's answer starts with "HTTP/1.1", so its first byte is H; anything else counts as
    // a failure.
    return s.waitForReadyRead(5000) && s.read(1) == "H";
}

// Brings up origin, node and core, then probes the whole path. The folder is declared first and so
// destroyed last, after the processes that were given files in it.
struct Road {
    QTemporaryDir dir;
    QProcess node, core;
    std::unique_ptr<Origin> origin;
    bool ready = false;

    Road() {
        QString pki = qEnvironmentVariable("TAVRIN_TEST_PKI");
        // The same id goes into both configurations, because the node accepts only the client id
        // it lists.
        QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QFile nodeConfig(dir.filePath("node.json"));
        nodeConfig.open(QIODevice::WriteOnly);
        // One arg() call fills all places: %1 the id, %2 the certificate folder, twice, and %3 the
        // node's address, used both to listen on and as the source of outgoing connections.
        nodeConfig.write(
            QStringLiteral(R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"%3","port":443,
            "protocol":"vless","settings":{"clients":[{"id":"%1"}],"decryption":"none"},"streamSettings":{"network":"ws",
            "security":"tls","tlsSettings":{"certificates":[{"certificateFile":"%2/nodes.crt","keyFile":"%2/nodes.key"}]},
            "wsSettings":{"path":"/ws"}}}],"outbounds":[{"protocol":"freedom","sendThrough":"%3"}]})")
                .arg(id, pki, tavrin::testing::plan::node(1))
                .toUtf8());
        // Closing flushes the text, so v2ray finds a complete file when it starts.
        nodeConfig.close();
        QFile coreConfig(dir.filePath("core.json"));
        coreConfig.open(QIODevice::WriteOnly);
        // The first arg() replaces the lowest marker, %1, with 20818; the second call then fills
        // %2 with the id and %3 with the node's address.
        coreConfig.write(
            QStringLiteral(R"({"log":{"level":"warn"},"inbounds":[{"type":"mixed","tag":"mixed-in",
            "listen":"127.0.0.1","listen_port":%1}],"outbounds":[{"type":"vless","tag":"proxy","server":"%3",
            "server_port":443,"uuid":"%2","tls":{"enabled":true,"server_name":"n1.nodes.tavrin.test"},
            "transport":{"type":"ws","path":"/ws","headers":{"Host":"n1.nodes.tavrin.test"}}}],"route":{"final":"proxy"}})")
                .arg(kProxyPort)
                .arg(id, tavrin::testing::plan::node(1))
                .toUtf8());
        coreConfig.close();
        origin = std::make_unique<Origin>();
        tavrin::testing::startOnInternetSide(node, "v2ray", {"-config", nodeConfig.fileName()});
        QString program = QCoreApplication::applicationDirPath() + "/../core/sing-box";
        core.setWorkingDirectory(dir.path());
        core.start(program, {"run", "-c", coreConfig.fileName()});
        // Up to 100 tries, each after a 100 ms pause, stopping at the first success. A try can
        // itself wait several seconds, so giving up may take much longer than 10 s; ready then
        // stays false and run() skips the benchmarks.
        for (int i = 0; i < 100 && !ready; ++i) {
            QThread::msleep(100);
            ready = firstByte(true);
        }
    }
    ~Road() {
        // The core goes first, while its node is still up; each process gets up to 3 s to end.
        core.terminate();
        core.waitForFinished(3000);
        node.terminate();
        node.waitForFinished(3000);
    }
};

Road* gRoad = nullptr;

// Every iteration opens a new connection, so the tunnel figure includes the CONNECT exchange as
// well as the request.
void run(benchmark::State& state, bool tunnel) {
    if (!gRoad || !gRoad->ready) {
        state.SkipWithError("the road through the core is not up");
        return;
    }
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the iterations
    for (auto _ : state) {
        if (!firstByte(tunnel)) {
            state.SkipWithError("a request failed");
            return;
        }
    }
}

void BM_FirstByteDirect(benchmark::State& state) {
    run(state, false);
}
void BM_FirstByteThroughTunnel(benchmark::State& state) {
    run(state, true);
}
// Wall-clock time is used because a request is mostly spent waiting on sockets, which CPU time
// would not show.
BENCHMARK(BM_FirstByteDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstByteThroughTunnel)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (!tavrin::bench::runInsideTestInternet(argc, argv))
        return 1;
    // Must exist before Road, which uses the application's folder to find the core and runs
    // sockets and processes.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Built ahead of the benchmarks, so its start-up time is in no measurement.
    Road road;
    gRoad = &road;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Cleared before road is destroyed at the end of main, so the pointer never dangles.
    gRoad = nullptr;
    return 0;
}
