/*
 * Loads the account's devices through the engine and turns them into row maps, with an unlink
 * running as a second coroutine that ends in a fresh load. The phase, the device list and the id
 * being unlinked are the shared state; rows() and phase() compute from them on demand, so each
 * change is followed by changed(). Both coroutines test a copied _alive flag after waiting, and
 * load() also compares a serial number so that only the latest load decides the outcome.
 */
#include "ui/screens/devices_view_model.h"

#include "base/async.h"
#include "services/diagnostic_log.h"
#include "ui/shell/guarded.h"

#include <QVariantMap>

#include <algorithm>

namespace tavrin {

namespace {

const QString kSeparator = QStringLiteral(" \u00B7 ");

} // namespace

DevicesViewModel::DevicesViewModel(QObject* parent) : ScreenViewModel(parent) {}

DevicesViewModel::~DevicesViewModel() {
    *_alive = false;
}

QString DevicesViewModel::formatLastSeen(const std::optional<QDateTime>& time) {
    // An invalid time is treated like a missing one, so detailOf() leaves out the whole "last
    // seen" part instead of showing a label without a date.
    if (!time || !time->isValid())
        return QString();
    return time->toLocalTime().toString(QStringLiteral("dd.MM.yyyy"));
}

QString DevicesViewModel::titleOf(const Device& device) const {
    QString title = device.name.isEmpty() ? t(QStringLiteral("device_unnamed")) : device.name;
    if (device.isCurrent)
        title += kSeparator + t(QStringLiteral("device_current"));
    return title;
}

QString DevicesViewModel::detailOf(const Device& device) const {
    // Collecting the parts first puts the separator only between two present ones; a device with
    // neither platform nor time gets an empty line.
    QStringList parts;
    if (!device.platform.isEmpty())
        parts << device.platform;
    const QString seen = formatLastSeen(device.lastSeenAt);
    if (!seen.isEmpty())
        parts << t(QStringLiteral("device_last_seen")) + QLatin1Char(' ') + seen;
    return parts.join(kSeparator);
}

QString DevicesViewModel::phase() const {
    switch (_phase) {
    case Phase::loading:
        return QStringLiteral("loading");
    case Phase::failed:
        return QStringLiteral("failed");
    case Phase::done:
        break;
    }
    // Emptiness is judged only once a load has succeeded, so a list not yet fetched is never
    // reported as "empty".
    return _devices.isEmpty() ? QStringLiteral("empty") : QStringLiteral("list");
}

QVariantList DevicesViewModel::rows() const {
    QVariantList rows;
    // _devices keeps the previous result during a reload or after a failed one, but its rows are
    // withheld until a load succeeds.
    if (_phase != Phase::done)
        return rows;
    for (const Device& device : _devices)
        rows << QVariantMap{{QStringLiteral("deviceId"), device.deviceId},
                            {QStringLiteral("title"), titleOf(device)},
                            {QStringLiteral("detail"), detailOf(device)},
                            {QStringLiteral("current"), device.isCurrent},
                            {QStringLiteral("revoking"), _revokingId == device.deviceId}};
    return rows;
}

void DevicesViewModel::start() {
    guarded("devices start", [this] { startDetached(load(), QStringLiteral("devices load")); });
}

QCoro::Task<void> DevicesViewModel::load() {
    const auto alive = _alive;
    // If a second load starts while the first waits, the counter goes from 1 to 2; the first
    // returns holding 1, no longer matches and leaves list and phase to the second.
    const int serial = ++_loadSerial;
    _phase = Phase::loading;
    emit changed();
    std::optional<QList<Device>> loaded;
    try {
        // Without an engine the result is an empty list, shown as "empty"; an unset result is kept
        // for failure.
        if (_engine)
            loaded = co_await _engine->fetchDevices();
        else
            loaded.emplace();
    } catch (...) {
        if (!*alive)
            co_return;
        DiagnosticLog::log(QStringLiteral("devices"),
                           QStringLiteral("load failed: ") + describeException(std::current_exception()));
    }
    // A newer load, or a screen gone, decides instead.
    if (!*alive || serial != _loadSerial)
        co_return;
    if (loaded) {
        _devices = std::move(*loaded);
        _phase = Phase::done;
    } else {
        _phase = Phase::failed;
    }
    emit changed();
}

void DevicesViewModel::revoke(const QString& deviceId) {
    guarded("devices revoke", [&] { startDetached(revokeFlow(deviceId), QStringLiteral("devices revoke")); });
}

// The id is taken by value because the coroutine outlives the call in revoke(), whose reference
// may be gone by the time it resumes.
QCoro::Task<void> DevicesViewModel::revokeFlow(QString deviceId) {
    if (_revokingId)
        co_return;
    // Only a listed device marked as current is refused here; an id that is not in the list still
    // goes to the engine.
    const auto it = std::find_if(_devices.cbegin(), _devices.cend(),
                                 [&](const Device& d) { return d.deviceId == deviceId; });
    // The current device is never unlinked from here.
    if (it != _devices.cend() && it->isCurrent)
        co_return;
    const auto alive = _alive;
    // Set before the wait, so that a second unlink is turned away and rows() marks this device as
    // revoking.
    _revokingId = deviceId;
    emit changed();
    bool revoked = false;
    try {
        if (_engine)
            revoked = co_await _engine->revokeDevice(deviceId);
    } catch (...) {
        if (!*alive)
            co_return;
        DiagnosticLog::log(QStringLiteral("devices"),
                           QStringLiteral("unlink failed: ") + describeException(std::current_exception()));
    }
    if (!*alive)
        co_return;
    // Released before the reload, so the next unlink need not wait for the list to arrive.
    _revokingId.reset();
    emit changed();
    // A refusal, an exception and a missing engine all leave revoked false and give the same
    // message, with the list left as it was.
    if (revoked)
        co_await load();
    else if (_snackBar)
        _snackBar->show(t(QStringLiteral("device_revoke_error")), true);
}

} // namespace tavrin
