/*
 * Sends JSON requests to the API and turns each outcome into a JSON object or an ApiException. A
 * request ends by the first of three events: the reply finishes, the time limit passes, or the
 * abort signal of the current scope completes. The scope is a per-thread pointer, read when a
 * request starts and made current again while its caller resumes. Finished exchanges go through
 * one response handler, which derives an error code and a message from the several envelope shapes
 * it accepts.
 */
#include "services/api_client.h"

#include "base/completion.h"
#include "base/errors.h"
#include "base/http_clients.h"
#include "config/build_config.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>
#include <QtDebug>

namespace tavrin {

namespace api_version {
QString appVersion() {
    // The length is passed explicitly, so the conversion does not depend on a terminating zero.
    return QString::fromUtf8(config::kAppVersion.data(), qsizetype(config::kAppVersion.size()));
}
std::int64_t appBuild() {
    return config::kAppBuild;
}
} // namespace api_version

// ---- ApiException

ApiException::ApiException(int statusCode, QString message, std::optional<QString> code,
                           std::optional<Json> detail)
    : std::runtime_error(QStringLiteral("ApiException(%1, %2): %3")
                             .arg(statusCode)
                             .arg(code.value_or(QStringLiteral("null")), message)
                             .toStdString()),
      _statusCode(statusCode), _message(std::move(message)), _code(std::move(code)),
      _detail(std::move(detail)) {}

// The text was composed once in the constructor, with the word null standing in for an absent
// code.
QString ApiException::toString() const {
    return QString::fromStdString(what());
}

// ---- Abort signal and context

void AbortSignal::complete(const ApiException& exception) {
    // The first completion wins; a later one changes neither the stored exception nor calls
    // anyone.
    if (_exception)
        return;
    // Stored before the listeners run, because a request woken by its listener reads the exception
    // back from this signal.
    _exception = exception;
    // A listener may unsubscribe (or subscribe) while it runs: call a copy.
    const auto listeners = _listeners;
    // Listeners run in order of subscription, as ids grow. One removed during this round is still
    // called from the copy, so a listener must tolerate a late call.
    for (const auto& [id, listener] : listeners)
        listener(*_exception);
}

int AbortSignal::subscribe(Listener listener) {
    // Ids start at 1, which leaves 0 free for a request that has no scope. Subscribing to a
    // completed signal calls nothing, so the caller checks exception() first, as send does.
    const int id = ++_nextListener;
    _listeners.emplace(id, std::move(listener));
    return id;
}

void AbortSignal::unsubscribe(int id) {
    _listeners.erase(id);
}

namespace {
// Each thread has its own current scope; entering one here does not affect code on another thread.
thread_local std::shared_ptr<AbortSignal> t_scope;
} // namespace

std::shared_ptr<AbortSignal> AbortContext::current() {
    return t_scope;
}

std::shared_ptr<AbortSignal> AbortContext::replace(std::shared_ptr<AbortSignal> scope) {
    return std::exchange(t_scope, std::move(scope));
}

// Saves the replaced scope for the destructor. Nested guards must end in reverse order, which
// block scoping ensures, or an inner scope would be put back after its block.
AbortContext::Enter::Enter(std::shared_ptr<AbortSignal> scope) : _previous(replace(std::move(scope))) {}

AbortContext::Enter::~Enter() {
    replace(std::move(_previous));
}

// ---- Paths

namespace {
// Slashes, question marks and ampersands are escaped too, so an identifier cannot add a path
// segment or a parameter: "a/b" becomes "a%2Fb". The result is plain ASCII, which makes the
// Latin-1 conversion lossless.
QString encoded(const QString& identifier) {
    return QString::fromLatin1(QUrl::toPercentEncoding(identifier));
}
} // namespace

QString ApiEndpoints::config(const QString& userId) {
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("platform"), api_version::kPlatform);
    query.addQueryItem(QStringLiteral("app_version"), api_version::appVersion());
    query.addQueryItem(QStringLiteral("app_build"), QString::number(api_version::appBuild()));
    return QStringLiteral("/api/config/") + encoded(userId) + QLatin1Char('?') +
           query.query(QUrl::FullyEncoded);
}

QString ApiEndpoints::user(const QString& userId) {
    return QStringLiteral("/api/user/") + encoded(userId);
}

QString ApiEndpoints::userDevices(const QString& userId) {
    return user(userId) + QStringLiteral("/devices");
}

QString ApiEndpoints::recoveryCodeIssue(const QString& userId) {
    return user(userId) + QStringLiteral("/recovery-code/issue");
}

QString ApiEndpoints::recoveryCode(const QString& userId) {
    return user(userId) + QStringLiteral("/recovery-code");
}

QString ApiEndpoints::supportThread(const QString& deviceId, std::optional<std::int64_t> after) {
    QString path = QStringLiteral("/api/support/thread?device_id=") + encoded(deviceId);
    // Zero, a negative value and an absent one all leave the parameter out: 0 gives only
    // device_id, while 42 appends "&after=42".
    if (after && *after > 0)
        path += QStringLiteral("&after=") + QString::number(*after);
    return path;
}

// ---- Error rules

namespace {

std::optional<QString> usable(const Json* value) {
    return json::nonBlankString(value);
}

} // namespace

// Maps known English phrases to fixed codes, ignoring case and surrounding text: "User not found."
// gives USER_NOT_FOUND. Text that matches nothing comes back trimmed with its case kept, so a code
// derived from a message may be free text.
QString ApiClient::normalizeKnownError(const QString& text) {
    const QString trimmed = text.trimmed();
    const QString lower = trimmed.toLower();
    if (lower.contains(QLatin1String("invalid or expired code")) ||
        lower.contains(QLatin1String("expired code")))
        return QStringLiteral("INVALID_OR_EXPIRED_CODE");
    if (lower.contains(QLatin1String("user not found")))
        return QStringLiteral("USER_NOT_FOUND");
    return trimmed;
}

// Goes from the most specific source to the least: the fields of a detail object, then top-level
// code fields, then detail as plain text, then the top-level message. Only prose passes through
// normalizeKnownError; explicit codes are returned without it. For example, {"detail": "User not
// found"} has no code field and ends as USER_NOT_FOUND.
std::optional<QString> ApiClient::errorCodeFromPayload(const Json& payload) {
    const Json* detail = json::find(payload, "detail");
    if (detail && detail->is_object()) {
        // Only the first present of the three counts, whatever its type.
        if (auto code = usable(json::firstNonNull(*detail, {"code", "error", "type"})))
            return code;
        if (auto message = usable(json::find(*detail, "message")))
            return normalizeKnownError(*message);
    }
    if (auto code = json::firstString(payload, {"code", "error", "error_code", "type"}))
        return code;
    if (auto text = usable(detail))
        return normalizeKnownError(*text);
    if (auto message = usable(json::find(payload, "message")))
        return normalizeKnownError(*message);
    return std::nullopt;
}

// Unlike the code lookup, this keeps the provider's wording for display and applies no
// normalization.
std::optional<QString> ApiClient::errorMessageFromPayload(const Json& payload) {
    const Json* detail = json::find(payload, "detail");
    if (auto text = usable(detail))
        return text;
    if (detail && detail->is_object()) {
        const Json* inner = json::find(*detail, "message");
        // The nested detail is tried only when no message field is found. A message that is found
        // but unusable leads to the top-level message instead.
        if (!inner)
            inner = json::find(*detail, "detail");
        if (auto text = usable(inner))
            return text;
    }
    return usable(json::find(payload, "message"));
}

QString ApiClient::maskDeviceId(const QString& deviceId) {
    if (deviceId.isEmpty())
        return QStringLiteral("-");
    // Short ids show only two characters: "abcdefghij" becomes "ab***". A 16-character
    // "abcdefgh12345678" keeps its first eight and last four around an ellipsis.
    if (deviceId.size() <= 10)
        return deviceId.left(2) + QStringLiteral("***");
    return deviceId.left(8) + QChar(0x2026) + deviceId.right(4);
}

bool ApiClient::isAcceptableOrigin(const QString& origin) {
    // Strict parsing rejects a malformed origin instead of repairing it, and the host test rejects
    // text that parses as a mere path.
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

// ---- Client

QString ApiClient::defaultOrigin() {
    return QString::fromUtf8(config::kApiOrigin.data(), qsizetype(config::kApiOrigin.size()));
}

// The origin is judged once, from the stored member, because the parameter has already been moved
// from. This relies on _baseUrl being declared before _originAccepted in the class.
ApiClient::ApiClient(QString baseUrl, Scheduler& scheduler, Millis requestLimit)
    : _baseUrl(std::move(baseUrl)), _scheduler(&scheduler), _requestLimit(requestLimit),
      _originAccepted(isAcceptableOrigin(_baseUrl)) {
    if (!_originAccepted)
        qWarning().noquote() << "TAVRIN_AUTH api_origin_refused reason=not_https_or_loopback";
}

// Affects requests started afterwards; one already sent keeps the headers it was built with.
void ApiClient::setAuthSession(QString token, QString deviceId) {
    _sessionToken = std::move(token);
    _deviceId = std::move(deviceId);
}

void ApiClient::clearAuthSession() {
    _sessionToken.clear();
    _deviceId.clear();
}

QCoro::Task<Json> ApiClient::get(QString path) {
    co_return co_await send("GET", std::move(path), std::nullopt);
}

QCoro::Task<Json> ApiClient::post(QString path, Json body) {
    co_return co_await send("POST", std::move(path), std::move(body));
}

namespace {

enum class Ending { answered, timedOut, aborted };

// Network-layer and proxy failures: the answer did not arrive whole, whatever status was seen. A
// redirect that was not followed is the answer itself.
bool transportFailure(QNetworkReply::NetworkError error) {
    // Both redirect errors have codes below 200, so they must be excluded before the range test.
    // Qt numbers network and proxy errors below 200 and content errors from there up: a 404
    // reports 203 and counts as an answer, while a connection closed midway reports 2 and does
    // not.
    if (error == QNetworkReply::InsecureRedirectError || error == QNetworkReply::TooManyRedirectsError)
        return false;
    return error != QNetworkReply::NoError && int(error) < 200;
}

} // namespace

QCoro::Task<Json> ApiClient::send(QByteArray method, QString path, std::optional<Json> body) {
    // Read before the first wait, while the caller's scope is still the current one. An already
    // completed signal fails the request before any client is created.
    const std::shared_ptr<AbortSignal> scope = AbortContext::current();
    if (scope && scope->exception())
        throw *scope->exception();
    if (!_originAccepted)
        throw ApiException(0, QStringLiteral("API origin must use HTTPS"),
                           QStringLiteral("INSECURE_API_ORIGIN"));

    // A client of its own for this request alone, closed whatever the outcome.
    std::unique_ptr<QNetworkAccessManager> client = newHttpClient();
    QNetworkRequest request{QUrl(_baseUrl + path)};
    request.setRawHeader("Content-Type", "application/json");
    if (!_sessionToken.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + _sessionToken.toUtf8());
    if (!_deviceId.isEmpty())
        request.setRawHeader("X-Device-Id", _deviceId.toUtf8());
    // Qt's transfer timeout measures only silence; the limit below covers the whole request.
    request.setTransferTimeout(0);
    // The session headers never follow a redirect to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // The presence of a body chooses between POST and GET; the method argument only feeds the log
    // line.
    QNetworkReply* reply = body ? client->post(request, json::dump(*body)) : client->get(request);

    // Each ending resumes this request with its abort scope current, so the caller's continuation
    // keeps the scope it started in.
    Completion<Ending> ending;
    // Shared by all three endings, and it holds its own references to the completion and the
    // scope, so it does not depend on this client object.
    auto finish = [ending, scope](Ending how) {
        AbortContext::Enter enter(scope);
        ending.complete(how);
    };
    QObject::connect(reply, &QNetworkReply::finished, reply, [finish] { finish(Ending::answered); });
    // Nothing of this client is touched after the wait: its owner may be gone by then.
    Scheduler* scheduler = _scheduler;
    const QString deviceId = _deviceId;
    const Scheduler::TimerId timer =
        scheduler->singleShot(_requestLimit, [finish] { finish(Ending::timedOut); });
    const int listener =
        scope ? scope->subscribe([finish](const ApiException&) { finish(Ending::aborted); }) : 0;

    auto wait = ending.wait();
    const Ending how = co_await wait;
    // The two losing sources are withdrawn here, so neither the timer nor the signal keeps calling
    // back for a request that is over.
    scheduler->cancel(timer);
    if (scope)
        scope->unsubscribe(listener);
    // Must precede abort(), which makes the reply emit finished again.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);

    // Without an HTTP status line the attribute is empty and converts to 0, which the test below
    // treats as no answer.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QByteArray answer = how == Ending::answered ? reply->readAll() : QByteArray();
    if (how != Ending::answered)
        reply->abort();
    // The reply may still be inside its own signal: both go at the next turn of the loop.
    client.release()->deleteLater();

    switch (how) {
    case Ending::timedOut:
        throw ApiException(0, QStringLiteral("Request timeout"), QStringLiteral("REQUEST_TIMEOUT"));
    case Ending::aborted:
        // An aborted ending implies a scope with its exception set: only the scope's listener
        // reports it, and complete() stores the exception first.
        throw *scope->exception();
    case Ending::answered:
        break;
    }
    // The status comes first: a 4xx or 5xx carries the provider's error envelope.
    if (status > 0 && !transportFailure(error))
        co_return handleResponse(method, path, status, answer, deviceId);
    if (error == QNetworkReply::SslHandshakeFailedError)
        throw ApiException(0, QStringLiteral("TLS error"), QStringLiteral("TLS_ERROR"));
    throw ApiException(0, QStringLiteral("Network unavailable"), QStringLiteral("NETWORK_UNAVAILABLE"));
}

Json ApiClient::handleResponse(const QByteArray& method, const QString& path, int status,
                               const QByteArray& body, const QString& deviceId) {
    // Through the project's reader, whose nesting limit keeps an absurdly deep answer from exhausting
    // the stack later: such an answer is invalid JSON like any other.
    std::optional<Json> object;
    // The object stays empty for a blank body, invalid JSON, or valid JSON such as an array. On an
    // error status that only costs the details; on a success status it is a failure of its own.
    if (!body.trimmed().isEmpty()) {
        try {
            Json parsed = json::parse(body);
            if (parsed.is_object())
                object = std::move(parsed);
        } catch (const FormatError&) {
        }
    }
    const bool success = status >= 200 && status <= 299;
    std::optional<QString> code;
    if (!success && object)
        code = errorCodeFromPayload(*object);
    // Only this exact path is logged, with the device id masked and the session token left out.
    if (path == ApiEndpoints::authVerifyCode) {
        qInfo().noquote() << QStringLiteral("TAVRIN_AUTH http method=%1 path=%2 status=%3 error=%4 device=%5")
                                 .arg(QString::fromLatin1(method), path)
                                 .arg(status)
                                 .arg(code.value_or(QStringLiteral("-")), maskDeviceId(deviceId));
    }
    if (!success) {
        std::optional<QString> message = object ? errorMessageFromPayload(*object) : std::nullopt;
        std::optional<Json> detail;
        if (object) {
            if (const Json* d = json::find(*object, "detail"); d && d->is_object())
                detail = *d;
        }
        // The message falls back to the code, then to the status: a 503 with an unreadable body
        // gives "API error: 503" and no code.
        throw ApiException(status,
                           message.value_or(code.value_or(QStringLiteral("API error: %1").arg(status))), code,
                           std::move(detail));
    }
    // A 204 or an empty 200 ends here too, so callers always receive an object, though "{}" is a
    // valid one.
    if (!object)
        throw ApiException(status, QStringLiteral("Invalid API response"),
                           QStringLiteral("INVALID_RESPONSE"));
    return std::move(*object);
}

} // namespace tavrin
