/*
 * Turns the engine's state into the texts and button state of the home screen, and turns a power
 * tap into a connect or a disconnect. The getters hold no cached values: each asks the engine
 * again and has an answer for a missing engine or endpoint. The one piece of local state is the
 * connect-requested flag, which covers the gap between a tap and the engine's first change of
 * state. tapPower sets it, and either refresh or the end of connectAndReport clears it.
 */
#include "ui/screens/home_view_model.h"

#include "base/async.h"
#include "engine/endpoint_order.h"
#include "models/message_keys.h"
#include "ui/controls/connect_outcome_message.h"
#include "ui/screens/layout_width.h"
#include "ui/shell/guarded.h"

#include <algorithm>

namespace tavrin {

void HomeViewModel::refresh() {
    // The flag outlives the connect only while the engine has not yet moved past connecting.
    const VpnState now = state();
    // Disconnected must not clear the flag, because right after a tap the engine can still report
    // that state and the label would fall back from "connecting". Connected, error, recovering and
    // disconnecting all clear it.
    if (_connectRequested && now != VpnState::disconnected && now != VpnState::connecting)
        _connectRequested = false;
    emit changed();
}

// Reporting disconnected without an engine lets the other getters skip a null check once
// isConnected has returned true.
VpnState HomeViewModel::state() const {
    return _engine ? _engine->state() : VpnState::disconnected;
}

// Recovering looks like connecting, and disconnecting already looks disconnected. The switch has
// no default, so a compiler can warn when a new state is added and left out.
PowerButtonState::State HomeViewModel::buttonStateFor(VpnState state) {
    switch (state) {
    case VpnState::connecting:
    case VpnState::recovering:
        return PowerButtonState::Connecting;
    case VpnState::connected:
        return PowerButtonState::Connected;
    case VpnState::error:
        return PowerButtonState::Error;
    case VpnState::disconnected:
    case VpnState::disconnecting:
        break;
    }
    return PowerButtonState::Disconnected;
}

// The message key matters only while connecting, where two keys change the label to "switching";
// an empty optional matches neither. The requested flag matters only while disconnected. Error is
// the one state whose label is put in upper case.
HomeViewModel::StatusLabel HomeViewModel::statusLabelFor(VpnState state,
                                                         const std::optional<QString>& messageKey,
                                                         bool connectRequested) {
    switch (state) {
    case VpnState::error:
        return {QStringLiteral("home_status_error_short"), true};
    case VpnState::recovering:
        return {QStringLiteral("home_button_switching")};
    case VpnState::disconnecting:
        return {QStringLiteral("home_button_disconnected")};
    case VpnState::connected:
        return {QStringLiteral("home_button_connected")};
    case VpnState::connecting:
        if (messageKey == message_keys::kStatusSwitchingServer ||
            messageKey == message_keys::kStatusSwitchingReserve)
            return {QStringLiteral("home_button_switching")};
        return {QStringLiteral("home_button_connecting")};
    case VpnState::disconnected:
        break;
    }
    return {connectRequested ? QStringLiteral("home_button_connecting")
                             : QStringLiteral("home_button_disconnected")};
}

// Matching ignores case and surrounding spaces, so " Trojan " gives "Trojan WS". A protocol
// outside the three known ones is returned exactly as the endpoint spells it. A vless link with no
// recognised transport key ends up as "VLESS WS".
QString HomeViewModel::transportTitleFor(const VpnEndpoint& endpoint) {
    const QString protocol = endpoint.protocol().trimmed().toLower();
    if (protocol == QLatin1String("hysteria2"))
        return QStringLiteral("Hysteria2");
    if (protocol == QLatin1String("trojan"))
        return QStringLiteral("Trojan WS");
    if (protocol != QLatin1String("vless"))
        return endpoint.protocol();
    // The same reading of the link as the endpoint order and the protocol setting use.
    // REALITY has no title of its own on the home cards: it reads as "VLESS WS" there.
    const QString key = endpointOrder::transportKeyFor(endpoint).value_or(QString());
    if (key == QLatin1String("vless_httpupgrade"))
        return QStringLiteral("VLESS HTTPUpgrade");
    return QStringLiteral("VLESS WS");
}

PowerButtonState::State HomeViewModel::buttonState() const {
    return buttonStateFor(state());
}

QString HomeViewModel::statusKey() const {
    return statusLabelFor(state(), _engine ? _engine->messageKey() : std::nullopt, _connectRequested).key;
}

// Upper-casing comes after translation, since it has to apply to the displayed text and not to the
// key.
QString HomeViewModel::statusText() const {
    const StatusLabel label =
        statusLabelFor(state(), _engine ? _engine->messageKey() : std::nullopt, _connectRequested);
    const QString text = t(label.key);
    return label.upperCase ? text.toUpper() : text;
}

std::optional<VpnEndpoint> HomeViewModel::shownEndpoint() const {
    return _engine ? _engine->displayEndpointForUi() : std::nullopt;
}

// A latency the engine may still hold is withheld unless connected, so both ping lines lose their
// number as soon as the connection ends.
std::optional<int> HomeViewModel::shownLatency() const {
    if (!_engine || !isConnected())
        return std::nullopt;
    return _engine->latencyMs();
}

// Finds the endpoint in the catalog by server IP and names it by its ordinal; ordinal 2 becomes
// the localized name for 2, or plain "2" without a language provider. An endpoint missing from the
// catalog uses its own title key. `_engine` needs no check after the first return, because an
// endpoint can come only from an engine.
QString HomeViewModel::serverTitle() const {
    const auto e = shownEndpoint();
    if (!e)
        return t(message_keys::kServersServer1);
    const QList<ServerCatalogEntry> catalog = _engine->serverCatalog();
    const auto entry = std::find_if(catalog.cbegin(), catalog.cend(), [&](const ServerCatalogEntry& one) {
        return one.serverIp() == e->serverIp();
    });
    if (entry == catalog.cend())
        return t(e->serverTitleKey());
    return _language ? _language->localizedServerName(entry->ordinal()) : QString::number(entry->ordinal());
}

QString HomeViewModel::locationText() const {
    const auto e = shownEndpoint();
    if (!e)
        return t(message_keys::kServerLocationFinland);
    return _language ? _language->localizedLocation(e->displayLocationKey()) : e->displayLocationKey();
}

// With no endpoint, the flag matches the Finland text that locationText falls back to, so the two
// must be changed together.
QString HomeViewModel::flag() const {
    const auto e = shownEndpoint();
    return e ? e->flag() : QString::fromUtf8(kFinnishFlag);
}

// Prefers the exit IP expected for the endpoint, then the engine's server address, then the dash.
// Values are trimmed first, so one made only of spaces counts as missing.
QString HomeViewModel::address() const {
    if (!isConnected())
        return QString::fromUtf8(kNoAddress);
    const auto e = shownEndpoint();
    const QString expected = e ? e->expectedExitIp().value_or(QString()).trimmed() : QString();
    if (!expected.isEmpty())
        return expected;
    const QString server = _engine->serverAddress().value_or(QString()).trimmed();
    return server.isEmpty() ? QString::fromUtf8(kNoAddress) : server;
}

QString HomeViewModel::transportTitle() const {
    const auto e = isConnected() ? shownEndpoint() : std::nullopt;
    return e ? transportTitleFor(*e) : QString();
}

QString HomeViewModel::pingLine() const {
    const auto latency = shownLatency();
    if (!latency)
        return {};
    // Fixed English with ASCII digits in every language.
    return QStringLiteral("Ping \u00B7 ") + QString::number(*latency) + QLatin1Char(' ') +
           t(QStringLiteral("unit_ms"));
}

// Without a latency the title stands alone, with no trailing separator. With Hysteria2, 42 and a
// unit translated as "ms", the line reads "Hysteria2  ·  Ping 42 ms".
QString HomeViewModel::largeTransportLine() const {
    const QString title = transportTitle();
    if (title.isEmpty())
        return {};
    const auto latency = shownLatency();
    if (!latency)
        return title;
    return title + QStringLiteral("  \u00B7  Ping ") + QString::number(*latency) + QLatin1Char(' ') +
           t(QStringLiteral("unit_ms"));
}

void HomeViewModel::tapPower() {
    guarded("home power tap", [this] {
        if (!_engine)
            return;
        const VpnState now = state();
        // Connecting and recovering count as active, so a tap during either cancels the attempt.
        // From disconnected, disconnecting or error, a tap starts a connect.
        const bool active =
            now == VpnState::connected || now == VpnState::connecting || now == VpnState::recovering;
        // Set and announced before the engine is called, so the label says "connecting" at once.
        _connectRequested = !active;
        emit changed();
        if (active)
            _engine->requestDisconnect();
        else
            startDetached(connectAndReport(), QStringLiteral("home connect"));
    });
}

// Expects an engine, which tapPower has checked. Both the view model and the engine are held by
// QPointer because either can be destroyed while the connect runs.
QCoro::Task<void> HomeViewModel::connectAndReport() {
    QPointer<HomeViewModel> self(this);
    QPointer<ShellEngine> engine(_engine);
    co_await engine->connect();
    if (!self || !engine)
        co_return;
    // Consumed as soon as the connect returns, and before the outcome message, so when both exist
    // the notice is shown first.
    if (const auto notice = engine->consumeConnectNotice(); notice && _snackBar)
        _snackBar->show(t(*notice));
    const VpnState now = state();
    // Covers the case refresh leaves alone: a connect that ended back in disconnected. Without
    // this the label would stay on "connecting" until another tap or state change.
    if (_connectRequested && (now == VpnState::disconnected || now == VpnState::error)) {
        _connectRequested = false;
        emit changed();
    }
    if (const auto outcome = connectOutcomeMessage(engine->messageKey(), now); outcome && _snackBar)
        _snackBar->show(t(outcome->textKey), outcome->isError);
}

// The smaller ratio wins, so the whole canvas fits. A width of 426.5 with a height of 1674 gives
// min(0.5, 1) = 0.5. Negative sizes give 0.
qreal HomeViewModel::scaleFor(qreal width, qreal height) {
    return std::max<qreal>(0.0, std::min(width / kCanvasWidth, height / kCanvasHeight));
}

bool HomeViewModel::isWide(qreal width) {
    return isWideLayout(width);
}

} // namespace tavrin
