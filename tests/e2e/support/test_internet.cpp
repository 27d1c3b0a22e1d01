/*
 * Places sockets and child processes in one of two network namespaces, and builds test servers and
 * requests on that. InternetSide moves the calling thread with setns into the namespace file named
 * by TAVRIN_INTERNET_SIDE and moves it back when its scope ends. A socket keeps the namespace it
 * was made in, so the guard has to cover creation only. startOnInternetSide makes the same move in
 * the child process instead. With the variable empty neither changes anything, and sockets land in
 * the caller's namespace.
 */
#include "support/test_internet.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::testing {

bool insideTestInternet() {
    return qEnvironmentVariable("TAVRIN_TEST_INTERNET") == QLatin1String("1");
}

namespace {

// The internet side's namespace file (test_internet sets it), empty outside the test internet.
QByteArray internetSideFile() {
    return qgetenv("TAVRIN_INTERNET_SIDE");
}

} // namespace

// setns acts on one thread, so a guard must be destroyed on the thread that made it. Guards can
// nest: each remembers the namespace it found, which may already be the internet side.
InternetSide::InternetSide() {
    const QByteArray there = internetSideFile();
    if (there.isEmpty())
        return;
    // thread-self and not self, because the main thread may be in another namespace than this one.
    // It is opened before setns, while it still names the side to return to.
    _before = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(there.constData(), O_RDONLY | O_CLOEXEC);
    // A server made on the wrong side would be wrong in every later result: stop here.
    if (_before < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
        qFatal("cannot enter the internet side %s: %s", there.constData(), strerror(errno));
    ::close(target);
}

InternetSide::~InternetSide() {
    if (_before < 0)
        return;
    if (::setns(_before, CLONE_NEWNET) != 0)
        qFatal("cannot return from the internet side: %s", strerror(errno));
    ::close(_before);
}

// Call it before the process runs: the modifier works in the child, so the calling thread never
// changes sides. The path is captured by value because the modifier outlives this call.
void startOnInternetSide(QProcess& process, const QString& program, const QStringList& arguments) {
    const QByteArray there = internetSideFile();
    if (!there.isEmpty())
        // In the child before exec: only async-signal-safe calls.
        process.setChildProcessModifier([there] {
            const int target = ::open(there.constData(), O_RDONLY | O_CLOEXEC);
            if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
                static const char kFailed[] = "cannot enter the internet side\n";
                (void)!::write(2, kFailed, sizeof kFailed - 1);
                ::_exit(127);
            }
            ::close(target);
        });
    process.start(program, arguments);
}

PlainAnswer plainRequest(Side side, const QByteArray& method, const QHostAddress& address, quint16 port,
                         const QString& path, const QByteArray& body, int limitMs) {
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    {
        // An address connects at once, with no lookup, so the socket is made here.
        std::optional<InternetSide> there;
        if (side == Side::internet)
            there.emplace();
        socket.connectToHost(address, port);
    }
    QByteArray request = method + ' ' + path.toUtf8() +
                         " HTTP/1.1\r\nHost: " + address.toString().toLatin1() + ':' +
                         QByteArray::number(port) + "\r\nConnection: close\r\n";
    if (!body.isEmpty())
        request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // The socket may still be connecting; QTcpSocket keeps the bytes and sends them once it is
    // connected.
    socket.write(request);
    QByteArray seen;
    qsizetype headEnd = -1;
    qsizetype length = -1;
    // qWaitFor calls this repeatedly: each call adds what has arrived to seen, and the head is
    // parsed once, when its blank line first shows up.
    const auto complete = [&] {
        seen += socket.readAll();
        if (headEnd < 0 && (headEnd = seen.indexOf("\r\n\r\n")) >= 0) {
            for (const QByteArray& line : seen.left(headEnd).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
        }
        // With a known length the answer is whole once the body is in: a head of 60 bytes and a
        // length of 5 make 60 + 4 + 5 = 69.
        if (headEnd >= 0 && length >= 0)
            return seen.size() >= headEnd + 4 + length;
        // Without a length the closed connection marks the end. A refused connection lands here
        // too and ends the wait early, with no head and so with status 0.
        return socket.state() == QAbstractSocket::UnconnectedState;
    };
    if (!QTest::qWaitFor(complete, limitMs) || headEnd < 0)
        return {};
    const QList<QByteArray> status = seen.left(seen.indexOf("\r\n")).split(' ');
    const QByteArray rest = seen.mid(headEnd + 4);
    return {status.size() > 1 ? status.at(1).toInt() : 0, length >= 0 ? rest.left(length) : rest};
}

QString pkiDir() {
    const QString fromEnv = qEnvironmentVariable("TAVRIN_TEST_PKI");
    return fromEnv.isEmpty() ? QStringLiteral(TAVRIN_TEST_PKI_DEFAULT) : fromEnv;
}

QString pkiFile(const QString& name) {
    return pkiDir() + QLatin1Char('/') + name;
}

QSslConfiguration serverTls(const QString& leaf) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const auto chain = QSslCertificate::fromPath(pkiFile(leaf + QStringLiteral(".crt")));
    QFile keyFile(pkiFile(leaf + QStringLiteral(".key")));
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        QTest::qFail(qPrintable(QStringLiteral("cannot read the %1 certificate in %2").arg(leaf, pkiDir())),
                     __FILE__, __LINE__);
        // qFail records the failure but does not leave the test function, so the caller still gets
        // a configuration, without the leaf.
        return config;
    }
    QSslKey key(&keyFile, QSsl::Ec);
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

SilentHost::SilentHost(const QHostAddress& address, quint16 port) {
    InternetSide there;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address.toIPv4Address());
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(_listener, 0) != 0)
        return;
    // One connection that is never accepted fills the queue of a backlog of 0.
    _filler = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes this handshake without an accept, so when the blocking connect succeeds
    // the connection is already queued; ok() is true only then.
    _ok = _filler >= 0 && ::connect(_filler, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

SilentHost::~SilentHost() {
    if (_filler >= 0)
        ::close(_filler);
    if (_listener >= 0)
        ::close(_listener);
}

SilentHosts::SilentHosts(const QStringList& addresses, quint16 port) {
    for (const QString& address : addresses) {
        _hosts.push_back(std::make_unique<SilentHost>(QHostAddress(address), port));
        _ok = _hosts.back()->ok() && _ok;
    }
}

TcpListeners::TcpListeners(const QStringList& addresses, quint16 port) {
    InternetSide there;
    for (const QString& address : addresses) {
        auto server = std::make_unique<QTcpServer>();
        // listen stands left of && so that each address is tried even after an earlier one failed.
        _ok = server->listen(QHostAddress(address), port) && _ok;
        _servers.push_back(std::move(server));
    }
}

TcpListeners::~TcpListeners() = default;

QString traceExitAddress(const QString& url, const QNetworkProxy& proxy) {
    QNetworkAccessManager manager;
    manager.setProxy(proxy);
    QNetworkRequest request{QUrl(url)};
    // Shorter than the wait below, so a stalled transfer ends with the reply's error text;
    // "timeout" is left for one that still trickles after 20 seconds.
    request.setTransferTimeout(15000);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 20000))
        return QStringLiteral("timeout");
    if (reply->error() != QNetworkReply::NoError)
        return QStringLiteral("error: ") + reply->errorString();
    for (const QByteArray& line : reply->readAll().split('\n'))
        if (line.startsWith("ip="))
            return QString::fromLatin1(line.mid(3));
    return QStringLiteral("no ip line");
}

} // namespace tavrin::testing
