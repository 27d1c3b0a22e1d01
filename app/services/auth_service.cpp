/*
 * Signs in, restores and ends a session that lives in three places: the API client, the _user
 * member and the preference store. A sign-in method posts its request, reduces the answer to a
 * SignInAnswer and passes it to _completeSignIn, which sets up the API client first, then obtains
 * the user and saves last. Restoring goes the other way, from the store to the API client, and
 * then either asks the server for the user or builds one from the saved id. Signing out clears
 * memory before the store.
 */
#include "services/auth_service.h"

#include "base/errors.h"
#include "platform/data_protection.h"
#include "services/device_identity_service.h"

#include <QDebug>
#include <QRegularExpression>

#include <algorithm>

namespace tavrin {

namespace {

const QString kInvalidAuthResponse = QStringLiteral("INVALID_AUTH_RESPONSE");

void authLine(const QString& text) {
    qInfo().noquote() << QStringLiteral("TAVRIN_AUTH ") + text;
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A member of value when value is an object; nullptr otherwise.
const Json* member(const Json* value, std::string_view key) {
    // A null value passes through as null, so lookups can be chained without checks: member(user,
    // "id") is fine when the answer had no user object.
    return value ? json::find(*value, key) : nullptr;
}
const Json* objectMember(const Json* value, std::string_view key) {
    const Json* found = member(value, key);
    return found && found->is_object() ? found : nullptr;
}

// The trimmed text form of the first value that is present and not blank; numbers count as text.
std::optional<QString> firstString(std::initializer_list<const Json*> values) {
    for (const Json* value : values) {
        if (!value)
            continue;
        // List order is precedence, and a blank text does not end the search: with session_token "
        // " and token "abc" the result is "abc".
        if (QString text = json::textForm(*value).trimmed(); !text.isEmpty())
            return text;
    }
    return std::nullopt;
}

// The first present value that is an integer, or text that is a decimal integer.
std::optional<std::int64_t> firstInt(std::initializer_list<const Json*> values) {
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    for (const Json* value : values) {
        if (!value)
            continue;
        if (value->is_number_integer())
            return json::intValue(value);
        // Text must be digits with an optional sign once trimmed, so " 15 " qualifies, while "15
        // min" and "1.5" are passed over and the next value is tried.
        if (value->is_string() &&
            decimal.match(json::toQString(value->get<std::string>()).trimmed()).hasMatch())
            return json::intValue(value);
    }
    return std::nullopt;
}

// Member names sorted and joined with ","; "-" for an absent or empty object.
QString safeKeys(const Json* object) {
    if (!object || !object->is_object() || object->empty())
        return QStringLiteral("-");
    QStringList keys;
    // Names alone are collected, so the log line built from them shows the shape of an answer
    // without its token.
    for (auto it = object->begin(); it != object->end(); ++it)
        keys << json::toQString(it.key());
    keys.sort();
    return keys.join(QLatin1Char(','));
}

Json signInBody(const QString& deviceId, const std::optional<QString>& code = std::nullopt) {
    Json body = Json::object();
    // The member is left out when there is no code, as in the anonymous sign-in. The one-time code
    // and the recovery phrase both travel under this name; the endpoint tells them apart.
    if (code)
        body["code"] = json::toStd(*code);
    body["device_id"] = json::toStd(deviceId);
    body["device_name"] = json::toStd(api_version::kDeviceName);
    body["platform"] = json::toStd(api_version::kPlatform);
    body["app_version"] = json::toStd(api_version::appVersion());
    return body;
}

Json deviceBody(const QString& deviceId) {
    return Json{{"device_id", json::toStd(deviceId)}};
}

int wordCount(const QString& normal) {
    // Splitting an empty string gives a list with one empty entry, so without this test no words
    // would count as 1.
    return normal.isEmpty() ? 0 : int(normal.split(QLatin1Char(' ')).size());
}

} // namespace

// The anonymous and recovery sign-ins read their answer's top level.
AuthService::SignInAnswer AuthService::_topLevelAnswer(const Json& answer) {
    SignInAnswer parsed;
    parsed.userId = firstString({member(&answer, "telegram_id")});
    parsed.token = firstString({member(&answer, "session_token"), member(&answer, "token")});
    parsed.deviceId = firstString({member(&answer, "device_id")});
    parsed.expiresAt = firstString({member(&answer, "session_expires_at"), member(&answer, "expires_at")});
    return parsed;
}

// Both are kept as plain pointers and not owned, so the client and the store must outlive this
// service and its running coroutines.
AuthService::AuthService(ApiClient& api, PreferenceStore& store) : _api(&api), _store(&store) {}

// ---------------------------------------------------------------------------------------------------
// Sign-in

QCoro::Task<QString> AuthService::_deviceId() {
    // Reading the machine's identity may wait for reg.exe, which resumes this outside the scope.
    return AbortContext::across(DeviceIdentityService::getOrCreateDeviceId());
}

QCoro::Task<User> AuthService::loginAnonymously() {
    authLine(QStringLiteral("state=anon_login_start"));
    const QString deviceId = co_await _deviceId();
    const Json answer = co_await _api->post(ApiEndpoints::authAnon, signInBody(deviceId));
    User user = co_await _completeSignIn(Kind::anonymous, _topLevelAnswer(answer), deviceId);
    authLine(QStringLiteral("state=anon_login_success session_saved=true"));
    co_return user;
}

QCoro::Task<User> AuthService::loginWithRecoveryCode(QString phrase) {
    const QString normal = normalizePhrase(phrase);
    authLine(QStringLiteral("state=recovery_login_start words=%1").arg(wordCount(normal)));
    const QString deviceId = co_await _deviceId();
    const Json answer = co_await _api->post(ApiEndpoints::authRecoveryLogin, signInBody(deviceId, normal));
    User user = co_await _completeSignIn(Kind::recovery, _topLevelAnswer(answer), deviceId);
    authLine(QStringLiteral("state=recovery_login_success session_saved=true"));
    co_return user;
}

QCoro::Task<User> AuthService::loginWithTelegramId(QString code) {
    const QString trimmed = code.trimmed();
    authLine(QStringLiteral("state=verify_code_start"));
    const QString deviceId = co_await _deviceId();
    const Json answer = co_await _api->post(ApiEndpoints::authVerifyCode, signInBody(deviceId, trimmed));
    SignInAnswer parsed = _finishLogin(answer);
    User user = co_await _completeSignIn(Kind::code, std::move(parsed), deviceId);
    authLine(QStringLiteral("state=login_success session_saved=true"));
    co_return user;
}

QCoro::Task<User> AuthService::claimLinkedAccount() {
    authLine(QStringLiteral("state=claim_linked_start"));
    // Copied before the request: if the client's session changes while the answer is awaited, the
    // fallback is still the id in force when the call began.
    const QString sentDeviceId = _api->deviceId();
    const Json answer = co_await _api->post(ApiEndpoints::authClaimLinked, Json::object());
    SignInAnswer parsed;
    parsed.userId = firstString({member(&answer, "telegram_id")});
    parsed.token = firstString({member(&answer, "session_token")});
    parsed.deviceId = firstString({member(&answer, "device_id")});
    parsed.expiresAt = firstString({member(&answer, "session_expires_at")});
    User user = co_await _completeSignIn(Kind::claim, std::move(parsed), sentDeviceId);
    authLine(QStringLiteral("state=claim_linked_success session_saved=true"));
    co_return user;
}

// The verify-code answer comes in several shapes; the fields are looked for in each.
AuthService::SignInAnswer AuthService::_finishLogin(const Json& answer) {
    // These pointers refer into answer and are null when the member is not an object; what is kept
    // in parsed is copied out, so it may outlive answer.
    const Json* data = objectMember(&answer, "data");
    const Json* auth = objectMember(&answer, "auth");
    const bool userPresent =
        objectMember(&answer, "user") || objectMember(data, "user") || objectMember(auth, "user");
    const bool devicePresent =
        objectMember(&answer, "device") || objectMember(data, "device") || objectMember(auth, "device");
    authLine(QStringLiteral("response top_keys=%1 data_keys=%2 auth_keys=%3 session_keys=%4 user_present=%5 "
                            "device_present=%6")
                 .arg(safeKeys(&answer), safeKeys(data), safeKeys(auth),
                      safeKeys(objectMember(&answer, "session")), flag(userPresent), flag(devicePresent)));

    // One level is read: data if it is an object, else auth, else the top. Levels are not
    // combined: with telegram_id 7 in data and a token in auth, userId becomes "7" and token stays
    // absent.
    const Json* payload = data ? data : auth ? auth : &answer;
    const Json* user = objectMember(payload, "user");
    const Json* session = objectMember(payload, "session");
    const Json* device = objectMember(payload, "device");
    SignInAnswer parsed;
    parsed.userId =
        firstString({member(payload, "telegram_id"), member(payload, "telegramId"),
                     member(user, "telegram_id"), member(user, "telegramId"), member(user, "id")});
    parsed.token = firstString({member(payload, "session_token"), member(payload, "token"),
                                member(payload, "access_token"), member(payload, "auth_token"),
                                member(session, "token"), member(session, "session_token")});
    parsed.deviceId = firstString({member(payload, "device_id"), member(payload, "deviceId"),
                                   member(device, "id"), member(device, "device_id")});
    parsed.expiresAt = firstString({member(payload, "session_expires_at"), member(payload, "expires_at"),
                                    member(session, "expires_at")});
    if (user)
        parsed.userRecord = *user;
    authLine(QStringLiteral("parser token_present=%1 user_present=%2 device_present=%3 telegram_present=%4")
                 .arg(flag(parsed.token.has_value()), flag(user != nullptr), flag(device != nullptr),
                      flag(parsed.userId.has_value())));
    if (!parsed.userId)
        authLine(QStringLiteral("parser_error code=MISSING_TELEGRAM_ID"));
    else if (!parsed.token)
        authLine(QStringLiteral("parser_error code=MISSING_SESSION_TOKEN"));
    return parsed;
}

// Common end of the four sign-ins. answer is taken by value and so lives in this coroutine's
// frame, which lets _userRecord use it by reference across its network wait.
QCoro::Task<User> AuthService::_completeSignIn(Kind kind, SignInAnswer answer, QString sentDeviceId) {
    if (!answer.userId || !answer.token) {
        // A claim reports a missing token even when it is the id that is missing; the other kinds
        // name the id first.
        const bool missingId = !answer.userId && kind != Kind::claim;
        throw ApiException(401, missingId ? QStringLiteral("Missing telegram_id")
                                          : QStringLiteral("Missing session token"));
    }
    const QString deviceId = answer.deviceId.value_or(sentDeviceId);
    // Must come before _userRecord, whose request for the user is made with the new session.
    _api->setAuthSession(*answer.token, deviceId);
    User user = co_await _userRecord(kind, answer);
    // Reached once the user record is in hand, so a failed fetch leaves both _user and the saved
    // session as they were.
    _user = user;
    _saveAuthSession(*answer.userId, *answer.token, answer.expiresAt.value_or(QString()), deviceId);
    co_return user;
}

QCoro::Task<User> AuthService::_userRecord(Kind kind, const SignInAnswer& answer) {
    const bool fromAnswer = kind == Kind::code && answer.userRecord.has_value();
    try {
        if (fromAnswer) {
            User user = User::fromJson(*answer.userRecord);
            authLine(QStringLiteral("state=user_from_verify_payload"));
            co_return user;
        }
        const Json record = co_await _api->get(ApiEndpoints::user(*answer.userId));
        User user = User::fromJson(record);
        if (kind == Kind::code)
            authLine(QStringLiteral("state=user_fetch_after_verify status=success"));
        co_return user;
    } catch (const FormatError& e) {
        if (kind == Kind::code)
            authLine(QStringLiteral("parser_exception type=FormatException message=") + e.message());
        throw ApiException(200, e.message(), kInvalidAuthResponse);
    } catch (const TypeError&) {
        if (kind == Kind::code)
            authLine(QStringLiteral("parser_exception type=TypeError"));
        if (kind == Kind::claim)
            throw;
        throw ApiException(200, QStringLiteral("Invalid user response"), kInvalidAuthResponse);
    }
}

QCoro::Task<DeviceLinkCode> AuthService::requestDeviceLinkCode() {
    const QString deviceId = co_await _deviceId();
    const Json answer = co_await _api->post(ApiEndpoints::deviceBotLink, deviceBody(deviceId));
    DeviceLinkCode link;
    link.token = firstString({member(&answer, "token")}).value_or(QString());
    link.code = firstString({member(&answer, "code")}).value_or(QString());
    link.url = firstString({member(&answer, "url")}).value_or(QString());
    // "15" and 15 both give 15; an absent or unreadable value gives 10, the same default as in
    // DeviceLinkCode.
    link.ttlMin = firstInt({member(&answer, "code_ttl_min")}).value_or(10);
    co_return link;
}

// ---------------------------------------------------------------------------------------------------
// The saved session

void AuthService::_saveAuthSession(const QString& userId, const QString& token, const QString& expiresAt,
                                   const QString& deviceId) {
    // Protected before anything is written, so a protection failure leaves the saved session as it was.
    const QString protectedToken = protectText(token);
    _store->setString(QLatin1String(kSavedTelegramIdKey), userId);
    _store->setString(QLatin1String(kSessionTokenKey), protectedToken);
    // Without the removal, an answer with no expiry would leave the previous session's expiry
    // beside the new token.
    if (!expiresAt.isEmpty())
        _store->setString(QLatin1String(kSessionExpiresAtKey), expiresAt);
    else
        _store->remove(QLatin1String(kSessionExpiresAtKey));
    // With the default store this is the same entry DeviceIdentityService reads, so an id assigned
    // by the server is what getOrCreateDeviceId returns from then on.
    _store->setString(QLatin1String(kDeviceIdKey), deviceId);
}

AuthService::SavedSession AuthService::_readSavedSession() {
    SavedSession saved;
    saved.userId = _store->getString(QLatin1String(kSavedTelegramIdKey)).value_or(QString());
    saved.deviceId = _store->getString(QLatin1String(kDeviceIdKey)).value_or(QString());
    const QString stored = _store->getString(QLatin1String(kSessionTokenKey)).value_or(QString());
    const StoredSecret secret = readProtectedText(stored);
    saved.token = secret.text;
    if (!secret.wasProtected && !secret.text.isEmpty()) {
        // An older version stored the token in plain text: protect it now rather than at the next save.
        try {
            _store->setString(QLatin1String(kSessionTokenKey), protectText(secret.text));
        } catch (const std::exception&) {
            // saved.token is already set, so a failure here costs the rewrite and not the session;
            // the next read tries again.
            authLine(QStringLiteral("state=token_reprotect_failed"));
        }
    }
    return saved;
}

void AuthService::_removeSavedSession() {
    _store->remove(QLatin1String(kSavedTelegramIdKey));
    _store->remove(QLatin1String(kSessionTokenKey));
    _store->remove(QLatin1String(kSessionExpiresAtKey));
}

void AuthService::_signOut() {
    _user.reset();
    _api->clearAuthSession();
}

QCoro::Task<std::optional<User>> AuthService::restoreSavedSession() {
    const SavedSession saved = _readSavedSession();
    if (saved.userId.isEmpty() || saved.token.isEmpty())
        co_return std::nullopt;
    // With id and token but no device id the session cannot be set up again, so its remains are
    // deleted. restoreCachedSession in the same case returns nothing and deletes nothing.
    if (saved.deviceId.isEmpty()) {
        _removeSavedSession();
        _api->clearAuthSession();
        co_return std::nullopt;
    }
    _api->setAuthSession(saved.token, saved.deviceId);
    // C++ does not allow co_await inside a catch handler, so the exception is copied here and the
    // clearing happens after the handler ends.
    std::optional<ApiException> revoked;
    try {
        const Json record = co_await _api->get(ApiEndpoints::user(saved.userId));
        _user = User::fromJson(record);
        co_return std::optional<User>(_user); // a copy: QCoro moves a named value out
    } catch (const ApiException& e) {
        if (!isSessionRevokedByServer(e))
            throw;
        revoked = e;
    }
    co_await clearInvalidSavedSession();
    throw *revoked;
}

QCoro::Task<std::optional<User>> AuthService::restoreCachedSession() {
    const SavedSession saved = _readSavedSession();
    if (saved.userId.isEmpty() || saved.token.isEmpty() || saved.deviceId.isEmpty())
        co_return std::nullopt;
    _api->setAuthSession(saved.token, saved.deviceId);
    // This user carries the saved id and nothing fetched. No request is made, so whether the
    // server still accepts the session is not known here.
    _user = User(saved.userId);
    co_return std::optional<User>(_user); // a copy: QCoro moves a named value out
}

QCoro::Task<void> AuthService::clearInvalidSavedSession() {
    _signOut();
    _removeSavedSession();
    co_return;
}

void AuthService::logout() {
    _signOut();
    // Removed at once: a sign-in that follows must not find its new session removed after it saved it.
    try {
        _removeSavedSession();
    } catch (const std::exception&) {
        qWarning().noquote() << "TAVRIN_AUTH state=logout_clear_failed";
    }
}

// ---------------------------------------------------------------------------------------------------
// Recovery code

QCoro::Task<QString> AuthService::issueRecoveryCode() {
    if (!_user || _user->telegramId().isEmpty())
        throw ApiException(401, QStringLiteral("No session"));
    const Json answer =
        co_await _api->post(ApiEndpoints::recoveryCodeIssue(_user->telegramId()), Json::object());
    const auto phrase = firstString({member(&answer, "recovery_phrase")});
    // looksLikeRecoveryPhrase normalizes for itself, so a phrase such as "One-Two-Three-Four-Five"
    // passes; the caller gets the form that loginWithRecoveryCode sends.
    if (!phrase || !looksLikeRecoveryPhrase(*phrase))
        throw ApiException(200, QStringLiteral("Invalid recovery code response"), kInvalidAuthResponse);
    authLine(QStringLiteral("state=recovery_code_issued"));
    co_return normalizePhrase(*phrase);
}

QCoro::Task<std::optional<bool>> AuthService::hasRecoveryCode() {
    // No user means a definite false; an absent result is kept for a request that failed.
    if (!_user || _user->telegramId().isEmpty())
        co_return false;
    try {
        const Json answer = co_await _api->get(ApiEndpoints::recoveryCode(_user->telegramId()));
        const Json* hasCode = member(&answer, "has_code");
        // A missing or non-boolean has_code counts as false, not as unknown.
        co_return hasCode && hasCode->is_boolean() && hasCode->get<bool>();
    } catch (...) {
        authLine(QStringLiteral("state=recovery_code_status_unknown"));
        co_return std::nullopt;
    }
}

QString AuthService::normalizePhrase(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[^a-z0-9]+"));
    // Lower-casing comes before the split, because the pattern treats capitals as separators.
    // SkipEmptyParts drops the empty pieces at the ends: " Red-Fox, 42! " becomes "red fox 42".
    return text.trimmed().toLower().split(separators, Qt::SkipEmptyParts).join(QLatin1Char(' '));
}

bool AuthService::looksLikeRecoveryPhrase(const QString& text) {
    const QString normal = normalizePhrase(text);
    if (normal.isEmpty())
        return false;
    const QStringList words = normal.split(QLatin1Char(' '));
    // Just the shape is tested, with no word list: "a b c d e" passes. A 16-digit code must be one
    // run, since "1234 5678 9012 3456" counts as four words and fails.
    if (words.size() == 5)
        return true;
    if (words.size() != 1 || words[0].size() != 16)
        return false;
    // isDigit accepts digits of other scripts too, but normalizePhrase has already turned those
    // into separators, so this means 0 to 9.
    return std::all_of(words[0].begin(), words[0].end(), [](QChar c) { return c.isDigit(); });
}

// Decides whether restoreSavedSession deletes the saved session, so doubt must end in false. A 404
// with USER_NOT_FOUND is true, a 404 without a listed code is false, and so is a 500 that carries
// DEVICE_REVOKED.
bool AuthService::isSessionRevokedByServer(const ApiException& error) {
    const int status = error.statusCode();
    if (status == 401)
        return true;
    if (status < 400 || status > 499 || status == 429)
        return false;
    static const QStringList revokedCodes{
        QStringLiteral("USER_NOT_FOUND"), QStringLiteral("SESSION_NOT_FOUND"),
        QStringLiteral("INVALID_OR_EXPIRED_SESSION"), QStringLiteral("DEVICE_REVOKED")};
    if (error.code() && revokedCodes.contains(error.code()->trimmed().toUpper()))
        return true;
    // A 403 alone is not enough, since it may refuse one action and not the session; the message
    // has to say so, in any case of letters.
    return status == 403 && error.message().toLower().contains(QLatin1String("session does not belong"));
}

} // namespace tavrin
