/*
 * Turns a JSON configuration into running inbounds, outbounds and rule-set downloads, and finds
 * the way for each client connection. The constructor builds the outbounds, the router and the DNS
 * settings; start opens the inbounds and after them the downloads, and stop ends them together
 * with the live streams. For one connection, open runs the routing rules, pausing to sniff or to
 * look up a name, then picks the outbound and returns a remote stream or the kind of failure.
 * Relay owns a pair of streams and moves bytes between them until both have ended.
 */
#include "src/tunnel_core.h"

#include "src/inbounds.h"
#include "src/log.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <QtEndian>

namespace tavrin::core {

using coreconfig::Json;
using coreconfig::member;

namespace {

// A relay stops reading from one side once more than this many bytes wait on the other, and reads
// again when less than a quarter, 256 KiB, is left.
constexpr qint64 kRelayHighWater = qint64(1024) * 1024;
// How long the real core's DNS client waits for one answer (constant/timeout.go).
constexpr Millis kLookupLimit{10000};

QString randomToken() {
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
    return QString::fromLatin1(bytes.toHex());
}

// The question type of one DNS message with a single question, or 0.
quint16 questionType(const QByteArray& message, qsizetype* questionEnd) {
    if (message.size() < 12 || qFromBigEndian<quint16>(message.constData() + 4) != 1)
        return 0;
    // Each label is a length byte and its text, up to a zero byte. For example.com the labels move
    // at from 12 to 20 and then 24; zero byte, type and class end the question at 29, with the
    // type at 25.
    qsizetype at = 12;
    while (at < message.size() && quint8(message[at]) != 0) {
        if (quint8(message[at]) > 63)
            return 0;
        at += 1 + quint8(message[at]);
    }
    // Five bytes must follow: the zero byte, two of type and two of class. This also catches a
    // label that runs past the end of the message.
    if (at + 5 > message.size())
        return 0;
    *questionEnd = at + 5;
    return qFromBigEndian<quint16>(message.constData() + at + 1);
}

constexpr quint16 kTypeAaaa = 28;

} // namespace

// A hijacked DNS connection under the "ipv4_only" strategy: an AAAA question gets an empty answer at
// once, as the real core's DNS client gives it (dns/client.go), and every other message goes to the
// server through its detour, which is dialled for the first of them.
class Ipv4OnlyDns : public Stream {
public:
    Ipv4OnlyDns(Outbound& detour, Destination server) : _detour(detour), _server(std::move(server)) {}

    void write(const QByteArray& data) override {
        if (ended())
            return;
        // DNS over TCP puts a two-byte length before each message. A write may carry part of a
        // message or several, so the bytes collect in _fromClient, and an incomplete message waits
        // for the next write.
        _fromClient += data;
        while (_fromClient.size() >= 2) {
            const qsizetype length = qFromBigEndian<quint16>(_fromClient.constData());
            if (_fromClient.size() < 2 + length)
                break;
            const QByteArray frame = _fromClient.left(2 + length);
            _fromClient.remove(0, 2 + length);
            qsizetype questionEnd = 0;
            // An AAAA question is not sent to the server, so its answer can overtake those still
            // due for earlier queries; the client matches them by the message ID, which
            // emptyAnswer keeps.
            if (questionType(frame.mid(2), &questionEnd) == kTypeAaaa)
                received(emptyAnswer(frame.mid(2, questionEnd)));
            else
                forward(frame);
        }
    }
    qint64 pendingWrite() const override { return _upstream ? _upstream->pendingWrite() : 0; }
    // A close during the dial only sets the flag; dial then sends what is queued and closes the
    // upstream. With neither an upstream nor a dial, nothing is on its way to the server and the
    // stream ends at once.
    void close() override {
        _closing = true;
        if (_upstream)
            _upstream->close();
        else if (!_dialing)
            finish();
    }
    void abort() override {
        if (_upstream)
            _upstream->abort();
        finish(QStringLiteral("aborted"));
    }
    void setPaused(bool paused) override {
        if (_upstream)
            _upstream->setPaused(paused);
    }

private:
    // head is the query cut right after its question, so ID and question return unchanged. Records
    // behind the question, such as an EDNS one, are gone, which is why their counts must be
    // zeroed; the question count at bytes 4 and 5 stays 1.
    static QByteArray emptyAnswer(QByteArray head) {
        head[2] = char(quint8(head[2]) | 0x80); // a response, with the query's opcode and RD bit
        head[3] = char(0x80);                   // recursion available, no error
        for (int at = 6; at < 12; ++at)
            head[at] = 0; // no answer, authority or additional records
        QByteArray frame(2, Qt::Uninitialized);
        qToBigEndian<quint16>(quint16(head.size()), frame.data());
        return frame + head;
    }

    void forward(const QByteArray& frame) {
        if (_upstream) {
            _upstream->write(frame);
            return;
        }
        // Queries that arrive during the dial queue up here and go out together once the upstream
        // is there, so one dial serves them all.
        _toServer += frame;
        if (!_dialing)
            dial();
    }

    QCoro::Task<void> dial() {
        _dialing = true;
        // The stream can be deleted while the outbound is dialling. The QPointer turns null then,
        // so it has to be checked after the await before any member is touched.
        QPointer<Ipv4OnlyDns> self(this);
        std::unique_ptr<Stream> upstream;
        QString failure;
        try {
            upstream = co_await _detour.open(_server);
        } catch (const StreamError& e) {
            failure = e.message();
        }
        if (!self)
            co_return;
        _dialing = false;
        if (ended()) { // aborted while dialling
            if (upstream)
                upstream->abort();
            co_return;
        }
        if (!upstream) {
            logError(_detour.scope(),
                     QStringLiteral("connection to %1 failed: %2").arg(_server.toString(), failure));
            finish(failure);
            co_return;
        }
        _upstream = std::move(upstream);
        connect(_upstream.get(), &Stream::changed, this, [this] {
            if (_upstream->available() > 0)
                received(_upstream->take());
            if (_upstream->ended())
                finish(_upstream->error());
        });
        connect(_upstream.get(), &Stream::drained, this, &Stream::drained);
        // The signals are wired before anything is sent, so that no answer to these queries is
        // missed.
        _upstream->write(std::exchange(_toServer, {}));
        if (_closing)
            _upstream->close();
    }

    Outbound& _detour;
    Destination _server;
    std::unique_ptr<Stream> _upstream;
    QByteArray _fromClient, _toServer;
    bool _dialing = false;
    bool _closing = false;
};

// One remote rule set: fetched through its detour at start and every update interval, and kept as a
// file in the working directory (not read). A failure is a warning; the core runs on. The request is
// plain HTTP/1.1 on this thread over a socket the core's stop ends at once: an HTTP client with a
// thread of its own would keep the process waiting for that thread, and for whatever its peer does.
class RuleSetDownload : public QObject {
public:
    // The download has a local inbound of its own that leads into the detour, and get sends its
    // requests there. Port 0 leaves the choice of port to the system, and the token is the
    // password on both ends.
    RuleSetDownload(TunnelCore& core, const Json& json)
        : _core(core), _tag(memberText(json, "tag")), _url(memberText(json, "url")),
          _detour(memberText(json, "download_detour")),
          _proxy(core, QStringLiteral("rule-set-") + _tag, QHostAddress::LocalHost, 0,
                 {{QStringLiteral("rule-set"), _secret}},
                 _detour.isEmpty() ? QStringLiteral("direct") : _detour) {
        auto interval = coreconfig::parseDuration(
            memberText(json, "update_interval", QStringLiteral("24h")).toStdString());
        // QTimer counts in int milliseconds, so a longer interval is cut to about 24.8 days; one
        // that cannot be parsed falls back to 24 hours.
        _timer.setInterval(
            int(std::min<std::int64_t>(interval.value_or(86400000), std::numeric_limits<int>::max())));
        connect(&_timer, &QTimer::timeout, this, [this] { fetch(); });
    }

    bool start(QString* error) {
        if (!_proxy.listen(error))
            return false;
        _timer.start();
        fetch();
        return true;
    }

    void stop() {
        // Set before the proxy closes, so that a fetch cut off by the stop ends without a warning
        // and no later one begins.
        _stopped = true;
        _timer.stop();
        _proxy.close();
    }

private:
    struct Answer {
        int status = 0;
        QUrl location;
        QByteArray body;
    };

    QString scope() const { return QStringLiteral("rule-set[") + _tag + QLatin1Char(']'); }

    QCoro::Task<void> fetch() {
        // A download that outlasts the interval makes the next timer tick return here rather than
        // start a second one.
        if (_fetching || _stopped)
            co_return;
        _fetching = true;
        QString via = _detour.isEmpty() ? QStringLiteral("direct") : _detour;
        QString failure;
        Answer answer;
        try {
            QUrl url(_url);
            // Redirects are followed, never from https to http.
            for (int hop = 0;; ++hop) {
                answer = co_await get(url);
                if (answer.status < 300 || answer.status > 399 || !answer.location.isValid())
                    break;
                QUrl next = url.resolved(answer.location);
                // Five requests are made at most: at hop 4 a further redirect is not followed, its
                // 3xx status stays in answer and is reported as a failure. The same happens when
                // https would lead to another scheme. A relative Location is resolved against the
                // URL just fetched.
                if (hop == 4 || (url.scheme() == QLatin1String("https") && next.scheme() != url.scheme()))
                    break;
                url = next;
            }
            if (answer.status != 200)
                failure = QStringLiteral("HTTP %1").arg(answer.status);
        } catch (const StreamError& e) {
            failure = e.message();
        }
        _fetching = false;
        // A stop aborts the download under way; that is no failure to report.
        if (_stopped)
            co_return;
        if (!failure.isEmpty()) {
            logWarn(scope(), QStringLiteral("download of %1 through %2 failed: %3; the core runs on")
                                 .arg(_url, via, failure));
            co_return;
        }
        QDir dir = _core.workDir();
        dir.mkpath(QStringLiteral("rule-sets"));
        // QSaveFile writes to a temporary file and replaces the old one on commit, so a failed
        // write leaves the earlier download in place.
        QSaveFile file(dir.filePath(QStringLiteral("rule-sets/") + _tag + QStringLiteral(".srs")));
        if (!file.open(QIODevice::WriteOnly) || file.write(answer.body) != answer.body.size() ||
            !file.commit()) {
            logWarn(scope(), QStringLiteral("cannot keep %1: %2").arg(file.fileName(), file.errorString()));
            co_return;
        }
        logInfo(
            scope(),
            QStringLiteral("downloaded %1 bytes from %2 through %3").arg(answer.body.size()).arg(_url, via));
    }

    // One GET through the local proxy of the detour; throws StreamError.
    QCoro::Task<Answer> get(QUrl url) {
        const bool tls = url.scheme() == QLatin1String("https");
        if (!tls && url.scheme() != QLatin1String("http"))
            throw StreamError(FailureKind::General, QStringLiteral("not an http or https URL"));
        const QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), _proxy.port(),
                                  QStringLiteral("rule-set"), _secret);
        auto socket = co_await dialThrough(proxy, url.host(), quint16(url.port(tls ? 443 : 80)), tls, kLimit);
        // SocketStream takes over the socket, and the unique_ptr ends both when an exception
        // leaves this method.
        auto stream = std::make_unique<SocketStream>(socket.release());
        QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
        if (path.isEmpty())
            path = "/";
        if (url.hasQuery())
            path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
        stream->write("GET " + path + " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded).toUtf8() +
                      "\r\nUser-Agent: sing-box\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
        Answer answer;
        const QList<QByteArray> head = (co_await stream->readHead(kMaxHead, kLimit)).split('\n');
        const QList<QByteArray> status = head.value(0).trimmed().split(' ');
        bool ok = false;
        answer.status = status.value(1).toInt(&ok);
        if (!status.value(0).startsWith("HTTP/1.") || !ok)
            throw StreamError(FailureKind::General, QStringLiteral("not an HTTP answer"));
        // Chunked coding goes before a Content-Length when both are present; with neither, the
        // body runs until the peer closes.
        std::optional<qsizetype> length;
        bool chunked = false;
        for (const QByteArray& line : head.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length") {
                length = value.toLongLong(&ok);
                if (!ok)
                    throw StreamError(FailureKind::General, QStringLiteral("bad Content-Length"));
            } else if (name == "transfer-encoding")
                chunked = value.toLower().contains("chunked");
            else if (name == "location")
                answer.location = QUrl(QString::fromUtf8(value));
        }
        if (chunked) {
            for (;;) {
                QByteArray size = co_await readLine(*stream);
                const qsizetype n = size.left(size.indexOf(';')).trimmed().toLongLong(&ok, 16);
                if (!ok || n < 0 || answer.body.size() + n > kMaxBody)
                    throw StreamError(FailureKind::General, QStringLiteral("bad chunk"));
                if (n == 0)
                    break;
                answer.body += co_await stream->readExactly(n, kLimit);
                co_await readLine(*stream);
            }
        } else if (length) {
            if (*length < 0 || *length > kMaxBody)
                throw StreamError(FailureKind::General, QStringLiteral("the rule set is too large"));
            answer.body = co_await stream->readExactly(*length, kLimit);
        } else {
            // Up to the close.
            while (!stream->ended()) {
                if (stream->available() > kMaxBody)
                    throw StreamError(FailureKind::General, QStringLiteral("the rule set is too large"));
                // Each wait gets a fresh 60 seconds, so a slow download lives as long as bytes
                // keep coming.
                if (!co_await stream->waitBeyond(stream->available(), kLimit))
                    throw StreamError(FailureKind::Timeout, QStringLiteral("read timed out"));
            }
            // An end with an error may have cut the body short, so what arrived is not used.
            if (!stream->error().isEmpty())
                throw StreamError(FailureKind::General, stream->error());
            answer.body = stream->take();
        }
        stream->abort();
        co_return answer;
    }

    static QCoro::Task<QByteArray> readLine(Stream& stream) {
        for (;;) {
            // The buffer is searched before the end is checked, so a line that arrived just before
            // the close still counts. The returned line includes its CRLF.
            if (const qsizetype end = stream.buffered().indexOf("\r\n"); end >= 0)
                co_return stream.take(end + 2);
            if (stream.available() > kMaxHead)
                throw StreamError(FailureKind::General, QStringLiteral("line too long"));
            if (stream.ended())
                throw StreamError(FailureKind::General, QStringLiteral("connection closed"));
            if (!co_await stream.waitBeyond(stream.available(), kLimit))
                throw StreamError(FailureKind::Timeout, QStringLiteral("read timed out"));
        }
    }

    static constexpr Millis kLimit{60000};
    static constexpr qsizetype kMaxHead = qsizetype(64) * 1024;
    static constexpr qsizetype kMaxBody = qsizetype(64) * 1024 * 1024;

    TunnelCore& _core;
    QString _tag, _url, _detour;
    // _tag, _detour and _secret must stay declared before _proxy: members are initialized in this
    // order, and the constructor passes all three to it.
    QString _secret = randomToken();
    MixedInbound _proxy;
    QTimer _timer;
    bool _fetching = false;
    bool _stopped = false;
};

TunnelCore::TunnelCore(const Json& document, QDir workDir)
    : _workDir(std::move(workDir)), _dns(document), _document(document) {
    _directFallback = makeOutbound(Json{{"type", "direct"}, {"tag", "direct"}}, _dns.lookupStrategy());
    if (const Json* outbounds = member(document, "outbounds")) {
        for (const auto& o : *outbounds)
            _outbounds.push_back(makeOutbound(o, _dns.lookupStrategy()));
    }
    QString first = _outbounds.empty() ? QStringLiteral("direct") : _outbounds.front()->tag();
    _router = std::make_unique<Router>(member(document, "route"), first);
    if (const Json* dns = member(document, "dns")) {
        const Json* servers = member(*dns, "servers");
        QString finalTag = memberText(*dns, "final");
        for (const auto& s : servers ? *servers : Json::array()) {
            // Hijacked DNS connections go to this server: the one whose tag is final, or the first
            // when final is empty, on port 53 unless server_port says otherwise.
            if (finalTag.isEmpty() || memberText(s, "tag") == finalTag) {
                const Json* port = member(s, "server_port");
                _dnsServer = {memberText(s, "server"), quint16(port ? port->get<int>() : 53)};
                _dnsDetour = memberText(s, "detour");
                break;
            }
        }
    }
}

TunnelCore::~TunnelCore() {
    // start may have failed halfway or stop may have run already, so stop has to bear both.
    stop();
}

Outbound* TunnelCore::outbound(const QString& tag) const {
    // The list comes first, so a configured outbound tagged direct wins over the fallback. Null
    // means an unknown tag.
    for (const auto& o : _outbounds) {
        if (o->tag() == tag)
            return o.get();
    }
    return tag == QLatin1String("direct") ? _directFallback.get() : nullptr;
}

// Inbounds open in the order of the configuration, and the first failure ends the start with a
// fatal log line. What was opened before stays in the lists until stop, while the failing inbound
// is destroyed on return.
bool TunnelCore::start() {
    const Json* route = member(_document, "route");
    const Json* sets = route ? member(*route, "rule_set") : nullptr;
    // A rule set's first download is part of the start, before any inbound opens; this core only
    // knows the one failure it can tell without a download (it keeps no cache to start from).
    for (std::size_t i = 0; sets && i < sets->size(); ++i) {
        const Json& set = (*sets)[i];
        const QString url = memberText(set, "url");
        if (auto loop = _dns.loopback(memberText(set, "download_detour", QStringLiteral("direct")),
                                      QUrl(url).host())) {
            // The last three values are filled in one pass, so a %2 in the URL, as in %2F, is not
            // taken for a placeholder.
            Log::fatal(
                QStringLiteral("start service: initialize rule-set[%1]: initial rule-set: %2: Get \"%3\": %4")
                    .arg(i)
                    .arg(memberText(set, "tag"), url, *loop));
            return false;
        }
    }
    const Json* inbounds = member(_document, "inbounds");
    for (const auto& in : inbounds ? *inbounds : Json::array()) {
        QString type = memberText(in, "type");
        QString tag = memberText(in, "tag");
        QString error;
        if (type == QLatin1String("mixed")) {
            MixedInbound::Users users;
            if (const Json* list = member(in, "users")) {
                for (const auto& u : *list)
                    users.append({memberText(u, "username"), memberText(u, "password")});
            }
            auto inbound =
                std::make_unique<MixedInbound>(*this, tag, QHostAddress(memberText(in, "listen")),
                                               quint16(member(in, "listen_port")->get<int>()), users);
            if (!inbound->listen(&error)) {
                Log::fatal(inbound->scope() + QStringLiteral(": ") + error);
                return false;
            }
            _mixed.push_back(std::move(inbound));
        } else {
            QStringList addresses;
            for (const auto& a : coreconfig::stringList(member(in, "address")))
                addresses.append(QString::fromStdString(a));
            const Json* autoRoute = member(in, "auto_route");
            const Json* strictRoute = member(in, "strict_route");
            auto inbound =
                std::make_unique<TunInbound>(*this, tag, addresses, autoRoute && autoRoute->get<bool>(),
                                             strictRoute && strictRoute->get<bool>());
            if (!inbound->start(&error)) {
                Log::fatal(inbound->scope() + QStringLiteral(": ") + error);
                return false;
            }
            _tun.push_back(std::move(inbound));
        }
    }
    for (const auto& set : sets ? *sets : Json::array()) {
        auto download = std::make_unique<RuleSetDownload>(*this, set);
        QString error;
        if (!download->start(&error)) {
            Log::fatal(QStringLiteral("rule-set: ") + error);
            return false;
        }
        _ruleSets.push_back(std::move(download));
    }
    logInfo(QStringLiteral("sing-box"),
            QStringLiteral("started: %1 inbound(s), %2 outbound(s), %3 rule set(s)")
                .arg(_mixed.size() + _tun.size())
                .arg(_outbounds.size())
                .arg(_ruleSets.size()));
    return true;
}

void TunnelCore::stop() {
    // Downloads go first, so their aborted fetches find _stopped set and stay quiet. The listeners
    // close before the streams are aborted, so that new connections do not arrive while the live
    // ones are being ended.
    for (auto& r : _ruleSets)
        r->stop();
    for (auto& m : _mixed)
        m->close();
    for (auto& t : _tun)
        t->stop();
    Lifetime::instance().stop();
    Stream::abortAll();
}

QCoro::Task<void> TunnelCore::sniffClient(Metadata& meta, Stream& client) {
    // The 300 ms cover all rounds together: if the first bytes take 200 ms, 100 ms are left for
    // more. The bytes are only looked at and stay buffered, so they can still be relayed to the
    // remote side.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    Sniffed found;
    for (;;) {
        SniffState state = sniff(client.buffered(), found);
        if (state == SniffState::Match) {
            meta.protocol = found.protocol;
            meta.sniffedDomain = found.domain;
            co_return;
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (state == SniffState::NoMatch || client.ended() || left.count() <= 0)
            co_return;
        // The wait asks for more than what was just examined, so the same bytes do not end it at
        // once. Its result can be ignored, as the next round checks the deadline itself.
        co_await client.waitBeyond(client.available(), left);
    }
}

QCoro::Task<std::optional<FailureKind>> TunnelCore::resolveDestination(Metadata& meta, QString serverTag) {
    const QString scope = QStringLiteral("router");
    // The rule's own server, else the default one; DNS rules are not read.
    const DnsPlan::Server* server = _dns.serverOr(serverTag);
    // The lookup's query goes through the server's detour, which may wait on a lookup of its own.
    if (server && server->type != QLatin1String("local") && !server->detour.isEmpty()) {
        if (auto loop = _dns.loopback(server->detour, server->server, {server->tag})) {
            logError(scope, QStringLiteral("lookup of %1 failed: %2").arg(meta.host, *loop));
            co_return FailureKind::General;
        }
    }
    try {
        // The action names no strategy of its own, so the DNS section's applies.
        const QList<QHostAddress> found = co_await resolve(meta.host, kLookupLimit, _dns.strategy());
        // Only the first address is kept, the one the strategy puts in front; open then dials it
        // instead of the name.
        meta.resolved = found.first().toString();
        logInfo(scope, QStringLiteral("resolved %1 to %2").arg(meta.host, meta.resolved));
        co_return std::nullopt;
    } catch (const StreamError& e) {
        logError(scope, QStringLiteral("lookup of %1 failed: %2").arg(meta.host, e.message()));
        co_return e.kind();
    }
}

QCoro::Task<Opened> TunnelCore::open(Metadata meta, Stream& client, bool canSniff, QString fixedOutbound) {
    QString scope = QStringLiteral("inbound/") + meta.inbound;
    Decision decision;
    decision.outbound = fixedOutbound;
    // Sniff and Resolve only add to meta, after which evaluation goes on from decision.next; any
    // other kind ends the loop. A fixedOutbound skips the rules altogether, and decision then
    // holds just that tag beside its defaults.
    for (int from = 0; fixedOutbound.isEmpty();) {
        decision = _router->evaluate(meta, from);
        if (decision.kind == Decision::Resolve) {
            if (auto failure = co_await resolveDestination(meta, decision.server))
                co_return Opened{nullptr, *failure};
        } else if (decision.kind == Decision::Sniff) {
            if (canSniff)
                co_await sniffClient(meta, client);
            // Set even when nothing was found or canSniff is false: it records that the step is
            // over, not that it matched.
            meta.sniffed = true;
        } else {
            break;
        }
        from = decision.next;
    }
    // After a lookup every outbound dials the address found, the proxy too.
    Destination to{meta.resolved.isEmpty() ? meta.host : meta.resolved, meta.port};
    const QString known = meta.resolved.isEmpty() ? meta.sniffedDomain : meta.host;
    QString name =
        to.toString() + (known.isEmpty() ? QString() : QStringLiteral(" (") + known + QLatin1Char(')'));
    if (decision.kind == Decision::Reject) {
        logInfo(scope, QStringLiteral("connection to %1 rejected by rule %2").arg(name).arg(decision.rule));
        co_return Opened{nullptr, FailureKind::Rejected};
    }
    QString outboundTag = decision.outbound;
    // The DNS servers whose queries this connection carries.
    QStringList waiting;
    if (decision.kind == Decision::HijackDns) {
        // name was built before this, so the log still shows where the client wanted to go.
        to = _dnsServer;
        outboundTag = _dnsDetour.isEmpty() ? QStringLiteral("direct") : _dnsDetour;
        if (const DnsPlan::Server* server = _dns.defaultServer())
            waiting.append(server->tag);
    }
    // Address and port are replaced independently, and this comes after the hijack, so an override
    // would apply to the DNS server too.
    if (!decision.overrideAddress.isEmpty())
        to.host = decision.overrideAddress;
    if (decision.overridePort)
        to.port = *decision.overridePort;
    Outbound* out = outbound(outboundTag);
    if (!out) {
        logError(scope, QStringLiteral("connection to %1: no outbound tagged \"%2\"").arg(name, outboundTag));
        co_return Opened{nullptr, FailureKind::General};
    }
    // The check needs the final outbound and host, after hijack and overrides, since a dial that
    // depends on a lookup carried by this very connection could not finish.
    if (auto loop = _dns.loopback(out->tag(), to.host, waiting)) {
        logError(out->scope(), QStringLiteral("connection to %1 failed: %2").arg(to.toString(), *loop));
        co_return Opened{nullptr, FailureKind::General};
    }
    if (decision.kind == Decision::HijackDns && _dns.strategy() == QLatin1String("ipv4_only")) {
        logInfo(scope, QStringLiteral("DNS connection to %1 hijacked, answering no AAAA").arg(name));
        // The stream is returned before the server is dialled, so the caller sees success at once;
        // a dial that fails later ends the stream. It refers to the outbound, which must outlive
        // it.
        co_return Opened{std::make_unique<Ipv4OnlyDns>(*out, to), std::nullopt};
    }
    try {
        auto remote = co_await out->open(to);
        logInfo(scope, QStringLiteral("connection to %1 through %2 (%3)")
                           .arg(name, out->scope(),
                                decision.rule < 0 ? QStringLiteral("final")
                                                  : QStringLiteral("rule %1").arg(decision.rule)));
        co_return Opened{std::move(remote), std::nullopt};
    } catch (const StreamError& e) {
        auto level = e.kind() == FailureKind::Blocked ? LogLevel::Info : LogLevel::Error;
        Log::write(level, out->scope(),
                   QStringLiteral("connection to %1 failed: %2").arg(to.toString(), e.message()));
        co_return Opened{nullptr, e.kind()};
    }
}

void Relay::start(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b) {
    // The relay has no owner: it deletes itself through finishIfDone once both streams have ended.
    new Relay(std::move(a), std::move(b));
}

Relay::Relay(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b) : _a(std::move(a)), _b(std::move(b)) {
    Stream* a_ = _a.get();
    Stream* b_ = _b.get();
    connect(a_, &Stream::changed, this, [this, a_, b_] { pump(*a_, *b_); });
    connect(b_, &Stream::changed, this, [this, a_, b_] { pump(*b_, *a_); });
    // A slow side holds the other: it reads again once what it was given has drained.
    connect(a_, &Stream::drained, this, [a_, b_] {
        // Reading resumes below 256 KiB, well under the 1 MiB at which pump pauses, so the relay
        // does not flip between the two at a single threshold.
        if (a_->pendingWrite() < kRelayHighWater / 4)
            b_->setPaused(false);
    });
    connect(b_, &Stream::drained, this, [a_, b_] {
        if (b_->pendingWrite() < kRelayHighWater / 4)
            a_->setPaused(false);
    });
    // Bytes that arrived before the signals were connected, such as those kept during sniffing,
    // may be followed by no further changed, so each direction is pumped once by hand.
    pump(*a_, *b_);
    pump(*b_, *a_);
}

void Relay::pump(Stream& from, Stream& to) {
    // The last bytes are handed over before the end is looked at, and close still sends what is
    // pending. When one side ends the other is closed as well, so no connection stays open in one
    // direction only.
    if (from.available() > 0)
        to.write(from.take());
    if (to.pendingWrite() > kRelayHighWater)
        from.setPaused(true);
    if (from.ended() && !to.ended())
        to.close();
    finishIfDone();
}

void Relay::finishIfDone() {
    // pump often runs inside a signal of a stream that this relay owns, so deletion waits for the
    // event loop; deleting here would destroy the sender during its own emission.
    if (_a->ended() && _b->ended())
        deleteLater();
}

} // namespace tavrin::core
