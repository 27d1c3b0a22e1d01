// tavrin_trace_service: the trace endpoint of the test internet (README.md here).

#include "tool_common.h"
#include "trace_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using namespace tavrin::tools;
using namespace tavrin::trace;

// Sets up everything that can fail in turn (options, TLS, script, two listeners) and returns
// failStart's value at the first failure. The ready line therefore means that both endpoints
// accept connections.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    quitOnSigterm();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The trace endpoint of the test internet."));
    parser.addHelpOption();
    const TlsListenerOptions listener(parser, QStringLiteral("Trace address."),
                                      QStringLiteral("192.0.2.20:443"), QStringLiteral("trace"));
    const QCommandLineOption controlOption(QStringLiteral("control"), QStringLiteral("Control endpoint."),
                                           QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:0"));
    const QCommandLineOption scriptOption(QStringLiteral("script"), QStringLiteral("Initial script (JSON)."),
                                          QStringLiteral("FILE"));
    parser.addOptions({controlOption, scriptOption});
    parser.process(app);

    QString error;
    QSslConfiguration tls;
    QHostAddress traceAddress, controlAddress;
    quint16 tracePort = 0, controlPort = 0;
    // Both addresses are checked before the script is read or a port is opened.
    if (!listener.read(parser, &tls, &traceAddress, &tracePort, &error))
        return failStart(error);
    if (!parseAddress(parser.value(controlOption), &controlAddress, &controlPort))
        return failStart(QStringLiteral("--control wants ADDR:PORT"));

    // Lives on main's stack, so it outlasts the event loop that runs its handlers.
    TraceServer server;
    // Without --script the server starts with no steps and gives each trace request the plain ip
    // answer until a script arrives over the control endpoint.
    if (parser.isSet(scriptOption)) {
        QFile file(parser.value(scriptOption));
        if (!file.open(QIODevice::ReadOnly))
            return failStart(QStringLiteral("cannot read %1").arg(file.fileName()));
        auto steps = parseScript(file.readAll(), &error);
        if (!steps)
            return failStart(error);
        // Set before listening, so the first client already meets the first step.
        server.setScript(std::move(*steps));
    }
    if (!server.listen(traceAddress, tracePort, tls, &error))
        return failStart(QStringLiteral("trace listener: %1").arg(error));
    if (!server.listenControl(controlAddress, controlPort, &error))
        return failStart(QStringLiteral("control listener: %1").arg(error));
    // Prints the ports the listeners really hold, not the ones asked for: the default control
    // address has port 0, where the system picks a free port that a test can learn only from this
    // line.
    std::printf("trace_service ready trace=%s:%u control=%s:%u\n", qPrintable(traceAddress.toString()),
                unsigned(server.port()), qPrintable(controlAddress.toString()),
                unsigned(server.controlPort()));
    // A test that reads this through a pipe would otherwise wait on a line still in the buffer.
    std::fflush(stdout);
    return app.exec();
}
