/*
 * Checks values of a share link against what the core accepts and gives the reason for the first
 * one refused, or nothing when no check objects. coreRefusal() chooses by the kind of outbound
 * which of the small fault functions run; each reads its parameters from the link and puts them to
 * the coreconfig predicates.
 */
#include "models/core_link_values.h"

#include "core_config_check/core_values.h"

#include <initializer_list>

namespace tavrin::core_link_values {

namespace {

using Fault = std::optional<QString>;

Fault reason(const char* text) {
    return QString::fromLatin1(text);
}

// The first parameter present among names; an empty value counts as present.
std::optional<QString> firstPresent(const ShareUri& uri, std::initializer_list<const char*> names) {
    // The order of names decides: with both fp and fingerprint in a link, fp is taken, even when
    // it is empty.
    for (const char* name : names) {
        if (auto value = uri.parameter(QString::fromLatin1(name)))
            return value;
    }
    return std::nullopt;
}

// Absent keeps the builder's default, which the core takes.
Fault fingerprintFault(const ShareUri& uri) {
    const auto fingerprint = firstPresent(uri, {"fp", "fingerprint"});
    if (fingerprint && !coreconfig::isUtlsFingerprint(fingerprint->toStdString()))
        return reason("Unsupported uTLS fingerprint");
    return std::nullopt;
}

// Only the part before "?" is written, so only that part is read as a path.
Fault pathFault(const ShareUri& uri) {
    const auto path = uri.parameter(QStringLiteral("path"));
    // For "/ws?ed=2048" only "/ws" is checked.
    if (path && !coreconfig::isEscapedPath(path->section(QLatin1Char('?'), 0, 0).toStdString()))
        return reason("Malformed transport path");
    return std::nullopt;
}

Fault flowFault(const ShareUri& uri) {
    // An absent flow is checked as an empty text, so isVlessFlow() decides whether a link may
    // leave it out.
    const QString flow = uri.parameter(QStringLiteral("flow")).value_or(QString()).trimmed();
    if (!coreconfig::isVlessFlow(flow.toStdString()))
        return reason("Unsupported VLESS flow");
    return std::nullopt;
}

Fault realityFault(const ShareUri& uri) {
    // Unlike the fingerprint, an absent key is not skipped: it goes to the check as an empty text.
    const QString key = firstPresent(uri, {"pbk", "publicKey", "public_key"}).value_or(QString()).trimmed();
    if (!coreconfig::isRealityPublicKey(key.toStdString()))
        return reason("Malformed VLESS REALITY public key");
    const QString shortId = firstPresent(uri, {"sid", "shortId", "short_id"}).value_or(QString()).trimmed();
    if (!coreconfig::isRealityShortId(shortId.toStdString()))
        return reason("Malformed VLESS REALITY short id");
    if (auto fault = flowFault(uri))
        return fault;
    return fingerprintFault(uri);
}

Fault tuicFault(const ShareUri& uri) {
    // Takes the text before the first colon, or all of it when there is none.
    const QString id = uri.userInfo.section(QLatin1Char(':'), 0, 0);
    if (!coreconfig::isUuid(id.toStdString()))
        return reason("Malformed TUIC UUID");
    const auto congestion = uri.parameter(QStringLiteral("congestion_control"));
    if (congestion && !coreconfig::isTuicCongestionControl(congestion->toStdString()))
        return reason("Unsupported TUIC congestion control");
    return std::nullopt;
}

} // namespace

std::optional<QString> coreRefusal(const ShareUri& uri, LinkOutbound outbound) {
    switch (outbound) {
    case LinkOutbound::vlessReality:
        return realityFault(uri);
    case LinkOutbound::vlessOverHttp:
    case LinkOutbound::trojan:
        // The fingerprint goes first, so a link with both faults reports that one.
        if (auto fault = fingerprintFault(uri))
            return fault;
        return pathFault(uri);
    case LinkOutbound::vlessGrpc:
        return fingerprintFault(uri);
    case LinkOutbound::vlessOther:
        if (auto fault = flowFault(uri))
            return fault;
        return fingerprintFault(uri);
    case LinkOutbound::tuic:
        return tuicFault(uri);
    }
    // A kind with no case above has no checks here and is not refused.
    return std::nullopt;
}

} // namespace tavrin::core_link_values
