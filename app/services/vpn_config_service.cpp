/*
 * Obtains a user's VPN profile, limits it to what a signed manifest allows and falls back to
 * stored profiles when that fails. refreshProfile drives the work: it fetches the configuration,
 * parses it with profileFromApiResponse and merges it with the live manifest, and on failure turns
 * to the cache and then to the bootstrap manifest. A refreshed profile is returned but not stored;
 * promoteProfileAfterHealthCheck stores it and shifts the former one to the previous slot. Cache
 * entries are keyed by telegram id and written under data protection, and each stage leaves a
 * trace line.
 */
#include "services/vpn_config_service.h"

#include "base/assets.h"
#include "base/completion.h"
#include "base/errors.h"
#include "base/http_clients.h"
#include "base/log_masking.h"
#include "base/uri.h"
#include "config/build_config.h"
#include "models/endpoint_reading.h"
#include "platform/data_protection.h"
#include "services/api_client.h"
#include "services/diagnostic_log.h"
#include "services/manifest_merge_policy.h"
#include "services/preference_store.h"

#include <QDebug>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

namespace tavrin {

namespace {

// A manifest request that got no answer; kind names the failure in the console line.
class HttpGetError : public std::runtime_error {
public:
    HttpGetError(QString kind, const QString& message)
        : std::runtime_error(message.toStdString()), kind(std::move(kind)) {}
    QString kind;
};

void trace(const QString& text) {
    qDebug().noquote() << QStringLiteral("TAVRIN_AUTH ") + text;
}

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Rethrowing is the way to look inside an exception_ptr. The first matching handler wins, so the
// specific types must stay above std::exception, which would otherwise swallow those derived from
// it.
QString typeName(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const FormatError&) {
        return QStringLiteral("FormatException");
    } catch (const UnsupportedTransportException&) {
        return QStringLiteral("UnsupportedTransportException");
    } catch (const ApiException&) {
        return QStringLiteral("ApiException");
    } catch (const ManifestVerificationException&) {
        return QStringLiteral("ManifestVerificationException");
    } catch (const HttpGetError& e) {
        // Timeouts, handshake failures and socket failures share one C++ type, so the name comes
        // from the object.
        return e.kind;
    } catch (const PreferenceStoreError&) {
        return QStringLiteral("PreferenceStoreError");
    } catch (const DataProtectionError&) {
        return QStringLiteral("DataProtectionError");
    } catch (const std::exception&) {
        return QStringLiteral("Exception");
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

// Spaces become underscores so that a message stays one word in the key=value line. An
// ApiException gives its code, or for example "api_503" when it has none; other types give "-" and
// their message stays out of the line.
QString detailText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const FormatError& e) {
        return QString(e.message()).replace(QLatin1Char(' '), QLatin1Char('_'));
    } catch (const ApiException& e) {
        return e.code() ? *e.code() : QStringLiteral("api_") + QString::number(e.statusCode());
    } catch (...) {
        return QStringLiteral("-");
    }
}

QString orDash(const std::optional<QString>& value) {
    return value && !value->isEmpty() ? *value : QStringLiteral("-");
}

// Strings are printed without JSON quotes and anything else as its JSON text, so the string "443"
// and the number 443 look the same in a line.
QString valueText(const Json* value) {
    if (!value)
        return QStringLiteral("-");
    if (value->is_string())
        return json::toQString(value->get_ref<const std::string&>());
    return json::toQString(value->dump());
}

const Json* firstPresent(const Json& map, std::initializer_list<std::string_view> keys) {
    return json::firstNonNull(map, keys);
}

QString shapeLine(const Json& answer) {
    const Json* profiles = json::find(answer, "profiles");
    if (!profiles || !profiles->is_array())
        return QStringLiteral("state=vpn_config_shape profiles=absent");
    const auto selected = json::firstString(answer, {"selected_profile_id", "selectedProfileId"});
    QStringList items;
    for (const Json& p : *profiles) {
        if (!p.is_object())
            continue;
        const Json* transport = json::find(p, "transport");
        // A transport given as plain text instead of an object has no type to read here and shows
        // as "-".
        const Json* transportType =
            transport && transport->is_object() ? firstPresent(*transport, {"type", "network"}) : nullptr;
        items << QStringLiteral("id=%1 protocol=%2 transport=%3 port=%4")
                     .arg(valueText(firstPresent(p, {"profile_id", "profileId", "id"})),
                          valueText(firstPresent(p, {"protocol", "type"})), valueText(transportType),
                          valueText(json::find(p, "port")));
    }
    return QStringLiteral("state=vpn_config_shape selected=") + selected.value_or(QStringLiteral("null")) +
           QStringLiteral(" profiles=[") + items.join(QLatin1Char(';')) + QLatin1Char(']');
}

bool hasAnyLink(const Json& entry) {
    return !endpoint_reading::normalizedConfigLink(entry).isEmpty();
}

QString selectedEndpointsLine(const Json& answer) {
    const Json active = VpnProfile::debugActiveProfileJson(answer);
    const Json* endpoints = json::find(active, "endpoints");
    if (!endpoints || !endpoints->is_array())
        return QStringLiteral("state=vpn_config_api_helsinki endpoints=absent");
    const QString server1 = VpnEndpoint::server1Address();
    QStringList items;
    for (const Json& e : *endpoints) {
        if (!e.is_object())
            continue;
        const auto host = json::firstString(e, {"host", "server", "server_ip", "serverIp"});
        const Json* place = firstPresent(e, {"city", "location", "country"});
        // Only the first of city, location and country that is present is compared, so an entry
        // whose city is "Berlin" does not match through its country.
        const bool helsinki =
            place && place->is_string() && valueText(place).toLower() == QLatin1String("helsinki");
        // An entry is kept for its address or for its place. A missing host does not equal the
        // server's address, so such an entry needs the place to match.
        if (host != server1 && !helsinki)
            continue;
        const Json* transport = json::find(e, "transport");
        const bool hasTransport = transport && transport->is_object();
        const Json* sni = firstPresent(e, {"sni", "server_name", "serverName", "peer"});
        // The endpoint's own name fields win. Inside the transport object "host" is accepted as
        // well, after the other names.
        if (!sni && hasTransport)
            sni = firstPresent(*transport, {"sni", "server_name", "serverName", "peer", "host"});
        // Only the presence of these fields is reported, here and for the link, so the line shows
        // that a credential exists without showing its value.
        auto obfsIn = [](const Json& map) {
            return json::has(map, "obfs") || json::has(map, "obfs-password") ||
                   json::has(map, "obfs_password") || json::has(map, "obfsPassword");
        };
        items << QStringLiteral(
                     "host=%1 protocol=%2 transport=%3 port=%4 sni=%5 obfs_present=%6 credential=%7")
                     .arg(orDash(host), valueText(firstPresent(e, {"protocol", "type"})),
                          valueText(hasTransport ? firstPresent(*transport, {"type", "network"}) : nullptr),
                          valueText(json::find(e, "port")), valueText(sni),
                          boolText(obfsIn(e) || (hasTransport && obfsIn(*transport))),
                          boolText(hasAnyLink(e)));
    }
    // The count covers the whole endpoint list, while the brackets hold just the entries that
    // passed the filter, so the two can differ.
    return QStringLiteral("state=vpn_config_api_helsinki endpoints=%1 [").arg(endpoints->size()) +
           items.join(QLatin1Char(';')) + QLatin1Char(']');
}

QString endpointSummary(const QString& label, const VpnProfile& profile) {
    QStringList items;
    for (const VpnEndpoint& e : profile.enabledEndpoints()) {
        // Keeps hysteria2 endpoints on whatever server, and other protocols only on the two known
        // addresses.
        if (e.protocol() != QLatin1String("hysteria2") && e.serverIp() != VpnEndpoint::server1Address() &&
            e.serverIp() != VpnEndpoint::server2Address())
            continue;
        const auto uri = ShareUri::parse(e.configLink().trimmed());
        std::optional<QString> sni;
        bool obfs = false;
        // A link that cannot be parsed still gets its entry, with sni shown as "-" and
        // obfs_present as false.
        if (uri) {
            for (const char* name : {"sni", "serverName", "server_name", "peer"}) {
                if (!sni)
                    sni = uri->parameter(QString::fromLatin1(name));
            }
            // A password parameter that is present but empty counts as absent here, unlike in
            // selectedEndpointsLine, where the field's presence is enough.
            for (const char* name : {"obfs-password", "obfs_password", "obfsPassword"})
                obfs = obfs || !uri->parameter(QString::fromLatin1(name)).value_or(QString()).isEmpty();
        }
        const auto port = manifest_merge::endpointPort(e);
        items << QStringLiteral("id=%1 protocol=%2 host=%3 port=%4 transport=%5 sni=%6 obfs_present=%7")
                     .arg(e.id(), e.protocol(), e.serverIp(),
                          port ? QString::number(*port) : QStringLiteral("-"),
                          manifest_merge::transportKeyForLink(e.configLink()), orDash(sni), boolText(obfs));
    }
    return QStringLiteral("state=") + label + QStringLiteral(" endpoints=[") + items.join(QLatin1Char(';')) +
           QLatin1Char(']');
}

int usableCount(const VpnProfile& profile) {
    return int(profile.enabledEndpoints().size());
}

// The counts of a read answer and why each skipped entry was refused, as a bracketed list like the
// endpoint summaries (words joined by "_" would read as an opaque run to the log's masking). A reason may
// quote the answer (an unknown protocol text), so it is masked as the diagnostic log masks links.
QString parsedLine(const VpnProfile& profile) {
    QString line = QStringLiteral("state=vpn_config_user_profile_parsed endpoints=%1 skipped=%2")
                       .arg(usableCount(profile))
                       .arg(profile.skippedEndpointCount());
    QStringList reasons;
    for (const QString& reason : profile.skippedEndpointReasons())
        reasons << masking::scrub(reason);
    if (!reasons.isEmpty())
        line += QStringLiteral(" reasons=[") + reasons.join(QLatin1Char(';')) + QLatin1Char(']');
    return line;
}

// Why a manifest was refused, for the console and the diagnostic log; the user is never shown it.
void logRejection(const char* which, const ManifestVerificationException& e) {
    const QString text = QStringLiteral("state=manifest_verify_rejected manifest=%1 reason=%2 detail=%3")
                             .arg(QLatin1String(which), manifestRejectReasonName(e.reason()),
                                  QString(e.message()).replace(QLatin1Char(' '), QLatin1Char('_')));
    trace(text);
    DiagnosticLog::log(QStringLiteral("cfg"), text);
}

// Makes one GET and lets the reply race a timer of kManifestLimit. A reply that carries an HTTP
// error status is returned as an answer; a timeout or a connection failure is thrown as
// HttpGetError once the request has been cleaned up. The url is taken by value because the
// coroutine may outlive the caller's string.
QCoro::Task<VpnConfigService::HttpAnswer> plainGet(QString url, Scheduler* scheduler) {
    enum class Ending { answered, timedOut };
    std::unique_ptr<QNetworkAccessManager> client = newHttpClient();
    QNetworkRequest request{QUrl(url)};
    // Zero turns off Qt's own transfer timeout, which leaves the scheduler's timer as the one
    // limit set here.
    request.setTransferTimeout(0);
    // A redirect is followed only within the same scheme, host and port.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply = client->get(request);
    Completion<Ending> ending;
    QObject::connect(reply, &QNetworkReply::finished, reply, [ending] { ending.complete(Ending::answered); });
    const Scheduler::TimerId timer = scheduler->singleShot(VpnConfigService::kManifestLimit,
                                                           [ending] { ending.complete(Ending::timedOut); });
    auto wait = ending.wait();
    const Ending how = co_await wait;
    scheduler->cancel(timer);
    // abort() below emits finished again; with the connections gone, that signal can no longer
    // reach ending.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    VpnConfigService::HttpAnswer answer;
    // Status and error are read before abort(), which would replace the error with a cancellation.
    // Without an HTTP status the value is 0, which fetchManifestBody rejects.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    if (how == Ending::answered)
        answer.body = reply->readAll();
    else
        reply->abort();
    // The reply is a child of the manager and goes with it. Deleting later keeps both alive until
    // control is back in the event loop, since this code may be running inside a signal of the
    // reply.
    client.release()->deleteLater();
    if (how == Ending::timedOut)
        throw HttpGetError(QStringLiteral("TimeoutException"), QStringLiteral("manifest request timed out"));
    // Qt numbers connection and proxy errors below 200 and HTTP content errors from 201 up. A 404
    // is error 203, so it is returned with its status for the caller to judge, while a refused
    // connection is error 1 and is thrown as a SocketException.
    if (error != QNetworkReply::NoError && int(error) < 200)
        throw HttpGetError(error >= QNetworkReply::SslHandshakeFailedError &&
                                   error <= QNetworkReply::UnknownNetworkError
                               ? QStringLiteral("HandshakeException")
                               : QStringLiteral("SocketException"),
                           errorText);
    co_return answer;
}

} // namespace

VpnConfigService::VpnConfigService(ApiClient& api)
    : VpnConfigService(api, defaultManifestUrl(), Dependencies()) {}

VpnConfigService::VpnConfigService(ApiClient& api, QString manifestUrl, Dependencies deps)
    : _api(&api), _manifestUrl(std::move(manifestUrl)), _deps(std::move(deps)) {
    // Clock and scheduler must be filled in before the functions below, because the default
    // httpGet and makeVerifier copy those pointers when they are created. The defaults capture
    // such pointers and not this, so they do not depend on the service's own address.
    if (!_deps.store)
        _deps.store = &PreferenceStore::instance();
    if (!_deps.clock)
        _deps.clock = &systemClock();
    if (!_deps.scheduler)
        _deps.scheduler = &systemScheduler();
    if (!_deps.fetchConfig) {
        _deps.fetchConfig = [api = _api](QString telegramId) {
            return api->get(ApiEndpoints::config(telegramId));
        };
    }
    if (!_deps.httpGet)
        _deps.httpGet = [scheduler = _deps.scheduler](QString url) {
            return plainGet(std::move(url), scheduler);
        };
    if (!_deps.makeVerifier)
        _deps.makeVerifier = [clock = _deps.clock] { return ManifestVerifier::fromAssets(*clock); };
    if (!_deps.bootstrapManifest)
        _deps.bootstrapManifest = [] { return readAsset(QString::fromLatin1(kBootstrapAsset)); };
}

QString VpnConfigService::defaultManifestUrl() {
    // The length is passed explicitly, so the conversion does not rely on a terminating null.
    return QString::fromUtf8(config::kManifestUrl.data(), qsizetype(config::kManifestUrl.size()));
}

QString VpnConfigService::currentKey(const QString& telegramId) {
    return QStringLiteral("vpn_profile_current_valid_") + telegramId;
}
QString VpnConfigService::previousKey(const QString& telegramId) {
    return QStringLiteral("vpn_profile_previous_valid_") + telegramId;
}
QString VpnConfigService::legacyKey(const QString& telegramId) {
    return QStringLiteral("vpn_profile_cache_") + telegramId;
}

VpnProfile VpnConfigService::mergeProfileWithManifestPolicy(const VpnProfile& profile,
                                                            const SignedNodeManifest& manifest) {
    return manifest_merge::merge(profile, manifest);
}

// Turns a configuration into a profile, for fresh answers and cached ones alike, and throws when
// it cannot be used. It needs at least one link, at the top level or in an entry of "endpoints" or
// "profiles", and then at least one endpoint that is enabled after parsing.
VpnProfile VpnConfigService::profileFromApiResponse(const Json& map) {
    bool credential =
        json::firstString(map, {"vless_link", "hysteria2_link", "hy2_link", "hysteria_link", "trojan_link"})
            .has_value();
    for (const char* listKey : {"endpoints", "profiles"}) {
        const Json* list = json::find(map, listKey);
        if (!list || !list->is_array())
            continue;
        // One entry with a link is enough; entries without one do not make the answer invalid, and
        // those that are not objects are passed over.
        for (const Json& entry : *list)
            credential = credential || (entry.is_object() && hasAnyLink(entry));
    }
    if (!credential)
        throw std::runtime_error("Invalid VPN profile");
    VpnProfile profile = VpnProfile::fromJson(map);
    if (profile.enabledEndpoints().isEmpty())
        throw std::runtime_error("Invalid VPN profile: no enabled endpoints");
    return profile;
}

// Yields none without a telegram id or for a blank entry. An entry that cannot be decoded, parsed
// or used is removed, so it is not tried again. The read itself stands outside the try block, so
// an error thrown by the store there reaches the caller and removes nothing.
std::optional<VpnProfile> VpnConfigService::profileFromCache(const QString& key) {
    if (!_telegramId)
        return std::nullopt;
    const auto stored = _deps.store->getString(key);
    if (!stored || stored->trimmed().isEmpty())
        return std::nullopt;
    try {
        const StoredSecret secret = readProtectedText(*stored);
        const Json map = json::parse(secret.text.toUtf8());
        if (!map.is_object())
            throw FormatError(QStringLiteral("cached profile is not an object"));
        VpnProfile profile = profileFromApiResponse(map);
        if (!secret.wasProtected) {
            // Left in plain text by an older version: the user's credentials go under protection now.
            try {
                _deps.store->setString(key, protectText(secret.text));
            } catch (const std::exception&) {
                trace(QStringLiteral("state=vpn_config_cache_protect_failed type=") +
                      typeName(std::current_exception()));
            }
        }
        return profile;
    } catch (...) {
        try {
            // Removal is best effort; if it fails, the caller still gets none and the entry is met
            // again on the next read.
            _deps.store->remove(key);
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
}

QCoro::Task<std::optional<VpnProfile>> VpnConfigService::getCurrentValidProfile() {
    co_return _telegramId ? profileFromCache(currentKey(*_telegramId)) : std::nullopt;
}

QCoro::Task<std::optional<VpnProfile>> VpnConfigService::getPreviousValidProfile() {
    co_return _telegramId ? profileFromCache(previousKey(*_telegramId)) : std::nullopt;
}

QCoro::Task<std::optional<VpnProfile>> VpnConfigService::getLegacyCachedProfile() {
    co_return _telegramId ? profileFromCache(legacyKey(*_telegramId)) : std::nullopt;
}

QCoro::Task<std::optional<VpnProfile>> VpnConfigService::getCachedProfile() {
    // The slots are tried from newest to oldest, and a slot whose content is unusable is emptied
    // on the way by profileFromCache.
    if (auto current = co_await getCurrentValidProfile())
        co_return current;
    if (auto previous = co_await getPreviousValidProfile())
        co_return previous;
    co_return co_await getLegacyCachedProfile();
}

// Meant to be called once the profile has proved to work. With A as current and B as previous,
// promoting C leaves C as current and A as previous, and B is gone. Without a telegram id nothing
// is stored.
QCoro::Task<void> VpnConfigService::promoteProfileAfterHealthCheck(VpnProfile profile) {
    if (!_telegramId)
        co_return;
    const QString id = *_telegramId;
    const auto current = _deps.store->getString(currentKey(id));
    if (current && !current->trimmed().isEmpty()) {
        // The value moves as it is, except that a plain one from an older version is protected first.
        const StoredSecret secret = readProtectedText(*current);
        // The previous slot is written before the current one. If the second write fails, the old
        // profile still stands in both slots; in the reverse order it would already be
        // overwritten.
        _deps.store->setString(previousKey(id), secret.wasProtected ? *current : protectText(secret.text));
    }
    _deps.store->setString(currentKey(id), protectText(QString::fromUtf8(json::dump(profile.toJson()))));
}

// Creates the verifier on first use and keeps it. A failure leaves the member empty, so the next
// call tries again. The pointer refers to that member and must not be kept beyond the service's
// life.
ManifestVerifier* VpnConfigService::resolveManifestVerifier() {
    if (!_verifier) {
        try {
            _verifier.emplace(_deps.makeVerifier());
        } catch (const std::exception&) {
            trace(QStringLiteral("state=manifest_verifier_error type=") + typeName(std::current_exception()));
        }
    }
    return _verifier ? &*_verifier : nullptr;
}

// Reduces the ways a fetch can fail to none: an exception is traced by its type, and a status
// outside 200 to 299 is dropped, so 304 or 404 yields no body. An empty body with status 200 is
// passed on for the caller to test.
QCoro::Task<std::optional<QByteArray>> VpnConfigService::fetchManifestBody() {
    std::optional<HttpAnswer> answer;
    std::exception_ptr failure;
    try {
        answer = co_await _deps.httpGet(_manifestUrl);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        trace(QStringLiteral("state=manifest_http_error type=") + typeName(failure));
        co_return std::nullopt;
    }
    trace(QStringLiteral("state=manifest_http_status status=") + QString::number(answer->status));
    if (answer->status < 200 || answer->status > 299)
        co_return std::nullopt;
    co_return answer->body;
}

// A missing verifier, an empty body and a rejected signature each leave manifest unset, and the
// single throw below reports them together. The profile is never returned unmerged, so an endpoint
// cannot get past the manifest because the manifest failed to load.
QCoro::Task<VpnProfile> VpnConfigService::mergeWithSignedManifestPolicy(VpnProfile profile) {
    std::optional<SignedNodeManifest> manifest;
    ManifestVerifier* verifier = resolveManifestVerifier();
    if (!verifier) {
        trace(QStringLiteral("state=manifest_verifier_unavailable"));
    } else {
        trace(QStringLiteral("state=manifest_fetch_start"));
        const std::optional<QByteArray> body = co_await fetchManifestBody();
        if (!body || body->trimmed().isEmpty()) {
            trace(QStringLiteral("state=manifest_fetch_empty"));
        } else {
            try {
                manifest.emplace(verifier->verifyString(*body, true).manifest);
                trace(QStringLiteral("state=manifest_verify_success"));
            } catch (const ManifestVerificationException& e) {
                logRejection("live", e);
            } catch (const std::exception&) {
                trace(QStringLiteral("state=manifest_verify_error type=") +
                      typeName(std::current_exception()));
            }
        }
    }
    if (!manifest)
        throw std::runtime_error("Signed manifest unavailable or rejected");
    VpnProfile merged = manifest_merge::merge(profile, *manifest);
    // The manifest was accepted but none of the user's endpoints survived the merge. Throwing lets
    // refreshProfile turn to its fallbacks instead of returning a profile that cannot connect.
    if (merged.enabledEndpoints().isEmpty())
        throw std::runtime_error("Invalid VPN profile: no manifest credential matches");
    co_return merged;
}

// The counterpart for the manifest that comes with the application. It yields none where the live
// version throws, so that refreshProfile can go on to report the failure that led here.
std::optional<VpnProfile> VpnConfigService::mergeWithBootstrapManifest(const VpnProfile& profile) {
    ManifestVerifier* verifier = resolveManifestVerifier();
    if (!verifier)
        return std::nullopt;
    try {
        const QByteArray text = _deps.bootstrapManifest();
        if (text.trimmed().isEmpty())
            return std::nullopt;
        // The flag is false for the bootstrap manifest and true for the live one, so the verifier
        // can tell the two uses apart.
        const VerifiedManifest verified = verifier->verifyString(text, false);
        VpnProfile merged = manifest_merge::merge(profile, verified.manifest);
        if (merged.enabledEndpoints().isEmpty())
            return std::nullopt;
        return merged;
    } catch (const ManifestVerificationException& e) {
        logRejection("bootstrap", e);
    } catch (const std::exception&) {
        trace(QStringLiteral("state=vpn_config_bootstrap_error type=") + typeName(std::current_exception()));
    }
    return std::nullopt;
}

// Without force, a usable current profile is returned at once and the network is not touched.
// Otherwise a failure after the fetch tries the cache and then the bootstrap manifest, and a
// failure of the fetch tries the cache alone. If nothing helps, the caller receives the exception
// that started it.
QCoro::Task<VpnConfigRefreshResult> VpnConfigService::refreshProfile(bool force) {
    trace(QStringLiteral("state=vpn_config_refresh_start force=") + boolText(force));
    if (!_telegramId) {
        trace(QStringLiteral("state=vpn_config_error type=no_telegram_id"));
        throw std::runtime_error("No telegram ID");
    }
    const QString id = *_telegramId;
    const std::optional<VpnProfile> current = co_await getCurrentValidProfile();
    if (!force && current) {
        trace(QStringLiteral("state=vpn_config_current_valid_cache"));
        // The flags are positional, so reordering the struct's fields would silently change every
        // return here. A fresh profile sets the first flag and puts changed in the second, a
        // cached one sets the third, the fallback after a rejected answer adds the fourth, and the
        // bootstrap result sets only the fifth.
        co_return VpnConfigRefreshResult{*current, false, false, true, false, false};
    }

    // C++ forbids co_await inside a catch handler, so the exception is stored there and the
    // awaiting fallbacks run after the handler. innerFailure below works the same way.
    std::exception_ptr outerFailure;
    try {
        trace(QStringLiteral("state=vpn_config_api_get_start"));
        const Json answer = co_await _deps.fetchConfig(id);
        // Only the field names are traced, not their values, and sorting them makes the lines of
        // two runs easy to compare.
        QStringList keys;
        if (answer.is_object()) {
            for (auto it = answer.begin(); it != answer.end(); ++it)
                keys << json::toQString(it.key());
        }
        std::sort(keys.begin(), keys.end());
        trace(QStringLiteral("state=vpn_config_api_get_success keys=") +
              (keys.isEmpty() ? QStringLiteral("-") : keys.join(QLatin1Char(','))));
        trace(shapeLine(answer));
        trace(selectedEndpointsLine(answer));

        // Declared outside the inner try so that, after a failure, parsed still tells whether the
        // answer itself was good and only the manifest step went wrong.
        std::optional<VpnProfile> parsed;
        std::optional<VpnProfile> merged;
        std::exception_ptr innerFailure;
        try {
            parsed.emplace(profileFromApiResponse(answer));
            const QString parsedText = parsedLine(*parsed);
            trace(parsedText);
            // The diagnostic log too, so that a report says why an endpoint never appeared.
            if (parsed->skippedEndpointCount() > 0)
                DiagnosticLog::log(QStringLiteral("cfg"), parsedText);
            trace(endpointSummary(QStringLiteral("vpn_config_user_endpoint"), *parsed));
            merged.emplace(co_await mergeWithSignedManifestPolicy(*parsed));
            trace(QStringLiteral("state=vpn_config_manifest_merge_success endpoints=%1")
                      .arg(usableCount(*merged)));
            trace(endpointSummary(QStringLiteral("vpn_config_merged_endpoint"), *merged));
        } catch (...) {
            innerFailure = std::current_exception();
        }

        if (innerFailure) {
            trace(QStringLiteral("state=vpn_config_fresh_profile_rejected type=%1 detail=%2")
                      .arg(typeName(innerFailure), detailText(innerFailure)));
            // A stored profile comes before the bootstrap merge, so the bundled manifest is used
            // only when none of the three cache slots holds a usable profile.
            if (auto cached = co_await getCachedProfile()) {
                trace(QStringLiteral("state=vpn_config_cached_fallback"));
                co_return VpnConfigRefreshResult{*cached, false, false, true, true, false};
            }
            // When the answer could not be parsed there is nothing to merge, and the bootstrap
            // manifest cannot help because the credentials come from the profile.
            if (parsed) {
                trace(QStringLiteral("state=vpn_config_bootstrap_merge_start"));
                if (auto bootstrap = mergeWithBootstrapManifest(*parsed)) {
                    trace(QStringLiteral("state=vpn_config_bootstrap_fallback endpoints=%1")
                              .arg(usableCount(*bootstrap)));
                    co_return VpnConfigRefreshResult{*bootstrap, false, false, false, false, true};
                }
            }
            trace(QStringLiteral("state=vpn_config_no_fallback_rethrow"));
            // This is caught by the outer handler below, so the same failure is traced a second
            // time and the cache is asked once more before the exception reaches the caller.
            std::rethrow_exception(innerFailure);
        }

        // The comparison is with the stored current profile, or counts as changed when there is
        // none. Nothing is stored here, so forced refreshes keep reporting a change until the new
        // profile is promoted.
        const bool changed = !current || current->signature() != merged->signature();
        trace(QStringLiteral("state=vpn_config_refresh_success changed=") + boolText(changed));
        co_return VpnConfigRefreshResult{*merged, true, changed, false, false, false};
    } catch (...) {
        outerFailure = std::current_exception();
    }

    trace(QStringLiteral("state=vpn_config_outer_error type=%1 detail=%2")
              .arg(typeName(outerFailure), detailText(outerFailure)));
    // Reached with a failed fetch or the rethrown inner failure. The bootstrap manifest is not
    // tried at this point, since after a failed fetch there is no parsed answer and after an inner
    // failure it has already had its turn.
    if (auto cached = co_await getCachedProfile()) {
        trace(QStringLiteral("state=vpn_config_outer_cached_fallback"));
        co_return VpnConfigRefreshResult{*cached, false, false, true, false, false};
    }
    trace(QStringLiteral("state=vpn_config_outer_rethrow"));
    std::rethrow_exception(outerFailure);
}

} // namespace tavrin
