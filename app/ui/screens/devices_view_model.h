#pragma once

// The devices screen's rules: the account's devices loaded when the screen is made and again after each
// unlink, one row per device in the order received, and one unlink at a time (never of the current
// device). Names and platforms come from the server and are shown as plain text.

#include "models/device.h"
#include "ui/screens/screen_view_model.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tavrin {

class DevicesViewModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    // "loading", "failed", "empty" or "list".
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    // One map per device: deviceId, title, detail, current, revoking.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool revokeRunning READ revokeRunning NOTIFY changed)

public:
    explicit DevicesViewModel(QObject* parent = nullptr);
    ~DevicesViewModel() override;

    // The local date as dd.MM.yyyy; empty without a time.
    static QString formatLastSeen(const std::optional<QDateTime>& time);
    // The row's title and grey detail line in the current language.
    QString titleOf(const Device& device) const;
    QString detailOf(const Device& device) const;

    QString phase() const;
    QVariantList rows() const;
    bool revokeRunning() const { return _revokingId.has_value(); }
    const QList<Device>& devices() const { return _devices; }

    // The first load; the page calls it once it is made.
    Q_INVOKABLE void start();
    Q_INVOKABLE void revoke(const QString& deviceId);

    QCoro::Task<void> load();
    QCoro::Task<void> revokeFlow(QString deviceId);

private:
    enum class Phase { loading, failed, done };

    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    Phase _phase = Phase::loading;
    int _loadSerial = 0;
    QList<Device> _devices;
    std::optional<QString> _revokingId;
};

} // namespace tavrin
