/*
 * Wraps engine models in small Qt gadgets that QML can read. Each view is built from one model
 * object through an explicit constructor and offers getters only, so a view read earlier does not
 * follow later engine changes. Optional model values are flattened in the getters, which is where
 * absence turns into an empty text, an invalid date or an invalid QVariant. ServerEntryView nests
 * an EndpointView, and the metatype declarations at the end let the views travel inside a
 * QVariant.
 */
#pragma once

// The values the screens read from the engine, as QML value types: copies made when a property is
// read, never references into the engine. Absent texts read as empty strings, absent numbers and
// endpoints as null (an invalid QVariant).

#include "models/device.h"
#include "models/server_catalog.h"
#include "models/user.h"
#include "models/vpn_endpoint.h"
#include "models/vpn_status.h"

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

namespace tavrin {

// Keeps the plain Fields rather than a VpnEndpoint: simple getters read them directly, while the
// derived texts go through endpoint().
class EndpointView {
    // A gadget has no change signals, so a new value reaches QML only when the property that hands
    // out the view is read again.
    Q_GADGET
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString titleKey READ titleKey CONSTANT)
    Q_PROPERTY(QString serverTitleKey READ serverTitleKey CONSTANT)
    Q_PROPERTY(QString location READ location CONSTANT)
    Q_PROPERTY(QString displayLocationKey READ displayLocationKey CONSTANT)
    Q_PROPERTY(QString serverIp READ serverIp CONSTANT)
    Q_PROPERTY(QString protocol READ protocol CONSTANT)
    // The transport key ("hy2", "vless_ws", ...); empty when none fits.
    Q_PROPERTY(QString transportKey READ transportKey CONSTANT)
    Q_PROPERTY(bool enabled READ enabled CONSTANT)
    Q_PROPERTY(qint64 priority READ priority CONSTANT)
    Q_PROPERTY(QString country READ country CONSTANT)
    Q_PROPERTY(QString city READ city CONSTANT)
    Q_PROPERTY(QString flag READ flag CONSTANT)
    // "<id>/<protocol>"
    Q_PROPERTY(QString label READ label CONSTANT)
public:
    EndpointView() = default;
    explicit EndpointView(const VpnEndpoint& endpoint);

    QString id() const { return _f.id; }
    QString titleKey() const { return _f.titleKey; }
    QString serverTitleKey() const;
    QString location() const { return _f.location; }
    QString displayLocationKey() const;
    QString serverIp() const { return _f.serverIp; }
    QString protocol() const { return _f.protocol; }
    QString transportKey() const;
    bool enabled() const { return _f.enabled; }
    qint64 priority() const { return _f.priority; }
    // QML cannot tell an absent country from an empty one; city() flattens its value the same way.
    QString country() const { return _f.country.value_or(QString()); }
    QString city() const { return _f.city.value_or(QString()); }
    QString flag() const;
    QString label() const;

    // Compares the stored fields, so two views read at different times are equal when their
    // contents are.
    bool operator==(const EndpointView&) const = default;

    // An EndpointView in a QVariant, or null for none.
    static QVariant wrap(const std::optional<VpnEndpoint>& endpoint);

private:
    // Returns a fresh model object by value. Nothing is cached, so each derived text pays for one
    // rebuild.
    VpnEndpoint endpoint() const { return VpnEndpoint(_f); }
    VpnEndpoint::Fields _f;
};

// One row of the servers screen: a node of the profile with the endpoint that stands for it.
class ServerEntryView {
    // The endpoint property spells its type with the namespace because moc records the type name
    // as written.
    Q_GADGET
    Q_PROPERTY(QString serverIp READ serverIp CONSTANT)
    Q_PROPERTY(QString location READ location CONSTANT)
    Q_PROPERTY(QString flag READ flag CONSTANT)
    Q_PROPERTY(qint64 ordinal READ ordinal CONSTANT)
    Q_PROPERTY(tavrin::EndpointView endpoint READ endpoint CONSTANT)
public:
    ServerEntryView() = default;
    explicit ServerEntryView(const ServerCatalogEntry& entry);

    QString serverIp() const { return _serverIp; }
    QString location() const { return _location; }
    QString flag() const { return _flag; }
    qint64 ordinal() const { return _ordinal; }
    EndpointView endpoint() const { return _endpoint; }

    bool operator==(const ServerEntryView&) const = default;

private:
    QString _serverIp;
    QString _location;
    QString _flag;
    // Needs its initialiser: a default-constructed row would otherwise hold an indeterminate
    // number, while the strings start out empty by themselves.
    qint64 _ordinal = 0;
    EndpointView _endpoint;
};

// The published VpnStatus.
class StatusView {
    Q_GADGET
    // VpnState's index: disconnected 0, connecting 1, connected 2, disconnecting 3, recovering 4, error 5.
    Q_PROPERTY(int state READ state CONSTANT)
    Q_PROPERTY(QString stateName READ stateName CONSTANT)
    Q_PROPERTY(QString serverAddress READ serverAddress CONSTANT)
    Q_PROPERTY(QString location READ location CONSTANT)
    // Set only in the error state.
    Q_PROPERTY(QString errorMessageKey READ errorMessageKey CONSTANT)
    // Valid only in the connected state.
    Q_PROPERTY(QDateTime connectedSince READ connectedSince CONSTANT)
    Q_PROPERTY(double downloadKbps READ downloadKbps CONSTANT)
    Q_PROPERTY(double uploadKbps READ uploadKbps CONSTANT)
    // An int, or null when not measured.
    Q_PROPERTY(QVariant latencyMs READ latencyMs CONSTANT)
public:
    StatusView() = default;
    explicit StatusView(const VpnStatus& status) : _status(status) {}

    // QML receives the bare enumerator value, so renumbering VpnState changes what the screens
    // compare against.
    int state() const { return int(_status.state()); }
    QString stateName() const { return vpnStateName(_status.state()); }
    QString serverAddress() const { return _status.serverAddress().value_or(QString()); }
    QString location() const { return _status.location().value_or(QString()); }
    QString errorMessageKey() const { return _status.errorMessageKey().value_or(QString()); }
    // A default QDateTime is invalid, which is how an absent connection time shows.
    QDateTime connectedSince() const { return _status.connectedSince().value_or(QDateTime()); }
    double downloadKbps() const { return _status.downloadKbps(); }
    double uploadKbps() const { return _status.uploadKbps(); }
    // A plain number could not tell a measured 0 from no measurement: 0 arrives as a valid
    // QVariant holding 0, an absent value as an invalid one.
    QVariant latencyMs() const { return _status.latencyMs() ? QVariant(*_status.latencyMs()) : QVariant(); }

    bool operator==(const StatusView&) const = default;

private:
    // The whole status is kept, so the getters of one view all describe the same moment.
    VpnStatus _status;
};

// Takes only the Telegram id from User, so nothing else of that model reaches QML through this
// view.
class UserView {
    Q_GADGET
    Q_PROPERTY(QString telegramId READ telegramId CONSTANT)
public:
    UserView() = default;
    explicit UserView(const User& user) : _telegramId(user.telegramId()) {}
    QString telegramId() const { return _telegramId; }
    bool operator==(const UserView&) const = default;

private:
    QString _telegramId;
};

// Keeps the whole Device, so the defaulted equality below rests on Device's own comparison.
class DeviceView {
    Q_GADGET
    Q_PROPERTY(QString deviceId READ deviceId CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString platform READ platform CONSTANT)
    // Invalid when unknown.
    Q_PROPERTY(QDateTime lastSeenAt READ lastSeenAt CONSTANT)
    Q_PROPERTY(bool isCurrent READ isCurrent CONSTANT)
public:
    DeviceView() = default;
    explicit DeviceView(const Device& device) : _device(device) {}
    QString deviceId() const { return _device.deviceId; }
    QString name() const { return _device.name; }
    QString platform() const { return _device.platform; }
    QDateTime lastSeenAt() const { return _device.lastSeenAt.value_or(QDateTime()); }
    bool isCurrent() const { return _device.isCurrent; }
    bool operator==(const DeviceView&) const = default;

private:
    Device _device;
};

} // namespace tavrin

// These stand at global scope with qualified names because the macro specialises a Qt template,
// which cannot be done from inside tavrin.
Q_DECLARE_METATYPE(tavrin::EndpointView)
Q_DECLARE_METATYPE(tavrin::ServerEntryView)
Q_DECLARE_METATYPE(tavrin::StatusView)
Q_DECLARE_METATYPE(tavrin::UserView)
Q_DECLARE_METATYPE(tavrin::DeviceView)
