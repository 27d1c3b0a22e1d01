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

#include <csignal>
#include <cstdio>

namespace {

int fail(const QString& message) {
    std::fprintf(stderr, "tavrin_captive_check: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The captive-check host of the test internet."));
    parser.addHelpOption();
    const QCommandLineOption pkiOpt(QStringLiteral("pki"), QStringLiteral("Certificate directory."),
                                    QStringLiteral("DIR"), qEnvironmentVariable("TAVRIN_TEST_PKI"));
    const QCommandLineOption listenOpt(QStringLiteral("listen"), QStringLiteral("Listening address."),
                                       QStringLiteral("ADDR:PORT"), QStringLiteral("192.0.2.30:443"));
    const QCommandLineOption leafOpt(QStringLiteral("leaf"), QStringLiteral("Certificate leaf name."),
                                     QStringLiteral("NAME"), QStringLiteral("captive"));
    const QCommandLineOption statusOpt(QStringLiteral("status"), QStringLiteral("The answer's status line."),
                                       QStringLiteral("LINE"), QStringLiteral("HTTP/1.1 204 No Content"));
    parser.addOptions({pkiOpt, listenOpt, leafOpt, statusOpt});
    parser.process(app);

    QString error;
    const auto tls = tavrin::tools::loadServerTls(parser.value(pkiOpt), parser.value(leafOpt), &error);
    if (!tls)
        return fail(error);
    QHostAddress address;
    quint16 port = 0;
    if (!tavrin::tools::parseAddress(parser.value(listenOpt), &address, &port))
        return fail(QStringLiteral("--listen wants ADDR:PORT"));
    tavrin::tools::CaptiveServer server(*tls, parser.value(statusOpt).toLatin1(), address, port);
    if (!server.ok())
        return fail(
            QStringLiteral("cannot listen on %1: %2").arg(parser.value(listenOpt), server.errorString()));
    std::printf("captive_check ready captive=%s\n", qPrintable(parser.value(listenOpt)));
    std::fflush(stdout);
    return app.exec();
}
