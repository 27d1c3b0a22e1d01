#pragma once

// The home screen's rules over the engine: the power button's state, the status label, the server
// card and the exit-address cards, the connect requested flag and the power tap with its snack bars.
// Every text is read afresh on `changed`, which follows the engine's and the language's notifications.

#include "ui/controls/power_button_state.h"
#include "ui/screens/screen_view_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tavrin {

class HomeViewModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tavrin::PowerButtonState::State buttonState READ buttonState NOTIFY changed)
    Q_PROPERTY(QString statusKey READ statusKey NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool connected READ isConnected NOTIFY changed)
    Q_PROPERTY(QString serverTitle READ serverTitle NOTIFY changed)
    Q_PROPERTY(QString locationText READ locationText NOTIFY changed)
    Q_PROPERTY(QString flag READ flag NOTIFY changed)
    Q_PROPERTY(QString address READ address NOTIFY changed)
    Q_PROPERTY(QString transportTitle READ transportTitle NOTIFY changed)
    // The exit-address card's ping line; "" when there is none.
    Q_PROPERTY(QString pingLine READ pingLine NOTIFY changed)
    // The large card's transport line with its ping; "" without a transport title.
    Q_PROPERTY(QString largeTransportLine READ largeTransportLine NOTIFY changed)
    Q_PROPERTY(bool connectRequested READ connectRequested NOTIFY changed)
    // The design canvas's width, in design units.
    Q_PROPERTY(int canvasWidth READ canvasWidth CONSTANT)

public:
    static constexpr int kCanvasWidth = 853;
    static constexpr int kCanvasHeight = 1674;
    static constexpr auto kNoAddress = "\u2014";
    static constexpr auto kFinnishFlag = "\U0001F1EB\U0001F1EE";

    using ScreenViewModel::ScreenViewModel;

    PowerButtonState::State buttonState() const;
    QString statusKey() const;
    QString statusText() const;
    bool isConnected() const { return state() == VpnState::connected; }
    QString serverTitle() const;
    QString locationText() const;
    QString flag() const;
    QString address() const;
    QString transportTitle() const;
    QString pingLine() const;
    QString largeTransportLine() const;
    bool connectRequested() const { return _connectRequested; }
    static int canvasWidth() { return kCanvasWidth; }

    // One tap on the power button.
    Q_INVOKABLE void tapPower();

    // The canvas's scale for the available size, and the layout kind for the available width.
    Q_INVOKABLE static qreal scaleFor(qreal width, qreal height);
    Q_INVOKABLE static bool isWide(qreal width);

    // The pure rules.
    static PowerButtonState::State buttonStateFor(VpnState state);
    // The key of the status label and whether it is shown in upper case.
    struct StatusLabel {
        QString key;
        bool upperCase = false;
    };
    static StatusLabel statusLabelFor(VpnState state, const std::optional<QString>& messageKey,
                                      bool connectRequested);
    // The transport's display title from the endpoint's protocol and link.
    static QString transportTitleFor(const VpnEndpoint& endpoint);

private:
    VpnState state() const;
    std::optional<VpnEndpoint> shownEndpoint() const;
    std::optional<int> shownLatency() const;
    void refresh() override;
    QCoro::Task<void> connectAndReport();

    bool _connectRequested = false;
};

} // namespace tavrin
