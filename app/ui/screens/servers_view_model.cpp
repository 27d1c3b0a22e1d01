/*
 * Builds the server list's rows, measures the servers' pings and passes the user's choice to the
 * engine. An engine or language change runs refresh(), which starts measuring when the list
 * differs, drops a choice no longer listed and emits changed; the constructor's handler then
 * rebuilds the row model from rows(). measureOne() stores its time in _pings, emits changed and
 * reports a verdict to the engine. While a tap awaits the engine, _pendingIp holds the highlight.
 * Coroutines check their copy of _alive before they use members after a wait.
 */
#include "ui/screens/servers_view_model.h"

#include "base/async.h"
#include "engine/server_ping_service.h"
#include "models/message_keys.h"
#include "services/diagnostic_log.h"
#include "ui/screens/backend_override.h"
#include "ui/shell/guarded.h"

#include <QVariantMap>

#include <algorithm>

namespace tavrin {

void ServersViewModel::setBackendForTests(std::optional<Backend> backend) {
    backendOverride<Backend>() = std::move(backend);
}

ServersViewModel::ServersViewModel(QObject* parent)
    : ScreenViewModel(parent),
      _rowModel({"serverIp", "label", "flag", "selected", "connected", "unreachable", "pingText"},
                QStringLiteral("serverIp")) {
    // The row model follows the signal itself, so code that alters the pending choice or a ping
    // needs just to emit changed.
    connect(this, &ServersViewModel::changed, this, [this] {
        guarded("servers rows", [this] {
            QList<QVariantMap> list;
            for (const QVariant& row : rows())
                list << row.toMap();
            _rowModel.update(list);
        });
    });
    if (const auto& given = backendOverride<Backend>())
        _backend = *given;
    if (!_backend.directPing)
        _backend.directPing = [](QString host, int port) {
            return ServerPingService::measure(std::move(host), port, kDirectPingLimit, kDirectPingAttempts);
        };
    if (!_backend.scheduler)
        _backend.scheduler = &systemScheduler();
}

ServersViewModel::~ServersViewModel() {
    *_alive = false;
    if (_pingTimer)
        _backend.scheduler->cancel(*_pingTimer);
}

// Supplies two entries for choices() when there is no engine or its catalog is empty, so the page
// still has rows to show.
QList<VpnEndpoint> ServersViewModel::placeholderServers() {
    auto make = [](const char* id, QLatin1String titleKey, const char* country, const char* flag,
                   const QString& serverIp, std::int64_t priority) {
        VpnEndpoint::Fields f;
        f.id = QLatin1String(id);
        f.titleKey = titleKey;
        f.location = QLatin1String(country);
        f.country = QLatin1String(country);
        f.flagEmoji = QString::fromUtf8(flag);
        f.serverIp = serverIp;
        f.protocol = QStringLiteral("none");
        f.priority = priority;
        return VpnEndpoint(std::move(f));
    };
    return {make("fallback-1", message_keys::kServersServer1, "Finland", "\U0001F1EB\U0001F1EE",
                 VpnEndpoint::server1Address(), 0),
            make("fallback-2", message_keys::kServersServer2, "Netherlands", "\U0001F1F3\U0001F1F1",
                 VpnEndpoint::server2Address(), 1)};
}

QList<ServersViewModel::Choice> ServersViewModel::choicesFor(const QList<ServerCatalogEntry>& entries,
                                                             const LanguageProvider* language) {
    auto locationOf = [language](const ServerCatalogEntry& entry) {
        return language ? language->localizedLocation(entry.location()) : entry.location();
    };
    // Counted first, since a label gets a number just when its location occurs more than once:
    // Finland, Netherlands, Finland becomes "Finland 1", "Netherlands", "Finland 2". The localized
    // text is what counts, so two locations with the same translation are numbered together.
    QHash<QString, int> perLocation;
    for (const auto& entry : entries)
        ++perLocation[locationOf(entry)];
    QHash<QString, int> seen;
    QList<Choice> out;
    for (const auto& entry : entries) {
        const QString location = locationOf(entry);
        const int ordinal = ++seen[location];
        QString label = location;
        if (perLocation.value(location) > 1)
            label +=
                QLatin1Char(' ') + (language ? language->localizedDigits(ordinal) : QString::number(ordinal));
        out << Choice{
            entry.serverIp(), label, entry.flag(),
            ServerPingService::probePortFor(entry.endpoint().configLink(), entry.endpoint().protocol())};
    }
    return out;
}

QList<ServersViewModel::Choice> ServersViewModel::choices() const {
    QList<ServerCatalogEntry> entries = _engine ? _engine->serverCatalog() : QList<ServerCatalogEntry>();
    if (entries.isEmpty())
        entries = ServerCatalog::fromEndpoints(placeholderServers());
    return choicesFor(entries, _language);
}

void ServersViewModel::refresh() {
    const QList<Choice> list = choices();
    // Measurements report to the engine, so they wait for it.
    if (_engine)
        ensurePinging(list);
    // A pending server that left the list is dropped, or highlighted() would go on naming a row
    // that does not exist.
    if (_pendingIp &&
        std::none_of(list.cbegin(), list.cend(), [&](const Choice& c) { return c.serverIp == *_pendingIp; }))
        _pendingIp.reset();
    emit changed();
}

// Picks one address in falling priority: the tap still waiting, then the engine's endpoint for its
// state, then the first row. A state without an endpoint falls through to the first row.
std::optional<QString> ServersViewModel::highlighted() const {
    if (_pendingIp)
        return _pendingIp;
    if (_engine) {
        const VpnState state = _engine->state();
        std::optional<VpnEndpoint> endpoint;
        if (state == VpnState::connecting)
            endpoint = _engine->tryingEndpoint();
        else if (state == VpnState::connected || state == VpnState::recovering)
            endpoint = _engine->activeEndpoint();
        else
            endpoint = _engine->selectedEndpoint();
        if (endpoint)
            return endpoint->serverIp();
    }
    const QList<Choice> list = choices();
    if (list.isEmpty())
        return std::nullopt;
    return list.first().serverIp;
}

// A time of 42 with the unit "ms" gives "Ping · 42 ms"; without a time a dash takes its place.
QString ServersViewModel::pingText(std::optional<int> ms, const QString& unit) {
    if (!ms)
        return QStringLiteral("Ping \u00B7 \u2014");
    return QStringLiteral("Ping \u00B7 ") + QString::number(*ms) + QLatin1Char(' ') + unit;
}

QVariantList ServersViewModel::rows() const {
    const std::optional<QString> highlight = highlighted();
    const std::optional<VpnEndpoint> active = _engine ? _engine->activeEndpoint() : std::nullopt;
    const std::optional<int> engineLatency = _engine ? _engine->latencyMs() : std::nullopt;
    QVariantList out;
    for (const Choice& choice : choices()) {
        const bool selected = highlight == choice.serverIp;
        // Needs the highlight too: while another server is pending, the active one is not shown as
        // connected.
        const bool connected = selected && active && active->serverIp() == choice.serverIp;
        const bool unreachable = _engine && _engine->isNodeUnreachable(choice.serverIp) && !connected;
        // The connected row prefers the engine's latency; other rows, or a missing latency, use
        // the last measurement kept here, empty if there was none.
        const std::optional<int> time =
            connected && engineLatency ? engineLatency : _pings.value(choice.serverIp);
        QVariantMap row;
        row[QStringLiteral("serverIp")] = choice.serverIp;
        row[QStringLiteral("label")] = choice.label;
        row[QStringLiteral("flag")] = choice.flag;
        row[QStringLiteral("selected")] = selected;
        row[QStringLiteral("connected")] = connected;
        row[QStringLiteral("unreachable")] = unreachable;
        row[QStringLiteral("pingText")] = unreachable ? t(message_keys::kServersNodeUnreachable)
                                                      : pingText(time, t(QStringLiteral("unit_ms")));
        out << row;
    }
    return out;
}

void ServersViewModel::ensurePinging(const QList<Choice>& list) {
    QStringList parts;
    for (const Choice& c : list)
        parts << c.serverIp + QLatin1Char(':') + QString::number(c.probePort);
    // The key joins address and port, as in "a:443,b:80". refresh() runs on each engine change,
    // and without this check each would restart the pass and its timer; a new label or flag alone
    // leaves them running.
    const QString key = parts.join(QLatin1Char(','));
    if (key == _pingKey)
        return;
    _pingKey = key;
    if (_pingTimer)
        _backend.scheduler->cancel(*_pingTimer);
    startDetached(measureAll(list), QStringLiteral("servers ping pass"));
    // list is captured by value, so the timer measures these servers until a changed list cancels
    // and replaces it.
    _pingTimer = _backend.scheduler->periodic(kPassInterval, [this, alive = _alive, list] {
        if (*alive)
            startDetached(measureAll(list), QStringLiteral("servers ping pass"));
    });
}

QCoro::Task<void> ServersViewModel::measureAll(QList<Choice> list) {
    const auto alive = _alive;
    for (qsizetype i = 0; i < list.size(); i += 2) {
        // QCoro tasks start when created, so both of a pair run at the same time and the next pair
        // waits for both: five servers go as 2, 2 and 1.
        QCoro::Task<void> first = measureOne(list[i]);
        if (i + 1 < list.size()) {
            QCoro::Task<void> second = measureOne(list[i + 1]);
            co_await first;
            co_await second;
        } else {
            co_await first;
        }
        if (!*alive)
            co_return;
    }
}

QCoro::Task<void> ServersViewModel::measureOne(Choice choice) {
    const auto alive = _alive;
    QPointer<ShellEngine> engine(_engine);
    auto handshake = [engine](QString node) -> QCoro::Task<std::optional<NodeHandshakeResult>> {
        if (!engine)
            return []() -> QCoro::Task<std::optional<NodeHandshakeResult>> { co_return std::nullopt; }();
        return engine->measureNodeHandshake(std::move(node));
    };
    auto disconnected = [engine] { return !engine || engine->state() == VpnState::disconnected; };
    const PingOutcome outcome = co_await measureServerPingOutcome(
        choice.serverIp, choice.probePort, disconnected, handshake, _backend.directPing);
    if (!*alive)
        co_return;
    _pings.insert(choice.serverIp, outcome.ms);
    emit changed();
    // Has three answers: empty when nothing was measured, true when a time came back, false when
    // the server was measured and gave none.
    std::optional<bool> verdict;
    if (outcome.measured)
        verdict = outcome.ms.has_value();
    // This last step touches locals alone, so it needs no further check of _alive.
    if (engine)
        co_await engine->recordNodePing(choice.serverIp, verdict);
}

QCoro::Task<ServersViewModel::PingOutcome> ServersViewModel::measureServerPingOutcome(
    QString serverIp, int probePort, std::function<bool()> isDisconnected,
    std::function<QCoro::Task<std::optional<NodeHandshakeResult>>(QString)> handshake,
    std::function<QCoro::Task<std::optional<int>>(QString, int)> directPing) {
    const std::optional<NodeHandshakeResult> result = co_await handshake(serverIp);
    // Through a configured core only the ping targets are timed. Any other address (a node given by
    // host name, one on a private address, one entering on another address than it exits) tells
    // nothing of its node: not measured, so its row shows "Ping · —" and the book keeps its mark.
    if (result)
        co_return result->pingTarget ? PingOutcome{true, result->ms} : PingOutcome{};
    // A direct ping counts just while disconnected, and the state is asked again after it: if a
    // connection began meanwhile, the time may not be that of the direct path, so it is thrown
    // away.
    if (!isDisconnected())
        co_return PingOutcome{};
    const std::optional<int> ms = co_await directPing(serverIp, probePort);
    if (!isDisconnected())
        co_return PingOutcome{};
    // An empty ms still counts as measured here, which measureOne() turns into a false verdict.
    co_return PingOutcome{true, ms};
}

void ServersViewModel::selectServer(const QString& serverIp) {
    guarded("servers select", [&] {
        for (const Choice& choice : choices())
            if (choice.serverIp == serverIp) {
                startDetached(select(choice), QStringLiteral("servers select"));
                return;
            }
    });
}

QCoro::Task<void> ServersViewModel::select(Choice choice) {
    const auto alive = _alive;
    _pendingIp = choice.serverIp;
    emit changed();
    bool took = false;
    if (_engine) {
        took = co_await _engine->selectServer(choice.serverIp);
    } else {
        // Without the engine a tap cannot take effect.
        DiagnosticLog::log(QStringLiteral("servers"),
                           QStringLiteral("no engine to select ") + choice.serverIp);
    }
    // Tap A, then B before A's answer: _pendingIp is now B, so A's result neither clears the
    // highlight nor shows an error. The same holds if refresh() dropped the choice.
    if (!*alive || _pendingIp != choice.serverIp)
        co_return;
    // From here highlighted() asks the engine again, so a choice it did not take gives the
    // highlight back to the engine's own endpoint.
    _pendingIp.reset();
    emit changed();
    if (!took && _snackBar)
        _snackBar->show(t(message_keys::kServersSelectFailed), true);
}

} // namespace tavrin
