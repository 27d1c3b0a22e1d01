/*
 * Keeps all preferences as one JSON object in memory and mirrors it to a file. Getters take the
 * mutex, load the file on first use and give nothing for a missing key or another type. Setters
 * and remove go through store, which writes a changed copy to disk and adopts it in memory only
 * once that succeeded. A file that cannot be used is moved aside and reported once by
 * takeDamageReport. ensureLoaded and value expect the caller to hold the mutex, which is not
 * recursive, so they must not lock it.
 */
#include "services/preference_store.h"

#include "base/app_data.h"
#include "base/errors.h"
#include "base/private_file.h"

#include <QDebug>
#include <QFile>

namespace tavrin {

namespace {

QString fileIn(const QString& directory) {
    return directory + QLatin1Char('/') + QLatin1String(PreferenceStore::kFileName);
}

// Moves a file that cannot be read as preferences out of the way, keeping it for a later look.
QString moveAside(const QString& path) {
    const QString aside = path + QStringLiteral(".damaged");
    // QFile::rename does not overwrite an existing file, so an earlier damaged copy has to go
    // first; just the latest one is kept.
    QFile::remove(aside);
    if (QFile::rename(path, aside))
        return QStringLiteral("moved to ") + aside;
    return QStringLiteral("could not be moved aside, it is replaced at the next change");
}

} // namespace

PreferenceStore::PreferenceStore(QString filePath) : _filePath(std::move(filePath)) {}

PreferenceStore& PreferenceStore::instance() {
    // Built on the first call, so a later change of the application-data directory has no effect
    // here; useDirectory is the way to repoint the store.
    static PreferenceStore store(fileIn(appDataDirectory()));
    return store;
}

void PreferenceStore::useDirectory(const QString& directory) {
    instance().reset(fileIn(directory));
}

void PreferenceStore::reset(QString filePath) {
    std::lock_guard lock(_mutex);
    _filePath = std::move(filePath);
    _loaded = false;
    // ensureLoaded assigns _values only after a good parse, so without this the old values would
    // live on when the new file is missing or damaged.
    _values = Json::object();
    _damage.reset();
}

QString PreferenceStore::filePath() const {
    std::lock_guard lock(_mutex);
    return _filePath;
}

void PreferenceStore::ensureLoaded() const {
    if (_loaded)
        return;
    // Set before the read, so a missing or damaged file is dealt with once and later calls work
    // from memory.
    _loaded = true;
    QFile file(_filePath);
    if (!file.exists())
        return;
    QString problem;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("cannot be read: ") + file.errorString();
    } else {
        const QByteArray text = file.readAll();
        // Closed before moveAside renames it, because Windows refuses to rename a file that is
        // still open this way.
        file.close();
        try {
            Json parsed = json::parse(text);
            if (parsed.is_object())
                _values = std::move(parsed);
            else
                problem = QStringLiteral("does not hold a JSON object");
        } catch (const FormatError& e) {
            problem = e.message();
        }
    }
    if (problem.isEmpty())
        return;
    // Building this text also performs the move. _values stays the empty object.
    _damage = QStringLiteral("preferences file ") + _filePath + QStringLiteral(" is damaged (") + problem +
              QStringLiteral("); ") + moveAside(_filePath) + QStringLiteral("; starting from defaults");
    qWarning().noquote() << *_damage;
}

const Json* PreferenceStore::value(const QString& key) const {
    ensureLoaded();
    // The pointer leads into _values, so getters copy the result out before they release the
    // mutex.
    return json::find(_values, json::toStd(key));
}

std::optional<bool> PreferenceStore::getBool(const QString& key) const {
    std::lock_guard lock(_mutex);
    const Json* v = value(key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> PreferenceStore::getInt(const QString& key) const {
    std::lock_guard lock(_mutex);
    const Json* v = value(key);
    // A number stored as 3.0 is a float in JSON terms and counts as absent; 3 is accepted.
    if (!v || !v->is_number_integer())
        return std::nullopt;
    return v->get<std::int64_t>();
}

std::optional<QString> PreferenceStore::getString(const QString& key) const {
    std::lock_guard lock(_mutex);
    const Json* v = value(key);
    if (!v || !v->is_string())
        return std::nullopt;
    return json::toQString(v->get_ref<const std::string&>());
}

std::optional<QStringList> PreferenceStore::getStringList(const QString& key) const {
    std::lock_guard lock(_mutex);
    const Json* v = value(key);
    if (!v || !v->is_array())
        return std::nullopt;
    QStringList out;
    out.reserve(qsizetype(v->size()));
    for (const Json& item : *v) {
        // One item of another type voids the whole list: ["a", 1] gives nothing, while [] gives an
        // empty list.
        if (!item.is_string())
            return std::nullopt;
        out << json::toQString(item.get_ref<const std::string&>());
    }
    return out;
}

bool PreferenceStore::contains(const QString& key) const {
    std::lock_guard lock(_mutex);
    ensureLoaded();
    // True for a value of any type, so a typed getter may still return nothing for the same key.
    return _values.contains(json::toStd(key));
}

QStringList PreferenceStore::keys() const {
    std::lock_guard lock(_mutex);
    ensureLoaded();
    QStringList out;
    for (auto it = _values.begin(); it != _values.end(); ++it)
        out << json::toQString(it.key());
    return out;
}

void PreferenceStore::store(const QString& key, std::optional<Json> newValue) {
    std::lock_guard lock(_mutex);
    ensureLoaded();
    const std::string name = json::toStd(key);
    // Changes go to a copy, so a failed write leaves _values as it was.
    Json next = _values;
    // Removing a key that is not stored returns before the write and leaves the file untouched.
    if (newValue)
        next[name] = std::move(*newValue);
    else if (!next.contains(name))
        return;
    else
        next.erase(name);
    QString error;
    if (!writePrivateFile(_filePath, json::dump(next), &error))
        throw PreferenceStoreError(QStringLiteral("cannot write preferences file ") + _filePath +
                                   QStringLiteral(": ") + error);
    _values = std::move(next);
}

void PreferenceStore::setBool(const QString& key, bool value) {
    store(key, Json(value));
}
void PreferenceStore::setInt(const QString& key, std::int64_t value) {
    store(key, Json(value));
}
void PreferenceStore::setString(const QString& key, const QString& value) {
    store(key, Json(json::toStd(value)));
}

void PreferenceStore::setStringList(const QString& key, const QStringList& value) {
    Json list = Json::array();
    for (const QString& item : value)
        list.push_back(json::toStd(item));
    store(key, std::move(list));
}

void PreferenceStore::remove(const QString& key) {
    store(key, std::nullopt);
}

std::optional<QString> PreferenceStore::takeDamageReport() {
    std::lock_guard lock(_mutex);
    ensureLoaded();
    // The exchange empties _damage, so a second call returns nothing until another load fails.
    return std::exchange(_damage, std::nullopt);
}

} // namespace tavrin
