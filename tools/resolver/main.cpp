// tavrin_resolver: the public resolver of the test internet (README.md here).

#include "dns_resolver.h"
#include "tool_common.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using namespace tavrin::resolver;
using namespace tavrin::tools;

// Reads the options and the hosts file before it opens a socket, so a bad argument or an
// unreadable file ends the start with no port taken. The event loop then does the serving.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    quitOnSigterm();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The public resolver of the test internet."));
    parser.addHelpOption();
    const QCommandLineOption listenOption(QStringLiteral("listen"), QStringLiteral("Resolver address."),
                                          QStringLiteral("ADDR:PORT"), QStringLiteral("192.0.2.53:53"));
    const QCommandLineOption hostsOption(QStringLiteral("hosts"), QStringLiteral("Names (hosts file form)."),
                                         QStringLiteral("FILE"), QStringLiteral("/etc/hosts"));
    parser.addOptions({listenOption, hostsOption});
    // Ends the process itself on --help or an unknown option, so the code below sees only
    // arguments that parsed.
    parser.process(app);

    QHostAddress address;
    quint16 port = 0;
    if (!parseAddress(parser.value(listenOption), &address, &port))
        return failStart(QStringLiteral("--listen wants ADDR:PORT"));
    // Read once, here: a later edit of the file has no effect until a restart.
    std::optional<NameTable> names = readHostsFile(parser.value(hostsOption));
    if (!names)
        return failStart(QStringLiteral("cannot read %1").arg(parser.value(hostsOption)));

    DnsResolver resolver(std::move(*names));
    // One line per query: what a script or a person running it by hand reads.
    resolver.setObserver([](const DnsQuery& query) {
        std::printf("query peer=%s transport=%s name=%s type=%s answer=%s %s\n", qPrintable(query.peer),
                    qPrintable(query.transport), qPrintable(query.name), qPrintable(query.type),
                    qPrintable(query.answer), qPrintable(query.addresses.join(u',')));
        // Stdout into a pipe is block buffered, so without the flush a reader would get the lines
        // late.
        std::fflush(stdout);
    });
    QString error;
    if (!resolver.listen(address, port, &error))
        return failStart(error);
    // Printed after listen succeeded, so a script can wait for this line before it sends queries.
    std::printf("resolver ready listen=%s:%u\n", qPrintable(address.toString()), unsigned(port));
    std::fflush(stdout);
    return app.exec();
}
