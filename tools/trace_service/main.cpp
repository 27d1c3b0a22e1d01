// tavrin_trace_service: the trace endpoint of the test internet (README.md here).

#include "trace_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include "tool_common.h"
#include <csignal>
#include <cstdio>

using tavrin::tools::parseAddress;

using namespace tavrin::trace;

namespace {

int fail(const QString& message) {
    std::fprintf(stderr, "tavrin_trace_service: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The trace endpoint of the test internet."));
    parser.addHelpOption();
    const QCommandLineOption pkiOption(QStringLiteral("pki"), QStringLiteral("Certificate directory."),
                                       QStringLiteral("DIR"), qEnvironmentVariable("TAVRIN_TEST_PKI"));
    const QCommandLineOption listenOption(QStringLiteral("listen"), QStringLiteral("Trace address."),
                                          QStringLiteral("ADDR:PORT"), QStringLiteral("192.0.2.20:443"));
    const QCommandLineOption leafOption(QStringLiteral("leaf"), QStringLiteral("Certificate leaf name."),
                                        QStringLiteral("NAME"), QStringLiteral("trace"));
    const QCommandLineOption controlOption(QStringLiteral("control"), QStringLiteral("Control endpoint."),
                                           QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:0"));
    const QCommandLineOption scriptOption(QStringLiteral("script"), QStringLiteral("Initial script (JSON)."),
                                          QStringLiteral("FILE"));
    parser.addOptions({pkiOption, listenOption, leafOption, controlOption, scriptOption});
    parser.process(app);

    QString error;
    const auto tls = tavrin::tools::loadServerTls(parser.value(pkiOption), parser.value(leafOption), &error);
    if (!tls)
        return fail(error);

    QHostAddress traceAddress, controlAddress;
    quint16 tracePort = 0, controlPort = 0;
    if (!parseAddress(parser.value(listenOption), &traceAddress, &tracePort))
        return fail(QStringLiteral("--listen wants ADDR:PORT"));
    if (!parseAddress(parser.value(controlOption), &controlAddress, &controlPort))
        return fail(QStringLiteral("--control wants ADDR:PORT"));

    TraceServer server;
    if (parser.isSet(scriptOption)) {
        QFile file(parser.value(scriptOption));
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1").arg(file.fileName()));
        auto steps = parseScript(file.readAll(), &error);
        if (!steps)
            return fail(error);
        server.setScript(std::move(*steps));
    }
    if (!server.listen(traceAddress, tracePort, *tls, &error))
        return fail(QStringLiteral("trace listener: %1").arg(error));
    if (!server.listenControl(controlAddress, controlPort, &error))
        return fail(QStringLiteral("control listener: %1").arg(error));
    std::printf("trace_service ready trace=%s:%u control=%s:%u\n", qPrintable(traceAddress.toString()),
                unsigned(server.port()), qPrintable(controlAddress.toString()),
                unsigned(server.controlPort()));
    std::fflush(stdout);
    return app.exec();
}
