#include "tool_common.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::tools {

int failStart(const QString& message) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(message));
    return 2;
}

namespace {
// Global because a signal handler receives no context of its own. -1 means not installed yet,
// which also makes a second quitOnSigterm() call do nothing.
int g_sigtermWriteEnd = -1;
}

void quitOnSigterm() {
    // The handler only writes a byte (all it may safely do); the loop reads it and quits.
    int ends[2];
    // The socket pair comes last in the condition, so no descriptors are opened when an earlier
    // test already returns. If the pair cannot be made, SIGTERM keeps the action it had.
    if (!QCoreApplication::instance() || g_sigtermWriteEnd >= 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    // Set before sigaction() below, so the handler never runs with -1.
    g_sigtermWriteEnd = ends[1];
    auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = [](int) {
        // write() may change errno, which the interrupted code may be about to read. The socket
        // does not block: if its buffer is full the byte is lost, but the bytes already waiting
        // wake the loop.
        const int saved = errno;
        [[maybe_unused]] const ssize_t written = ::write(g_sigtermWriteEnd, "t", 1);
        errno = saved;
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

TlsListenerOptions::TlsListenerOptions(QCommandLineParser& parser, const QString& listenHelp,
                                       const QString& listen, const QString& leaf)
    : _pki(QStringLiteral("pki"), QStringLiteral("Certificate directory."), QStringLiteral("DIR"),
           qEnvironmentVariable("TAVRIN_TEST_PKI")),
      _listen(QStringLiteral("listen"), listenHelp, QStringLiteral("ADDR:PORT"), listen),
      _leaf(QStringLiteral("leaf"), QStringLiteral("Certificate leaf name."), QStringLiteral("NAME"), leaf) {
    parser.addOptions({_pki, _listen, _leaf});
}

bool TlsListenerOptions::read(const QCommandLineParser& parser, QSslConfiguration* tls, QHostAddress* address,
                              quint16* port, QString* error) const {
    // The files are checked before the address, so with both wrong the error names the files. *tls
    // is assigned only after both have passed.
    auto loaded = loadServerTls(parser.value(_pki), parser.value(_leaf), error);
    if (!loaded)
        return false;
    if (!parseAddress(parser.value(_listen), address, port)) {
        *error = QStringLiteral("--listen wants ADDR:PORT");
        return false;
    }
    *tls = std::move(*loaded);
    return true;
}

QString TlsListenerOptions::listenText(const QCommandLineParser& parser) const {
    return parser.value(_listen);
}

bool parseAddress(const QString& text, QHostAddress* address, quint16* port) {
    // Splitting at the last colon lets IPv6 through: "::1:443" gives "::1" and 443. The test
    // refuses a missing colon (-1) and an empty address (0) alike.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    bool ok = false;
    // An empty port fails the conversion. 65536 converts but is refused by the range test, before
    // the cast to quint16 would turn it into 0.
    const uint value = text.mid(colon + 1).toUInt(&ok);
    if (!ok || value > 65535 || !address->setAddress(text.left(colon)))
        return false;
    *port = quint16(value);
    return true;
}

std::optional<QSslConfiguration> loadServerTls(const QString& pki, const QString& leaf, QString* error) {
    const auto chain = QSslCertificate::fromPath(pki + QLatin1Char('/') + leaf + QStringLiteral(".crt"));
    QFile keyFile(pki + QLatin1Char('/') + leaf + QStringLiteral(".key"));
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1.crt and %1.key in %2").arg(leaf, pki);
        return std::nullopt;
    }
    // The algorithm is fixed to EC, so a key of another type, RSA for instance, comes out null and
    // is reported below.
    const QSslKey key(&keyFile, QSsl::Ec);
    if (key.isNull()) {
        *error = QStringLiteral("%1.key is not an EC key").arg(leaf);
        return std::nullopt;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace tavrin::tools
