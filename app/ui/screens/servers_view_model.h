#pragma once

// The servers screen's rules: one row per server address of the engine's catalogue (or the two
// placeholder servers without one), the highlight, the measuring passes every 60 seconds with their
// reports to the engine, and the manual selection on a tap with its failure snack bar.

#include "base/clock.h"
#include "models/server_catalog.h"
#include "models/vpn_endpoint.h"
#include "ui/screens/keyed_row_model.h"
#include "ui/screens/screen_view_model.h"
#include "ui/shell/shell_engine.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace tavrin {

struct NodeHandshakeResult;

class ServersViewModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The rows the list shows, kept across updates: a measurement or a highlight change alters the
    // rows in place, so a press under way and the keyboard focus survive it.
    Q_PROPERTY(tavrin::KeyedRowModel* rowModel READ rowModel CONSTANT)

public:
    static constexpr Millis kPassInterval = std::chrono::seconds(60);
    static constexpr Millis kDirectPingLimit{2000};
    static constexpr int kDirectPingAttempts = 4;

    struct Choice {
        QString serverIp;
        QString label;
        QString flag;
        int probePort = 443;
        bool operator==(const Choice&) const = default;
    };
    struct PingOutcome {
        bool measured = false;
        std::optional<int> ms;
        bool operator==(const PingOutcome&) const = default;
    };

    // What the screen reaches outside the engine; empty fields take the real ones.
    struct Backend {
        // A direct TCP ping series: the fastest time, absent when none answered.
        std::function<QCoro::Task<std::optional<int>>(QString host, int port)> directPing;
        Scheduler* scheduler = nullptr;
    };
    static void setBackendForTests(std::optional<Backend> backend);

    explicit ServersViewModel(QObject* parent = nullptr);
    ~ServersViewModel() override;

    // One map per row: serverIp, label, flag, selected, connected, unreachable, pingText.
    QVariantList rows() const;
    KeyedRowModel* rowModel() { return &_rowModel; }
    QList<Choice> choices() const;
    std::optional<QString> highlighted() const;
    std::optional<QString> pendingIp() const { return _pendingIp; }

    // A tap on the row of serverIp.
    Q_INVOKABLE void selectServer(const QString& serverIp);
    QCoro::Task<void> select(Choice choice);
    // One measuring pass over choices, two at a time.
    QCoro::Task<void> measureAll(QList<Choice> choices);

    // The two servers listed while the engine has none.
    static QList<VpnEndpoint> placeholderServers();
    static QList<Choice> choicesFor(const QList<ServerCatalogEntry>& entries,
                                    const LanguageProvider* language);
    // The handshake through the core when one is configured (an address that is no ping target is
    // not measured), else a direct ping while disconnected.
    static QCoro::Task<PingOutcome> measureServerPingOutcome(
        QString serverIp, int probePort, std::function<bool()> isDisconnected,
        std::function<QCoro::Task<std::optional<NodeHandshakeResult>>(QString)> handshake,
        std::function<QCoro::Task<std::optional<int>>(QString, int)> directPing);
    static QString pingText(std::optional<int> ms, const QString& unit);

private:
    void refresh() override;
    void ensurePinging(const QList<Choice>& choices);
    QCoro::Task<void> measureOne(Choice choice);

    Backend _backend;
    KeyedRowModel _rowModel;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::optional<QString> _pendingIp;
    QHash<QString, std::optional<int>> _pings;
    std::optional<Scheduler::TimerId> _pingTimer;
    QString _pingKey;
};

} // namespace tavrin
