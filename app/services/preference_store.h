#pragma once

// The application's key-value preference store: typed values (bool, integer, string, list of strings)
// kept in memory and in one JSON file per user in the application-data directory. Every change is
// written at once and atomically, so what a getter returns is what the next start finds.

#include "base/json.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tavrin {

// A change could not be written; the store keeps the value it had before the call.
class PreferenceStoreError : public std::runtime_error {
public:
    explicit PreferenceStoreError(const QString& message)
        : std::runtime_error(message.toStdString()), _message(message) {}
    const QString& message() const { return _message; }

private:
    QString _message;
};

class PreferenceStore {
public:
    static constexpr auto kFileName = "preferences.json";

    // A store backed by filePath, read on first use.
    explicit PreferenceStore(QString filePath);

    // The process-wide store: kFileName in appDataDirectory() as it stood at first use.
    static PreferenceStore& instance();
    // Points the process-wide store at kFileName in directory and drops what it held in memory; the
    // file there is read on next use. Tests use it with a temporary folder.
    static void useDirectory(const QString& directory);

    // Absent when the key is not stored or holds a value of another type.
    std::optional<bool> getBool(const QString& key) const;
    std::optional<std::int64_t> getInt(const QString& key) const;
    std::optional<QString> getString(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;
    bool contains(const QString& key) const;
    QStringList keys() const;

    // Each change is on disk when the call returns; a failed write raises PreferenceStoreError.
    void setBool(const QString& key, bool value);
    void setInt(const QString& key, std::int64_t value);
    void setString(const QString& key, const QString& value);
    void setStringList(const QString& key, const QStringList& value);
    void remove(const QString& key);

    QString filePath() const;

    // Why the stored file could not be used at load (it was then moved aside next to itself with the
    // suffix ".damaged" and the store started empty), once; absent when the load went well.
    std::optional<QString> takeDamageReport();

private:
    void reset(QString filePath);
    void ensureLoaded() const;
    const Json* value(const QString& key) const;
    void store(const QString& key, std::optional<Json> value);

    mutable std::mutex _mutex;
    QString _filePath;
    mutable bool _loaded = false;
    mutable Json _values = Json::object();
    mutable std::optional<QString> _damage;
};

} // namespace tavrin
