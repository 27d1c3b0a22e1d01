#pragma once

// The one device id that identifies this installation to the provider (sign-in, chat-bot link, support,
// diagnostics). Derived from the machine's identity when it can be read, so a reinstall on the same
// machine keeps it; else kept in a small file in the user's roaming application data; else random.
// Once produced it is stored in the preferences and returned unchanged.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tavrin {

class DeviceIdentityService {
public:
    static constexpr auto kDeviceIdKey = "device_id";
    static constexpr auto kPrefix = "tavrinvpn_windows_";

    // The stored id when it is not blank (returned as stored); else a new one, stored before it is
    // returned. Calls that overlap before it is stored share one derivation, so they all get the same
    // id. A failure to store it passes to the callers.
    static QCoro::Task<QString> getOrCreateDeviceId();

    // The id derived from a machine GUID: the prefix and 24 hex digits of SHA-256 of its lower case.
    static QString machineDerivedId(const QString& machineGuid);

private:
    static QCoro::Task<QString> _createAndStore();
    static QCoro::Task<std::optional<QString>> _getStableWindowsId();
    static QCoro::Task<QString> _fallbackDeviceId();
    static QString _randomDeviceId();
};

} // namespace tavrin
