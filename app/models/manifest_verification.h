/*
 * Carries the refusal of a manifest as an exception that pairs a reason code with a message.
 * Handlers can branch on reason(), while toString() builds its text from the reason's name alone.
 */
#pragma once

// Why a signed node manifest was refused.

#include <QString>

#include <stdexcept>

namespace tavrin {

enum class ManifestRejectReason {
    malformed,
    missingSignature,
    invalidSignature,
    invalidKeyId,
    expired,
    rollback,
    updateRequired,
};

inline QString manifestRejectReasonName(ManifestRejectReason reason) {
    // Without a default case the compiler can warn about an enumerator that has no name yet. A
    // value outside the enum falls through to "malformed".
    switch (reason) {
    case ManifestRejectReason::malformed:
        return QStringLiteral("malformed");
    case ManifestRejectReason::missingSignature:
        return QStringLiteral("missingSignature");
    case ManifestRejectReason::invalidSignature:
        return QStringLiteral("invalidSignature");
    case ManifestRejectReason::invalidKeyId:
        return QStringLiteral("invalidKeyId");
    case ManifestRejectReason::expired:
        return QStringLiteral("expired");
    case ManifestRejectReason::rollback:
        return QStringLiteral("rollback");
    case ManifestRejectReason::updateRequired:
        return QStringLiteral("updateRequired");
    }
    return QStringLiteral("malformed");
}

class ManifestVerificationException : public std::runtime_error {
public:
    // The text is kept twice: as UTF-8 for what() and as a QString for message().
    ManifestVerificationException(ManifestRejectReason reason, const QString& message)
        : std::runtime_error(message.toStdString()), _reason(reason), _message(message) {}
    ManifestRejectReason reason() const { return _reason; }
    const QString& message() const { return _message; }
    // A rollback gives "ManifestVerificationException(ManifestRejectReason.rollback)"; the message
    // is left out.
    QString toString() const {
        return QStringLiteral("ManifestVerificationException(ManifestRejectReason.") +
               manifestRejectReasonName(_reason) + QLatin1Char(')');
    }

private:
    ManifestRejectReason _reason;
    QString _message;
};

} // namespace tavrin
