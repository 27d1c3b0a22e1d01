#pragma once

// Secrets at rest, protected for the current user: on Windows by the system's data-protection service
// (current-user scope); elsewhere by AES-256-GCM under a per-user key kept in a file that only this
// user can read. A protected value is bound to this user: another user, or a changed byte, cannot open it.

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tavrin {

class DataProtectionError : public std::runtime_error {
public:
    explicit DataProtectionError(const QString& message)
        : std::runtime_error(message.toStdString()), _message(message) {}
    const QString& message() const { return _message; }

private:
    QString _message;
};

// The protected form of data. Raises DataProtectionError when the protection service is unavailable.
QByteArray protectForCurrentUser(const QByteArray& data);
// The original bytes; absent when blob is not protected for this user, or has been altered.
std::optional<QByteArray> unprotectForCurrentUser(const QByteArray& blob);

// The stored form of a secret text: Base64 of the protected UTF-8 bytes.
QString protectText(const QString& text);

struct StoredSecret {
    QString text;
    bool wasProtected = false;
};
// Reads a stored secret. A value that cannot be unprotected (an older version stored it in plain text)
// is the secret itself, with wasProtected false so the caller replaces it with the protected form.
StoredSecret readProtectedText(const QString& stored);

// Where the per-user key lives (not used on Windows): TAVRIN_DATA_PROTECTION_KEY when set, else a file
// in the user's configuration folder. Tests point it elsewhere; an empty path restores the default.
QString dataProtectionKeyFile();
void setDataProtectionKeyFile(const QString& path);

} // namespace tavrin
