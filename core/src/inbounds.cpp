/*
 * Accepts client connections, works out where each wants to go, has the TunnelCore open that
 * destination and hands both ends to a Relay. The mixed inbound learns the destination from a
 * SOCKS5 or HTTP proxy handshake; the tun inbound asks the kernel where a redirected connection
 * was first headed. Handshakes run as coroutines that own the client stream until the relay takes
 * it, so a client pointer that is still set marks a connection that was refused or failed. The tun
 * side changes the firewall and writes a marker file, and stop undoes both, guided by flags set
 * once each step has succeeded.
 */
#include "src/inbounds.h"

#include "src/log.h"
#include "src/tunnel_core.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <QtEndian>

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::core {

namespace {

// Given afresh to each handshake read, so it bounds the wait for one piece and not the whole
// handshake.
constexpr Millis kHandshakeLimit{30000};
constexpr Millis kSniffLimit{300};
// The capture rules let packets with this mark pass, and setSocketMark receives the same value. If
// the two differed, the core's own connections would be redirected back into its listener.
constexpr quint32 kCaptureMark = 0x7476;
constexpr const char* kCaptureTable = "tavrin_core";
// IP6T_SO_ORIGINAL_DST of linux/netfilter_ipv6/ip6_tables.h, whose other declarations clash with
// netinet/in.h.
constexpr int kIpv6OriginalDestination = 80;

// The source address the namespace picks for a destination of the family, or nothing.
std::optional<QHostAddress> sourceFor(const char* destination) {
    // The literal's own family decides the socket type and the address structure, so one function
    // serves IPv4 and IPv6.
    QHostAddress target(QString::fromLatin1(destination));
    const bool v6 = target.protocol() == QAbstractSocket::IPv6Protocol;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage probe{};
    socklen_t probeLength = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&probe);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(9);
        inet_pton(AF_INET6, destination, &in6->sin6_addr);
        probeLength = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&probe);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(9);
        inet_pton(AF_INET, destination, &in4->sin_addr);
        probeLength = sizeof(sockaddr_in);
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Connecting a datagram socket sends nothing: the kernel only looks up the route and fixes the
    // local address, which getsockname then reads. A family without a route fails here and ends as
    // nothing.
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&probe), probeLength) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        return std::nullopt;
    // The address is taken without its port, which the kernel chose for this probe alone.
    return QHostAddress(reinterpret_cast<const sockaddr*>(&local));
}

// Compares without an early exit, so that the time taken does not tell how much of a secret matched.
bool sameSecret(const QByteArray& a, const QByteArray& b) {
    unsigned diff = unsigned(a.size() ^ b.size());
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i)
        diff |= unsigned(quint8(a.at(i % std::max<qsizetype>(a.size(), 1))) ^
                         quint8(b.at(i % std::max<qsizetype>(b.size(), 1))));
    return diff == 0;
}

// Turns a failure into the reply byte of a SOCKS5 answer. Refused, for example, gives 0x05,
// connection refused; a kind not listed here ends as a general failure.
quint8 socksCode(FailureKind kind) {
    switch (kind) {
    case FailureKind::Blocked:
    case FailureKind::Rejected:
        return 0x02; // not allowed by ruleset
    case FailureKind::Unreachable:
    case FailureKind::Timeout:
        return 0x04; // host unreachable
    case FailureKind::Refused:
        return 0x05;
    default:
        return 0x01; // general failure
    }
}

// A connection turned down by a rule answers 403, one that could not be made answers 502. Both
// announce an empty body and a close, so the client does not wait for more.
QByteArray httpStatus(FailureKind kind) {
    if (kind == FailureKind::Blocked || kind == FailureKind::Rejected)
        return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// "host:port" or "[v6]:port".
bool splitAuthority(const QString& text, QString* host, quint16* port, quint16 defaultPort) {
    // The leading slashes make QUrl read the text as an authority, which also strips the brackets
    // of an IPv6 address. Without them "example.com:443" could be taken for a scheme and a path.
    QUrl url(QStringLiteral("//") + text);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    *host = url.host();
    // Without a port in the text the default applies. A caller that passes 0 therefore makes the
    // port compulsory, since 0 is refused just below.
    int p = url.port(defaultPort);
    if (p <= 0 || p > 65535)
        return false;
    *port = quint16(p);
    return true;
}

// Feeds the script to nft on standard input and blocks the calling thread until it ends, for at
// most five seconds. nft applies one such input as a single transaction, so a script that fails
// changes nothing.
bool runNft(const QString& script, QString* error) {
    QString nft = QStandardPaths::findExecutable(QStringLiteral("nft"));
    // The search path of an ordinary user often leaves out the sbin directories, where nft usually
    // lives.
    if (nft.isEmpty())
        nft = QStandardPaths::findExecutable(QStringLiteral("nft"),
                                             {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (nft.isEmpty()) {
        *error = QStringLiteral("nft is not installed");
        return false;
    }
    QProcess process;
    process.start(nft, {QStringLiteral("-f"), QStringLiteral("-")});
    process.write(script.toUtf8());
    // nft reads its script to the end of input, so the channel must be closed before waiting or it
    // would never finish.
    process.closeWriteChannel();
    // A process that could not be started also ends here, because waitForFinished then returns
    // false.
    if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = QStringLiteral("nft: ") + QString::fromUtf8(process.readAllStandardError()).trimmed();
        return false;
    }
    return true;
}

} // namespace

MixedInbound::MixedInbound(TunnelCore& core, QString tag, QHostAddress listen, quint16 port, Users users,
                           QString fixedOutbound)
    : _core(core), _tag(std::move(tag)), _listen(std::move(listen)), _port(port), _users(std::move(users)),
      _fixedOutbound(std::move(fixedOutbound)) {
    // One newConnection signal can stand for several waiting sockets, so the loop empties the
    // queue. Each serve call runs as a coroutine of its own, and a slow handshake does not hold up
    // the next client.
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection())
            serve(std::make_unique<SocketStream>(socket));
    });
}

QString MixedInbound::scope() const {
    return QStringLiteral("inbound/mixed[") + _tag + QLatin1Char(']');
}

// Binds the configured address and port. The log line reports the server's actual port, which
// differs from _port when that is 0.
bool MixedInbound::listen(QString* error) {
    if (!_server.listen(_listen, _port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(_listen.toString())
                     .arg(_port)
                     .arg(_server.errorString());
        return false;
    }
    const QString line =
        QStringLiteral("listening on %1:%2").arg(_listen.toString()).arg(_server.serverPort());
    // Asked for port 0, the caller learns the port the system gave from this line alone.
    if (_port == 0)
        Log::notice(scope(), line);
    else
        logInfo(scope(), line);
    return true;
}

// Checks the pair against the whole user list. The comparison stands to the left of the || and
// joins its halves with a plain &, so both name and password are compared for each entry even
// after a match; swapping the operands would bring back an early exit.
bool MixedInbound::authorised(const QString& user, const QString& password) const {
    bool ok = false;
    for (const auto& [u, p] : _users)
        ok = (sameSecret(u.toUtf8(), user.toUtf8()) & sameSecret(p.toUtf8(), password.toUtf8())) || ok;
    return ok;
}

QCoro::Task<void> MixedInbound::serve(std::unique_ptr<Stream> client) {
    try {
        // Waits for the first byte and only looks at it. It stays buffered, so the handshake
        // chosen below still reads its input from the start.
        bool arrived = co_await client->waitBeyond(0, kHandshakeLimit);
        if (!arrived || client->available() == 0) {
            client->abort();
            co_return;
        }
        // A SOCKS5 greeting opens with the version byte 5, whereas an HTTP request opens with the
        // letters of its method, so one byte tells them apart.
        if (quint8(client->buffered()[0]) == 0x05)
            co_await serveSocks(client);
        else
            co_await serveHttp(client);
    } catch (const StreamError& e) {
        logDebug(scope(), QStringLiteral("handshake failed: ") + e.message());
    }
    // A relay that has started took the stream and left client empty. Otherwise a refusal reply
    // may just have been written, and the stream goes to closeLater instead of being destroyed
    // here.
    if (client)
        Stream::closeLater(std::move(client));
}

// Runs the SOCKS5 exchange in its fixed order: greeting, optional password step, request, reply.
// The reference points at the local stream of serve, which awaits this coroutine and so outlives
// it.
QCoro::Task<void> MixedInbound::serveSocks(std::unique_ptr<Stream>& client) {
    QByteArray greeting = co_await client->readExactly(2, kHandshakeLimit);
    // The second greeting byte counts the methods that follow: 05 02 00 02 offers two, no
    // authentication (0) and user name with password (2).
    QByteArray methods = co_await client->readExactly(quint8(greeting[1]), kHandshakeLimit);
    // With no users configured, a client that offers only the password method still gets the
    // password step, and the check below then accepts whatever it sends.
    bool wantAuth = !_users.isEmpty() || !methods.contains('\x00');
    if (!methods.contains(wantAuth ? '\x02' : '\x00')) {
        // Method ff tells the client that none of its offers is acceptable.
        client->write(QByteArray::fromHex("05ff"));
        co_return;
    }
    client->write(wantAuth ? QByteArray::fromHex("0502") : QByteArray::fromHex("0500"));
    if (wantAuth) {
        // RFC 1929: version 1, user name and password, each with a length byte.
        QByteArray head = co_await client->readExactly(2, kHandshakeLimit);
        // The length goes through quint8 because char may be signed: a length of 200 would
        // otherwise turn negative.
        QString user = QString::fromUtf8(co_await client->readExactly(quint8(head[1]), kHandshakeLimit));
        QByteArray passLength = co_await client->readExactly(1, kHandshakeLimit);
        QString password =
            QString::fromUtf8(co_await client->readExactly(quint8(passLength[0]), kHandshakeLimit));
        bool ok = head[0] == 0x01 && (_users.isEmpty() || authorised(user, password));
        // A status byte of 0 means success, any other value refusal.
        client->write(ok ? QByteArray::fromHex("0100") : QByteArray::fromHex("0101"));
        if (!ok) {
            logWarn(scope(), QStringLiteral("SOCKS5 client refused: wrong credentials"));
            co_return;
        }
    }
    // The four bytes are version, command, a reserved byte and the address type. The type decides
    // how many bytes follow: 4 for IPv4, a length byte and a name, or 16 for IPv6.
    QByteArray request = co_await client->readExactly(4, kHandshakeLimit);
    Metadata meta;
    meta.inbound = _tag;
    switch (quint8(request[3])) {
    case 0x01: {
        QByteArray raw = co_await client->readExactly(4, kHandshakeLimit);
        meta.host = QHostAddress(qFromBigEndian<quint32>(raw.constData())).toString();
        break;
    }
    case 0x03: {
        QByteArray length = co_await client->readExactly(1, kHandshakeLimit);
        meta.host = QString::fromUtf8(co_await client->readExactly(quint8(length[0]), kHandshakeLimit));
        break;
    }
    case 0x04: {
        QByteArray raw = co_await client->readExactly(16, kHandshakeLimit);
        meta.host = QHostAddress(reinterpret_cast<const quint8*>(raw.constData())).toString();
        break;
    }
    default:
        // The length of an unknown address type cannot be known, so the rest of the request is not
        // read. Code 8 says the address type is not supported; the zeros after it fill the IPv4
        // address and port that a reply must have.
        client->write(QByteArray::fromHex("05080001000000000000"));
        co_return;
    }
    // The port arrives in network byte order: the bytes 01 bb give 443.
    meta.port = qFromBigEndian<quint16>((co_await client->readExactly(2, kHandshakeLimit)).constData());
    // Checked only now, so that the request has been read to its end before the refusal. Code 7
    // says the command is not supported.
    if (request[0] != 0x05 || request[1] != 0x01) {
        // Only CONNECT: this core carries TCP.
        client->write(QByteArray::fromHex("05070001000000000000"));
        co_return;
    }
    Opened opened = co_await _core.open(meta, *client, false, _fixedOutbound);
    if (!opened.remote) {
        QByteArray reply = QByteArray::fromHex("05000001000000000000");
        // Only the second byte varies between failure replies: a timeout gives 05 04 00 01 and
        // then six zero bytes.
        reply[1] = char(socksCode(*opened.failure));
        client->write(reply);
        co_return;
    }
    // The success reply must be written before the relay starts, or bytes from the remote side
    // could reach the client ahead of it.
    client->write(QByteArray::fromHex("05000001000000000000"));
    Relay::start(std::move(client), std::move(opened.remote));
}

// Serves one proxy request. CONNECT opens a tunnel that the client fills itself; other methods
// need an absolute http URL, and the head is rebuilt for the origin and sent ahead of the relay.
QCoro::Task<void> MixedInbound::serveHttp(std::unique_ptr<Stream>& client) {
    QByteArray head = co_await client->readHead(qsizetype(64) * 1024, kHandshakeLimit);
    // The last four bytes are the blank line that ends the head. Splitting at the line feed leaves
    // a carriage return on the lines, which trimmed removes.
    QList<QByteArray> lines = head.left(head.size() - 4).split('\n');
    QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
        client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return;
    }
    QByteArray method = requestLine[0];
    QByteArray authorization;
    QList<QByteArray> forwarded;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i].trimmed();
        QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
        // The proxy credentials are kept for the check below and not forwarded. The connection
        // headers concern only the link between client and proxy, so they are dropped and a single
        // "Connection: close" is added later.
        if (name == "proxy-authorization")
            authorization = line.mid(line.indexOf(':') + 1).trimmed();
        else if (name != "proxy-connection" && name != "connection" && name != "keep-alive" &&
                 !line.isEmpty())
            forwarded.append(line);
    }
    if (!_users.isEmpty()) {
        bool ok = false;
        if (authorization.startsWith("Basic ")) {
            QByteArray pair = QByteArray::fromBase64(authorization.mid(6).trimmed());
            // The first colon splits the pair, so a password may hold colons but a user name may
            // not: "alice:a:b" gives the user "alice" and the password "a:b".
            qsizetype colon = pair.indexOf(':');
            ok = colon >= 0 &&
                 authorised(QString::fromUtf8(pair.left(colon)), QString::fromUtf8(pair.mid(colon + 1)));
        }
        if (!ok) {
            logWarn(scope(), QStringLiteral("HTTP client refused: %1")
                                 .arg(authorization.isEmpty() ? "no credentials" : "wrong credentials"));
            client->write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                          "realm=\"sing-box\"\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
            co_return;
        }
    }
    Metadata meta;
    meta.inbound = _tag;
    QByteArray outgoing;
    // Method names are case-sensitive in HTTP, so the comparison is exact.
    bool tunnel = method == "CONNECT";
    QString target = QString::fromLatin1(requestLine[1]);
    bool parsed = false;
    if (tunnel) {
        // A default port of 0 makes the port compulsory for CONNECT: "example.com" alone is
        // answered with 400.
        parsed = splitAuthority(target, &meta.host, &meta.port, 0);
    } else if (target.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
        QUrl url(target);
        int port = url.port(80);
        parsed = url.isValid() && !url.host().isEmpty() && port > 0 && port <= 65535;
        meta.host = url.host();
        meta.port = quint16(port);
        // The origin sees an ordinary request; one request per connection keeps routing per request.
        QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
        if (path.isEmpty())
            path = "/";
        if (url.hasQuery())
            path += "?" + url.query(QUrl::FullyEncoded).toLatin1();
        outgoing = method + " " + path + " " + requestLine[2] + "\r\n";
        for (const auto& line : forwarded)
            outgoing += line + "\r\n";
        outgoing += "Connection: close\r\n\r\n";
    }
    if (!parsed) {
        client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return;
    }
    Opened opened = co_await _core.open(meta, *client, false, _fixedOutbound);
    if (!opened.remote) {
        client->write(httpStatus(*opened.failure));
        co_return;
    }
    // A tunnel needs its 200 before the relay starts. A plain request gets no reply from here: its
    // head goes to the origin, whose answer comes back through the relay.
    if (tunnel)
        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
    else
        opened.remote->write(outgoing);
    Relay::start(std::move(client), std::move(opened.remote));
}

TunInbound::TunInbound(TunnelCore& core, QString tag, QStringList addresses, bool autoRoute, bool strictRoute)
    : _core(core), _tag(std::move(tag)), _addresses(std::move(addresses)), _autoRoute(autoRoute),
      _strictRoute(strictRoute) {
    // Both listeners share one handler. The flag tells it which family's socket option and address
    // layout to use.
    connect(&_transparent, &QTcpServer::newConnection, this, [this] { acceptCaptured(_transparent, false); });
    connect(&_transparent6, &QTcpServer::newConnection, this,
            [this] { acceptCaptured(_transparent6, true); });
}

// Takes each redirected connection and recovers the destination it had before the redirect, which
// the kernel keeps with its connection tracking entry. The socket's own local address would only
// name this listener.
void TunInbound::acceptCaptured(QTcpServer& server, bool v6) {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
        auto stream = std::make_unique<SocketStream>(socket);
        sockaddr_storage original{};
        socklen_t length = sizeof original;
        const int fd = int(socket->socketDescriptor());
        const bool found = v6 ? getsockopt(fd, SOL_IPV6, kIpv6OriginalDestination, &original, &length) == 0
                              : getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &original, &length) == 0;
        // The structure was zeroed beforehand, so reading it after a failed lookup gives no stale
        // address; the test on found below then drops the connection.
        const QHostAddress host(reinterpret_cast<const sockaddr*>(&original));
        const quint16 port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&original)->sin6_port
                                      : reinterpret_cast<const sockaddr_in*>(&original)->sin_port);
        // A connection made to the listener itself has no destination beyond it.
        if (!found || (host.isLoopback() && port == server.serverPort())) {
            // Serving such a connection would make the core dial its own listener again and again.
            stream->abort();
            continue;
        }
        serve(std::move(stream), host.toString(), port);
    }
}

// The redirect and the marker live outside the process, so they are removed here if nobody called
// stop. The flags let stop run twice without repeating that work.
TunInbound::~TunInbound() {
    stop();
}

QString TunInbound::scope() const {
    return QStringLiteral("inbound/tun[") + _tag + QLatin1Char(']');
}

bool TunInbound::captureAllowed(QString* why, QString* home, QString* home6) {
    if (qEnvironmentVariable("TAVRIN_TEST_INTERNET") != QLatin1String("1")) {
        *why = QStringLiteral("this is not the test internet");
        return false;
    }
    // The test internet routes documentation addresses from a home address of its own among them; a
    // real network never does, so the variable alone cannot make the core touch a machine's firewall.
    const std::optional<QHostAddress> source = sourceFor("192.0.2.1");
    // These are the three IPv4 blocks reserved for documentation. No route at all counts as a
    // refusal too.
    if (!source || !(source->isInSubnet(QHostAddress(QStringLiteral("192.0.2.0")), 24) ||
                     source->isInSubnet(QHostAddress(QStringLiteral("198.51.100.0")), 24) ||
                     source->isInSubnet(QHostAddress(QStringLiteral("203.0.113.0")), 24))) {
        *why = QStringLiteral("the network does not look like the test internet");
        return false;
    }
    *home = source->toString();
    // Its IPv6 part, when it has one, is in the IPv6 documentation prefix.
    const std::optional<QHostAddress> source6 = sourceFor("2001:db8:2::20");
    home6->clear();
    if (source6 && source6->isInSubnet(QHostAddress(QStringLiteral("2001:db8::")), 32))
        *home6 = source6->toString();
    return true;
}

// Only the family of each prefix matters: "fd00::1/126" counts, while an IPv4 prefix or text that
// does not parse does not.
bool TunInbound::hasIpv6Address() const {
    return std::any_of(_addresses.begin(), _addresses.end(), [](const QString& prefix) {
        return QHostAddress::parseSubnet(prefix).first.protocol() == QAbstractSocket::IPv6Protocol;
    });
}

// Brings the inbound up in a fixed order: stale marker check, permission check, capture, marker. A
// refused capture is no error: the marker is still written, with carries_traffic false, and a
// warning gives the reason.
bool TunInbound::start(QString* error) {
    QString markerPath = _core.workDir().filePath(QLatin1String(kAdapterMarker));
    // A marker present at this point was left by an earlier run or belongs to another one. Unless
    // the environment asks for a refusal, it is overwritten below.
    if (QFile::exists(markerPath)) {
        if (qEnvironmentVariable("TAVRIN_CORE_REFUSE_STALE_ADAPTER") == QLatin1String("1")) {
            *error = QStringLiteral("a stale adapter \"%1\" exists (%2); cannot create the adapter")
                         .arg(kAdapterName, markerPath);
            return false;
        }
        logWarn(scope(), QStringLiteral("replacing the stale adapter marker %1").arg(markerPath));
    }
    QString why, home, home6;
    bool capture = captureAllowed(&why, &home, &home6);
    // The real core routes only the families the adapter has an address for.
    if (!hasIpv6Address())
        home6.clear();
    // The marker comes last: once it is there, the adapter carries traffic.
    if (capture && !startCapture(home, home6, error))
        return false;
    QJsonObject marker{{"friendly_name", kAdapterName},
                       {"inbound", _tag},
                       {"pid", qint64(QCoreApplication::applicationPid())},
                       {"address", QJsonArray::fromStringList(_addresses)},
                       {"auto_route", _autoRoute},
                       {"strict_route", _strictRoute},
                       {"carries_traffic", capture}};
    // QSaveFile writes to a temporary file and renames it on commit, so a reader sees either the
    // old marker or the complete new one. If this fails after a capture was set up, _capturing
    // stays set and stop still removes the rules.
    QSaveFile file(markerPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(marker).toJson()) < 0 ||
        !file.commit()) {
        *error = QStringLiteral("cannot write the adapter marker %1: %2").arg(markerPath, file.errorString());
        return false;
    }
    // Lets stop delete only a marker that this object wrote. After a refusal over a stale one,
    // that file stays where it is.
    _markerWritten = true;
    if (!capture)
        logWarn(
            scope(),
            QStringLiteral(
                "adapter \"%1\" recorded in %2; %3, so no traffic is carried and the firewall is not touched")
                .arg(kAdapterName, markerPath, why));
    return true;
}

// Opens the listeners first, because the rules need the ports the system gave them, then loads the
// rules. An empty home6 leaves out both the IPv6 listener and its table.
bool TunInbound::startCapture(const QString& home, const QString& home6, QString* error) {
    // Binding to loopback keeps the listeners out of reach of other hosts; port 0 lets the system
    // pick a free port.
    if (!_transparent.listen(QHostAddress::LocalHost, 0) ||
        (!home6.isEmpty() && !_transparent6.listen(QHostAddress::LocalHostIPv6, 0))) {
        *error = QStringLiteral("cannot open the transparent listener: ") +
                 (_transparent.isListening() ? _transparent6 : _transparent).errorString();
        _transparent.close();
        return false;
    }
    // The core's own connections carry the mark; nodes and servers leave from their own addresses.
    const QString chain = QStringLiteral(
        "table %1 %2\ndelete table %1 %2\n"
        "table %1 %2 {\n chain capture {\n  type nat hook output priority -100; policy accept;\n"
        "  meta mark 0x%3 return\n  %4 saddr != %5 return\n  %4 daddr %6 return\n"
        "  meta l4proto tcp redirect to :%7\n }\n}\n");
    // The arg calls fill the lowest placeholders left, so their order is fixed: family and table,
    // the mark in base 16, then the match keyword, home address and loopback range, and last the
    // port. The script declares the table before deleting it, so the delete succeeds whether or
    // not an earlier run left one.
    QString script = chain.arg(QStringLiteral("ip"), QLatin1String(kCaptureTable))
                         .arg(kCaptureMark, 0, 16)
                         .arg(QStringLiteral("ip"), home, QStringLiteral("127.0.0.0/8"))
                         .arg(_transparent.serverPort());
    // Appended to the same script, so the IPv4 and IPv6 tables are loaded together or not at all.
    if (!home6.isEmpty())
        script += chain.arg(QStringLiteral("ip6"), QLatin1String(kCaptureTable))
                      .arg(kCaptureMark, 0, 16)
                      .arg(QStringLiteral("ip6"), home6, QStringLiteral("::1"))
                      .arg(_transparent6.serverPort());
    if (!runNft(script, error)) {
        _transparent.close();
        _transparent6.close();
        return false;
    }
    // Set only after nft has succeeded, so that stop deletes just the tables that were loaded.
    _capturing = true;
    _capturing6 = !home6.isEmpty();
    setSocketMark(kCaptureMark);
    logInfo(scope(), QStringLiteral("adapter \"%1\" up; capturing TCP from %2 through 127.0.0.1:%3")
                         .arg(kAdapterName, home)
                         .arg(_transparent.serverPort()));
    if (_capturing6)
        logInfo(scope(), QStringLiteral("capturing IPv6 TCP from %1 through [::1]:%2")
                             .arg(home6)
                             .arg(_transparent6.serverPort()));
    return true;
}

// Undoes start in an order that matters: the redirect goes before the listeners close, or new
// connections would be sent to a port where nobody listens.
void TunInbound::stop() {
    if (_capturing) {
        QString script = QStringLiteral("delete table ip %1\n").arg(QLatin1String(kCaptureTable));
        if (_capturing6)
            script += QStringLiteral("delete table ip6 %1\n").arg(QLatin1String(kCaptureTable));
        QString error;
        // A failed removal is only logged. The flags are cleared all the same, so a later stop
        // does not try again.
        if (!runNft(script, &error))
            logWarn(scope(), QStringLiteral("cannot remove the capture: ") + error);
        _capturing = _capturing6 = false;
    }
    _transparent.close();
    _transparent6.close();
    if (_markerWritten) {
        QFile::remove(_core.workDir().filePath(QLatin1String(kAdapterMarker)));
        _markerWritten = false;
    }
}

// Opens the recovered destination and relays to it. The stream and host are passed by value so
// that they live in the coroutine's frame while it is suspended, after acceptCaptured has moved
// on.
QCoro::Task<void> TunInbound::serve(std::unique_ptr<Stream> client, QString host, quint16 port) {
    Metadata meta;
    meta.inbound = _tag;
    meta.host = host;
    meta.port = port;
    Opened opened = co_await _core.open(meta, *client, true);
    if (!opened.remote) {
        // The captured program knows nothing of a proxy, so no reply could explain the failure; it
        // just sees its connection end.
        client->abort();
        co_return;
    }
    Relay::start(std::move(client), std::move(opened.remote));
}

} // namespace tavrin::core
