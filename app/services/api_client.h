#pragma once

// The one way the application talks JSON to the provider's HTTPS API: session headers, one request
// with a limit on the whole exchange, every failure as one ApiException, and an abort scope under which
// a block of calls can be cut short together (the sign-in race uses it).

#include "base/clock.h"
#include "base/completion.h"
#include "base/json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace tavrin {

// Constants sent with sign-in, configuration and support requests.
namespace api_version {
inline const QString kPlatform = QStringLiteral("windows");
inline const QString kDeviceName = QStringLiteral("Windows PC");
QString appVersion();    // "1.1.13"
std::int64_t appBuild(); // 64
} // namespace api_version

// The one failure of an API call. statusCode is 0 for a transport failure.
class ApiException : public std::runtime_error {
public:
    ApiException(int statusCode, QString message, std::optional<QString> code = std::nullopt,
                 std::optional<Json> detail = std::nullopt);

    int statusCode() const { return _statusCode; }
    const QString& message() const { return _message; }
    const std::optional<QString>& code() const { return _code; }
    // The answer's "detail" when it was a JSON object.
    const std::optional<Json>& detail() const { return _detail; }
    // "ApiException(" status ", " code-or-null "): " message
    QString toString() const;

private:
    int _statusCode;
    QString _message;
    std::optional<QString> _code;
    std::optional<Json> _detail;
};

// Completes at most once with an ApiException; requests of an abort scope under this signal then fail
// with it. Listeners run on the completing call's stack.
class AbortSignal {
public:
    static std::shared_ptr<AbortSignal> create() { return std::make_shared<AbortSignal>(); }

    void complete(const ApiException& exception);
    bool completed() const { return _exception.has_value(); }
    const std::optional<ApiException>& exception() const { return _exception; }

    using Listener = std::function<void(const ApiException&)>;
    int subscribe(Listener listener);
    void unsubscribe(int id);

private:
    std::optional<ApiException> _exception;
    std::map<int, Listener> _listeners;
    int _nextListener = 0;
};

// The abort scope of the running code. A scope is current while the body of runAbortable runs up to its
// first wait and again whenever one of its API requests resumes it, so it follows the body through its
// API calls, nested ones included; a body that waits for something else before its next API call
// (whatever resumes it then knows nothing of the scope) carries the scope across that wait with
// AbortContext::across.
class AbortContext {
public:
    static std::shared_ptr<AbortSignal> current();
    // Makes scope current (null: none) and returns the one it replaces.
    static std::shared_ptr<AbortSignal> replace(std::shared_ptr<AbortSignal> scope);

    // Awaits task and resumes the caller with the scope that was current when it began.
    template <typename T> static QCoro::Task<T> across(QCoro::Task<T> task);

    class Enter {
    public:
        explicit Enter(std::shared_ptr<AbortSignal> scope);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

    private:
        std::shared_ptr<AbortSignal> _previous;
    };
};

// Path builders of the API. Identifiers are percent-encoded where they enter a path or a query.
struct ApiEndpoints {
    static QString config(const QString& userId);
    static QString user(const QString& userId);
    static QString userDevices(const QString& userId);
    static QString recoveryCodeIssue(const QString& userId);
    static QString recoveryCode(const QString& userId);
    // "/api/support/thread?device_id=" id, then "&after=" after when it is above 0.
    static QString supportThread(const QString& deviceId, std::optional<std::int64_t> after);

    static inline const QString authAnon = QStringLiteral("/api/auth/anon");
    static inline const QString authVerifyCode = QStringLiteral("/api/auth/verify-code");
    static inline const QString authRecoveryLogin = QStringLiteral("/api/auth/recovery-login");
    static inline const QString authClaimLinked = QStringLiteral("/api/auth/claim-linked");
    static inline const QString deviceBotLink = QStringLiteral("/device/bot-link");
    static inline const QString userDevicesRevoke = QStringLiteral("/api/user/devices/revoke");
    static inline const QString supportSend = QStringLiteral("/api/support/send");
    static inline const QString supportClose = QStringLiteral("/api/support/close");
    static inline const QString announcement = QStringLiteral("/api/announcement");
    static inline const QString supportDiagnostics = QStringLiteral("/api/support/diagnostics");
    static inline const QString diagnosticFallback = QStringLiteral("/api/diagnostic");
    static inline const QString ruDirect = QStringLiteral("/api/ru-direct");
    static inline const QString blockedExtra = QStringLiteral("/api/blocked-extra");
    static inline const QString ruApps = QStringLiteral("/api/ru-apps");
    static inline const QString manifest = QStringLiteral("/api/v2/manifest");
};

class ApiClient {
public:
    static constexpr Millis kRequestLimit{10000};

    // baseUrl: the API origin, every path appended unchanged. A plain-HTTP origin is accepted only on a
    // loopback host; any other makes every request fail with "INSECURE_API_ORIGIN" before it is sent.
    // requestLimit bounds each whole request, answer included (tests shorten it).
    explicit ApiClient(QString baseUrl = defaultOrigin(), Scheduler& scheduler = systemScheduler(),
                       Millis requestLimit = kRequestLimit);

    static QString defaultOrigin();

    const QString& baseUrl() const { return _baseUrl; }
    const QString& sessionToken() const { return _sessionToken; }
    const QString& deviceId() const { return _deviceId; }

    QCoro::Task<Json> get(QString path);
    QCoro::Task<Json> post(QString path, Json body);

    void setAuthSession(QString token, QString deviceId);
    void clearAuthSession();

    // Runs body() with an abort scope under signal: once the signal completes, the body's requests in
    // flight fail at once with its exception, and later ones fail before they are sent.
    template <typename Body>
    static auto runAbortable(Body body, std::shared_ptr<AbortSignal> signal) -> decltype(body());

    // The rules that turn an error answer into a code and a message (exposed for their tests).
    static std::optional<QString> errorCodeFromPayload(const Json& payload);
    static std::optional<QString> errorMessageFromPayload(const Json& payload);
    static QString normalizeKnownError(const QString& text);
    static QString maskDeviceId(const QString& deviceId);
    // Whether origin may carry the API: HTTPS, or plain HTTP to a loopback host.
    static bool isAcceptableOrigin(const QString& origin);

private:
    QCoro::Task<Json> send(QByteArray method, QString path, std::optional<Json> body);
    static Json handleResponse(const QByteArray& method, const QString& path, int status,
                               const QByteArray& body, const QString& deviceId);

    QString _baseUrl;
    Scheduler* _scheduler;
    Millis _requestLimit;
    bool _originAccepted;
    QString _sessionToken;
    QString _deviceId;
};

template <typename T> QCoro::Task<T> AbortContext::across(QCoro::Task<T> task) {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr error;
    };
    const std::shared_ptr<AbortSignal> scope = current();
    Completion<Outcome> done;
    // Detached: the frame lives until task is done. The caller resumes inside Enter, so it runs with the
    // scope up to its next wait, and the scope is put back afterwards.
    auto runner = [](QCoro::Task<T> inner, Completion<Outcome> done,
                     std::shared_ptr<AbortSignal> scope) -> QCoro::Task<void> {
        Outcome outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                outcome.value.emplace();
            } else {
                outcome.value.emplace(co_await std::move(inner));
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        Enter enter(scope);
        done.complete(std::move(outcome));
    }(std::move(task), done, scope);
    (void)runner;
    auto wait = done.wait();
    Outcome outcome = co_await wait;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome.value);
}

template <typename Body>
auto ApiClient::runAbortable(Body body, std::shared_ptr<AbortSignal> signal) -> decltype(body()) {
    using Result = typename std::invoke_result_t<Body>::value_type;
    const auto outer = AbortContext::current();
    auto task = [&] {
        AbortContext::Enter enter(signal);
        return body();
    }();
    // Whatever resumed us last may have left the body's scope current; the caller continues in its own.
    try {
        if constexpr (std::is_void_v<Result>) {
            co_await std::move(task);
            AbortContext::replace(outer);
        } else {
            Result value = co_await std::move(task);
            AbortContext::replace(outer);
            co_return value;
        }
    } catch (...) {
        AbortContext::replace(outer);
        throw;
    }
}

} // namespace tavrin
