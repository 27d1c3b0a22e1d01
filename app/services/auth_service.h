#pragma once

// Signs the device in to the provider and keeps the session: the four kinds of sign-in (anonymous,
// one-time code from the chat bot, recovery phrase, claim of an account linked through the chat bot),
// the saved session that the next start restores with or without network, the recovery-code operations
// and the chat-bot link request. Every sign-in ends alike: user id and token from the answer, the API
// client given the session, the user record fetched (or read from the answer), the session saved with
// the token protected for the current user.

#include "models/user.h"
#include "services/api_client.h"
#include "services/preference_store.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tavrin {

// What the chat-bot link request gives: a token for the bot's start parameter, a code to type, the
// link to open, and how many minutes the code lives.
struct DeviceLinkCode {
    QString token;
    QString code;
    QString url;
    std::int64_t ttlMin = 10;
};

class AuthService {
public:
    static constexpr auto kSavedTelegramIdKey = "saved_telegram_id";
    static constexpr auto kSessionTokenKey = "auth_session_token";
    static constexpr auto kSessionExpiresAtKey = "auth_session_expires_at";
    static constexpr auto kDeviceIdKey = "device_id";

    explicit AuthService(ApiClient& api, PreferenceStore& store = PreferenceStore::instance());

    ApiClient& api() const { return *_api; }
    // The signed-in user; absent while signed out.
    const std::optional<User>& user() const { return _user; }

    // Each fails with ApiException; on success it sets user, the API session and the saved session.
    QCoro::Task<User> loginAnonymously();
    QCoro::Task<User> loginWithTelegramId(QString code);
    QCoro::Task<User> loginWithRecoveryCode(QString phrase);
    QCoro::Task<User> claimLinkedAccount();
    QCoro::Task<DeviceLinkCode> requestDeviceLinkCode();

    // The saved session checked with the API; a session the server revoked is cleared and its
    // exception rethrown, any other failure leaves it in place.
    QCoro::Task<std::optional<User>> restoreSavedSession();
    // The saved session without network.
    QCoro::Task<std::optional<User>> restoreCachedSession();
    // Signs out and waits until the saved session is gone.
    QCoro::Task<void> clearInvalidSavedSession();
    // Signs out; the saved session is removed before this returns (the device id stays).
    void logout();

    // The newly issued recovery phrase in normal form.
    QCoro::Task<QString> issueRecoveryCode();
    // Whether the account has a recovery code; absent when that could not be learnt.
    QCoro::Task<std::optional<bool>> hasRecoveryCode();

    // Trimmed, lower case, runs of anything but a-z and 0-9 as single blanks.
    static QString normalizePhrase(const QString& text);
    // Five words, or one word of 16 digits.
    static bool looksLikeRecoveryPhrase(const QString& text);
    static bool isSessionRevokedByServer(const ApiException& error);

private:
    enum class Kind { anonymous, recovery, code, claim };
    struct SignInAnswer {
        std::optional<QString> userId;
        std::optional<QString> token;
        std::optional<QString> deviceId;
        std::optional<QString> expiresAt;
        std::optional<Json> userRecord; // the code sign-in's user object, when it has one
    };

    // The device id, awaited so that the requests after it stay in the caller's abort scope.
    static QCoro::Task<QString> _deviceId();
    QCoro::Task<User> _completeSignIn(Kind kind, SignInAnswer answer, QString sentDeviceId);
    QCoro::Task<User> _userRecord(Kind kind, const SignInAnswer& answer);
    SignInAnswer _finishLogin(const Json& answer);
    static SignInAnswer _topLevelAnswer(const Json& answer);
    void _saveAuthSession(const QString& userId, const QString& token, const QString& expiresAt,
                          const QString& deviceId);
    struct SavedSession {
        QString userId;
        QString token;
        QString deviceId;
    };
    SavedSession _readSavedSession();
    void _removeSavedSession();
    void _signOut();

    ApiClient* _api;
    PreferenceStore* _store;
    std::optional<User> _user;
};

} // namespace tavrin
