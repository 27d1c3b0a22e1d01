/*
 * Returns the device id from the preferences, or works one out and stores it there. The sources
 * are tried in order: a hash of the machine GUID that reg.exe prints, then the id in device.json,
 * then random numbers; a source that fails gives way to the next without reporting an error. Calls
 * made during that work wait on one shared task in g_pending. That variable has no lock, so the
 * calls must come from one thread.
 */
#include "services/device_identity_service.h"

#include "base/json.h"
#include "base/private_file.h"
#include "base/shared_task.h"
#include "platform/command_runner.h"
#include "platform/system_programs.h"
#include "services/preference_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace tavrin {

namespace {

// Ids made here have 18 characters of prefix and 24 of digest, 42 in all, so they pass this limit
// when read back from device.json.
constexpr int kFallbackIdMaxLength = 64;
constexpr Millis kRegistryQueryLimit{std::chrono::seconds(10)};

// The derivation in progress, shared by every caller that arrives before it is stored.
std::optional<SharedTask<QString>> g_pending;

QString digestPrefixed(const QByteArray& text) {
    const QByteArray hex = QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
    return QLatin1String(DeviceIdentityService::kPrefix) + QString::fromLatin1(hex.left(24));
}

QStringList machineGuidQuery() {
    return {QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
            QStringLiteral("/v"), QStringLiteral("MachineGuid")};
}

// The trimmed value of reg query's MachineGuid line; empty when there is none.
QString machineGuidIn(const QString& output) {
    // From "MachineGuid    REG_SZ    AB12-CD" the capture is "AB12-CD"; it stops at the line's
    // end, whether CR or LF.
    static const QRegularExpression pattern(QStringLiteral("MachineGuid\\s+REG_SZ\\s+([^\\r\\n]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(output);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

} // namespace

QCoro::Task<QString> DeviceIdentityService::getOrCreateDeviceId() {
    if (auto stored = PreferenceStore::instance().getString(QLatin1String(kDeviceIdKey));
        stored && !stored->trimmed().isEmpty())
        co_return *stored;
    // A finished task is replaced, so after a failed store the next caller tries afresh instead of
    // getting the old failure.
    if (!g_pending || g_pending->isDone())
        g_pending.emplace(_createAndStore());
    // Copied into this frame, because a later caller may replace g_pending while this one still
    // waits.
    const SharedTask<QString> pending = *g_pending;
    QString id = co_await pending.result();
    co_return id;
}

QString DeviceIdentityService::machineDerivedId(const QString& machineGuid) {
    return digestPrefixed(machineGuid.toLower().toUtf8());
}

QCoro::Task<QString> DeviceIdentityService::_createAndStore() {
    std::optional<QString> id = co_await _getStableWindowsId();
    if (!id)
        id = co_await _fallbackDeviceId();
    PreferenceStore::instance().setString(QLatin1String(kDeviceIdKey), *id);
    co_return *id;
}

QCoro::Task<std::optional<QString>> DeviceIdentityService::_getStableWindowsId() {
    try {
        const CommandResult result =
            co_await commandRunner().run(systemProgram(QStringLiteral("reg.exe")), machineGuidQuery(),
                                         kRegistryQueryLimit, systemProgramEnvironment());
        if (result.exitCode != 0)
            co_return std::nullopt;
        const QString guid = machineGuidIn(result.outputText());
        if (guid.isEmpty())
            co_return std::nullopt;
        co_return machineDerivedId(guid);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<QString> DeviceIdentityService::_fallbackDeviceId() {
    const QString appData = qEnvironmentVariable("APPDATA");
    if (appData.trimmed().isEmpty())
        co_return _randomDeviceId();
    const QString path = QDir(appData).filePath(QStringLiteral("TavrinVPN/device.json"));
    try {
        QFile file(path);
        if (file.exists()) {
            if (!file.open(QIODevice::ReadOnly))
                co_return _randomDeviceId();
            const Json stored = json::parse(file.readAll());
            if (!stored.is_object())
                co_return _randomDeviceId();
            const Json* value = json::find(stored, "device_id");
            // An entry that is missing or does not fit leads on to a new id that replaces the
            // file; a file that cannot be opened or is not an object is left alone.
            if (value && value->is_string()) {
                const QString id = json::toQString(value->get<std::string>());
                if (id.startsWith(QLatin1String(kPrefix)) && id.size() <= kFallbackIdMaxLength)
                    co_return id;
            }
        }
        const QString id = _randomDeviceId();
        if (!writePrivateFile(path, json::dump(Json{{"device_id", json::toStd(id)}})))
            co_return _randomDeviceId();
        co_return id;
    } catch (...) {
        co_return _randomDeviceId();
    }
}

QString DeviceIdentityService::_randomDeviceId() {
    QString text;
    // Each draw is below 2147483647 and padded to 8 hex digits, 255 becoming "000000ff", so the
    // text has 32 digits; hashing it gives the same form as a machine-derived id.
    for (int i = 0; i < 4; ++i)
        text += QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(2147483647u), 8, 16,
                                         QLatin1Char('0'));
    return digestPrefixed(text.toUtf8());
}

} // namespace tavrin
