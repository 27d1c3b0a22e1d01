#include "src/tunnel_core.h"

#include "src/inbounds.h"
#include "src/log.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTimer>

namespace tavrin::core {

using coreconfig::Json;
using coreconfig::member;

namespace {

constexpr qint64 kRelayHighWater = 1024 * 1024;

QString randomToken() {
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

// One remote rule set: fetched through its detour at start and every update interval, and kept as a
// file in the working directory (not read). A failure is a warning; the core runs on.
class RuleSetDownload : public QObject {
public:
    RuleSetDownload(TunnelCore& core, const Json& json)
        : _core(core), _tag(memberText(json, "tag")), _url(memberText(json, "url")),
          _detour(memberText(json, "download_detour")),
          _proxy(core, QStringLiteral("rule-set-") + _tag, QHostAddress::LocalHost, 0,
                 {{QStringLiteral("rule-set"), _secret}},
                 _detour.isEmpty() ? QStringLiteral("direct") : _detour) {
        auto interval =
            coreconfig::parseDuration(memberText(json, "update_interval", QStringLiteral("24h")).toStdString());
        _timer.setInterval(
            int(std::min<std::int64_t>(interval.value_or(86400000), std::numeric_limits<int>::max())));
        connect(&_timer, &QTimer::timeout, this, [this] { fetch(); });
    }

    bool start(QString* error) {
        if (!_proxy.listen(error))
            return false;
        _nam.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), _proxy.port(),
                                    QStringLiteral("rule-set"), _secret));
        _timer.start();
        fetch();
        return true;
    }

    void stop() {
        _timer.stop();
        _proxy.close();
        if (_reply)
            _reply->abort();
    }

private:
    QString scope() const { return QStringLiteral("rule-set[") + _tag + QLatin1Char(']'); }

    QCoro::Task<void> fetch() {
        if (_reply)
            co_return;
        QNetworkRequest request{QUrl(_url)};
        request.setTransferTimeout(60000);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = _nam.get(request);
        reply->setParent(nullptr); // owned here, whatever happens to the manager
        _reply = reply;
        co_await reply;
        _reply = nullptr;
        std::unique_ptr<QNetworkReply> owned(reply);
        int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QString via = _detour.isEmpty() ? QStringLiteral("direct") : _detour;
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            logWarn(scope(), QStringLiteral("download of %1 through %2 failed: %3; the core runs on")
                                 .arg(_url, via,
                                      reply->error() != QNetworkReply::NoError
                                          ? reply->errorString()
                                          : QStringLiteral("HTTP %1").arg(status)));
            co_return;
        }
        QByteArray body = reply->readAll();
        QDir dir = _core.workDir();
        dir.mkpath(QStringLiteral("rule-sets"));
        QSaveFile file(dir.filePath(QStringLiteral("rule-sets/") + _tag + QStringLiteral(".srs")));
        if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit()) {
            logWarn(scope(), QStringLiteral("cannot keep %1: %2").arg(file.fileName(), file.errorString()));
            co_return;
        }
        logInfo(scope(),
                QStringLiteral("downloaded %1 bytes from %2 through %3").arg(body.size()).arg(_url, via));
    }

    TunnelCore& _core;
    QString _tag, _url, _detour;
    QString _secret = randomToken();
    MixedInbound _proxy;
    QNetworkAccessManager _nam;
    QTimer _timer;
    QNetworkReply* _reply = nullptr;
};

TunnelCore::TunnelCore(const Json& document, QDir workDir)
    : _workDir(std::move(workDir)), _document(document) {
    _directFallback = makeOutbound(Json{{"type", "direct"}, {"tag", "direct"}});
    if (const Json* outbounds = member(document, "outbounds")) {
        for (const auto& o : *outbounds)
            _outbounds.push_back(makeOutbound(o));
    }
    QString first = _outbounds.empty() ? QStringLiteral("direct") : _outbounds.front()->tag();
    _router = std::make_unique<Router>(member(document, "route"), first);
    if (const Json* dns = member(document, "dns")) {
        const Json* servers = member(*dns, "servers");
        QString finalTag = memberText(*dns, "final");
        for (const auto& s : servers ? *servers : Json::array()) {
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
    stop();
}

Outbound* TunnelCore::outbound(const QString& tag) const {
    for (const auto& o : _outbounds) {
        if (o->tag() == tag)
            return o.get();
    }
    return tag == QLatin1String("direct") ? _directFallback.get() : nullptr;
}

bool TunnelCore::start() {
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
    const Json* route = member(_document, "route");
    const Json* sets = route ? member(*route, "rule_set") : nullptr;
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
        co_await client.waitBeyond(client.available(), left);
    }
}

QCoro::Task<Opened> TunnelCore::open(Metadata meta, Stream& client, bool canSniff, QString fixedOutbound) {
    QString scope = QStringLiteral("inbound/") + meta.inbound;
    Decision decision;
    decision.outbound = fixedOutbound;
    for (int from = 0; fixedOutbound.isEmpty();) {
        decision = _router->evaluate(meta, from);
        if (decision.kind != Decision::Sniff)
            break;
        if (canSniff)
            co_await sniffClient(meta, client);
        meta.sniffed = true;
        from = decision.next;
    }
    Destination to{meta.host, meta.port};
    QString name = to.toString() + (meta.sniffedDomain.isEmpty()
                                        ? QString()
                                        : QStringLiteral(" (") + meta.sniffedDomain + QLatin1Char(')'));
    if (decision.kind == Decision::Reject) {
        logInfo(scope, QStringLiteral("connection to %1 rejected by rule %2").arg(name).arg(decision.rule));
        co_return Opened{nullptr, FailureKind::Rejected};
    }
    QString outboundTag = decision.outbound;
    if (decision.kind == Decision::HijackDns) {
        to = _dnsServer;
        outboundTag = _dnsDetour.isEmpty() ? QStringLiteral("direct") : _dnsDetour;
    }
    if (!decision.overrideAddress.isEmpty())
        to.host = decision.overrideAddress;
    if (decision.overridePort)
        to.port = *decision.overridePort;
    Outbound* out = outbound(outboundTag);
    if (!out) {
        logError(scope, QStringLiteral("connection to %1: no outbound tagged \"%2\"").arg(name, outboundTag));
        co_return Opened{nullptr, FailureKind::General};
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
    new Relay(std::move(a), std::move(b));
}

Relay::Relay(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b) : _a(std::move(a)), _b(std::move(b)) {
    Stream* a_ = _a.get();
    Stream* b_ = _b.get();
    connect(a_, &Stream::changed, this, [this, a_, b_] { pump(*a_, *b_); });
    connect(b_, &Stream::changed, this, [this, a_, b_] { pump(*b_, *a_); });
    // A slow side holds the other: it reads again once what it was given has drained.
    connect(a_, &Stream::drained, this, [a_, b_] {
        if (a_->pendingWrite() < kRelayHighWater / 4)
            b_->setPaused(false);
    });
    connect(b_, &Stream::drained, this, [a_, b_] {
        if (b_->pendingWrite() < kRelayHighWater / 4)
            a_->setPaused(false);
    });
    pump(*a_, *b_);
    pump(*b_, *a_);
}

void Relay::pump(Stream& from, Stream& to) {
    if (from.available() > 0)
        to.write(from.take());
    if (to.pendingWrite() > kRelayHighWater)
        from.setPaused(true);
    if (from.ended() && !to.ended())
        to.close();
    finishIfDone();
}

void Relay::finishIfDone() {
    if (_a->ended() && _b->ended())
        deleteLater();
}

} // namespace tavrin::core
