// tavrin_captive_check: the captive-check host of the test internet as a program of its own.
//
//   tavrin_captive_check [--pki DIR] [--listen ADDR:PORT] [--leaf NAME] [--status LINE]
//
// Defaults: $TAVRIN_TEST_PKI, 192.0.2.30:443, captive, "HTTP/1.1 204 No Content". When it listens it
// prints "captive_check ready captive=ADDR:PORT". SIGTERM ends it.

#include "captive_server.h"
#include "tool_common.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using namespace tavrin::tools;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    quitOnSigterm();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The captive-check host of the test internet."));
    parser.addHelpOption();
    const TlsListenerOptions listener(parser, QStringLiteral("Listening address."),
                                      QStringLiteral("192.0.2.30:443"), QStringLiteral("captive"));
    const QCommandLineOption statusOpt(QStringLiteral("status"), QStringLiteral("The answer's status line."),
                                       QStringLiteral("LINE"), QStringLiteral("HTTP/1.1 204 No Content"));
    parser.addOption(statusOpt);
    parser.process(app);

    QString error;
    QSslConfiguration tls;
    QHostAddress address;
    quint16 port = 0;
    if (!listener.read(parser, &tls, &address, &port, &error))
        return failStart(error);
    const QString listen = listener.listenText(parser);
    CaptiveServer server(tls, parser.value(statusOpt).toLatin1(), address, port);
    if (!server.ok())
        return failStart(QStringLiteral("cannot listen on %1: %2").arg(listen, server.errorString()));
    std::printf("captive_check ready captive=%s\n", qPrintable(listen));
    std::fflush(stdout);
    return app.exec();
}
