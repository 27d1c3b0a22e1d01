/*
 * Downloads lists of strings, filters them and stores them as JSON text, which the cached reader
 * later turns back into strings. One static spec per list carries the path, member name, storage
 * key and pattern, so a single refresh and a single reader serve them. Refresh hands nothing back:
 * a new list shows only at the next cached read.
 */
#include "runtime/route_lists.h"

#include "base/async.h"
#include "base/json.h"
#include "services/api_client.h"

#include <QSet>

namespace tavrin {
namespace {

// Needs lower-case letters and at least one dot: example.com matches, while localhost, -a.com and
// Example.com do not. Domain entries are therefore lower-cased before the match.
const QRegularExpression& domainPattern() {
    static const QRegularExpression _domRe(
        QStringLiteral("^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$"));
    return _domRe;
}

const QRegularExpression& packagePattern() {
    static const QRegularExpression _pkgRe(QStringLiteral("^[a-zA-Z][a-zA-Z0-9_]*(\\.[a-zA-Z0-9_]+)+$"));
    return _pkgRe;
}

QString originOr(QString origin) {
    return origin.isEmpty() ? ApiClient::defaultOrigin() : origin;
}

} // namespace

// The spec, store and scheduler are references used again after the request is awaited, so they
// must outlive the task. The specs meet this by being function-local statics, which matters for
// the detached refreshes at start.
QCoro::Task<void> RouteLists::refresh(const RouteListSpec& spec, PreferenceStore& store, Scheduler& scheduler,
                                      QString origin) {
    try {
        // A client without a session: the lists are public, and no session header goes with them.
        ApiClient client(originOr(std::move(origin)), scheduler, kFetchLimit);
        const Json body = co_await client.get(*spec.path);
        const auto member = body.find(spec.jsonKey);
        if (member == body.end() || member->is_null()) {
            store.setString(QString::fromLatin1(spec.preferenceKey), QStringLiteral("[]"));
            co_return;
        }
        if (!member->is_array())
            co_return;
        Json kept = Json::array();
        QSet<QString> seen;
        // With lowerCase set and the domain pattern, the entries "Example.com", " example.com ", 5
        // and "localhost" are kept as just "example.com": the second is a duplicate once trimmed,
        // the third is no string and the last has no dot. If nothing passes, an empty array is
        // stored.
        for (const Json& entry : *member) {
            if (!entry.is_string())
                continue;
            QString value = json::toQString(entry.get_ref<const std::string&>()).trimmed();
            if (spec.lowerCase)
                value = value.toLower();
            if (!spec.pattern().match(value).hasMatch() || seen.contains(value))
                continue;
            seen.insert(value);
            kept.push_back(json::toStd(value));
        }
        // The store is written once, after the whole list has been filtered, so a failure before
        // this point cannot leave half a list.
        store.setString(QString::fromLatin1(spec.preferenceKey), QString::fromUtf8(json::dump(kept)));
    } catch (...) {
        // A failed answer, a time-out, a malformed body or a failed write: the stored list stays.
    }
}

QStringList RouteLists::cached(const RouteListSpec& spec, PreferenceStore& store) {
    QStringList out;
    try {
        const std::optional<QString> stored = store.getString(QString::fromLatin1(spec.preferenceKey));
        if (!stored)
            return out;
        const Json list = json::parse(stored->toUtf8());
        if (!list.is_array())
            return out;
        for (const Json& entry : list) {
            if (entry.is_string())
                out << json::toQString(entry.get_ref<const std::string&>());
        }
    } catch (const std::exception&) {
        // Entries gathered before the failure are dropped, so the result is not a partial list.
        out.clear();
    }
    return out;
}

void RouteLists::refreshAllAtStart() {
    startDetached(RuAppsService::refresh(), QStringLiteral("ru_apps_refresh"));
    startDetached(BlockedExtraService::refresh(), QStringLiteral("blocked_extra_refresh"));
    startDetached(RuDirectService::refresh(), QStringLiteral("ru_direct_refresh"));
}

const RouteListSpec& RuDirectService::spec() {
    static const RouteListSpec s{&ApiEndpoints::ruDirect, "domains", kPreferenceKey, true, &domainPattern};
    return s;
}

const RouteListSpec& BlockedExtraService::spec() {
    static const RouteListSpec s{&ApiEndpoints::blockedExtra, "domains", kPreferenceKey, true,
                                 &domainPattern};
    return s;
}

const RouteListSpec& RuAppsService::spec() {
    // Lower-casing is off because package names may contain capitals, which their pattern accepts.
    static const RouteListSpec s{&ApiEndpoints::ruApps, "packages", kPreferenceKey, false, &packagePattern};
    return s;
}

bool AdBlockService::isEnabled(PreferenceStore& store) {
    // A switch that was never set reads as off.
    return store.getBool(QString::fromLatin1(kPreferenceKey)).value_or(false);
}
void AdBlockService::setEnabled(bool enabled, PreferenceStore& store) {
    store.setBool(QString::fromLatin1(kPreferenceKey), enabled);
}

} // namespace tavrin
