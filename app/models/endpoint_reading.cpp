/*
 * Normalises the protocol and share link of an endpoint entry and decides whether the two can be
 * used together. normalizeProtocol yields the names that validateActiveTransport branches on, so
 * it has to run first: a raw "hy2" would be refused there as unsupported. validateActiveTransport
 * checks host and port for every protocol, then scheme, credential and, for VLESS and Trojan, the
 * transport; VLESS, Trojan and TUIC links finally go through coreRefusal. Those faults leave as
 * exceptions, while the two address helpers answer with a default host or nothing.
 */
#include "models/endpoint_reading.h"

#include "base/errors.h"
#include "base/uri.h"
#include "models/core_link_values.h"
#include "models/vpn_endpoint.h"

namespace tavrin::endpoint_reading {

namespace {

using core_link_values::LinkOutbound;

[[noreturn]] void malformed(const char* message) {
    throw FormatError(QString::fromLatin1(message));
}

// A link the real core would refuse is no more usable than a malformed one.
void refuseWhatTheCoreRefuses(const ShareUri& uri, LinkOutbound outbound) {
    if (auto fault = core_link_values::coreRefusal(uri, outbound))
        throw FormatError(*fault);
}

QString transportOf(const ShareUri& uri) {
    // "transport" is asked for only when the link gives no "type". Both spellings of a transport
    // are folded into one here, so the validators need to compare with "ws" and "httpupgrade"
    // only.
    auto value = uri.parameter(QStringLiteral("type"));
    if (!value)
        value = uri.parameter(QStringLiteral("transport"));
    const QString transport = value.value_or(QString()).trimmed().toLower();
    if (transport == u"websocket")
        return QStringLiteral("ws");
    if (transport == u"http_upgrade")
        return QStringLiteral("httpupgrade");
    return transport;
}

bool hasCredential(const ShareUri& uri) {
    return !uri.userInfo.trimmed().isEmpty();
}

void validateVless(const ShareUri& uri) {
    if (uri.scheme != u"vless" || !hasCredential(uri))
        malformed("Malformed VLESS endpoint URI");
    const QString security = uri.parameter(QStringLiteral("security")).value_or(QString()).toLower();
    const QString transport = transportOf(uri);
    if (security == u"reality") {
        // REALITY needs an explicit tcp: a link that names no transport yields an empty text here
        // and is refused.
        if (transport != u"tcp")
            malformed("Unsupported VLESS REALITY transport");
        // The three spellings of the public key are tried in turn, each only when the one before
        // is absent. A key found blank ends the search and is refused below.
        auto key = uri.parameter(QStringLiteral("pbk"));
        if (!key)
            key = uri.parameter(QStringLiteral("publicKey"));
        if (!key)
            key = uri.parameter(QStringLiteral("public_key"));
        if (key.value_or(QString()).trimmed().isEmpty())
            malformed("Malformed VLESS REALITY public key");
        refuseWhatTheCoreRefuses(uri, LinkOutbound::vlessReality);
        // Without this return a REALITY link would run on into the tls check below and be refused.
        return;
    }
    if (security != u"tls")
        malformed("Unsupported VLESS security");
    if (transport != u"ws" && transport != u"httpupgrade")
        malformed("Unsupported VLESS transport");
    refuseWhatTheCoreRefuses(uri, LinkOutbound::vlessOverHttp);
}

void validateTrojan(const ShareUri& uri) {
    if (uri.scheme != u"trojan" || !hasCredential(uri))
        malformed("Malformed Trojan endpoint URI");
    // A Trojan link that leaves out security counts as tls, whereas a VLESS link has to name it.
    const QString security =
        uri.parameter(QStringLiteral("security")).value_or(QStringLiteral("tls")).toLower();
    if (security != u"tls" || transportOf(uri) != u"ws")
        malformed("Unsupported Trojan transport");
    refuseWhatTheCoreRefuses(uri, LinkOutbound::trojan);
}

} // namespace

QString normalizedConfigLink(const Json& map) {
    return json::firstString(map, {"config_link", "configLink", "link", "uri", "url", "vless_link",
                                   "hysteria2_link", "hy2_link", "hysteria_link", "trojan_link"})
        .value_or(QString());
}

QString normalizeProtocol(const std::optional<QString>& protocol, const QString& link) {
    // Protocol text wins over the link's scheme, even when it is an unknown name;
    // validateActiveTransport refuses that name later. " HY2 " becomes "hysteria2".
    const QString text = protocol.value_or(QString()).trimmed().toLower();
    if (text == u"hy2" || text == u"hysteria2")
        return QStringLiteral("hysteria2");
    if (!text.isEmpty())
        return text;
    if (!link.trimmed().isEmpty()) {
        if (auto uri = ShareUri::parse(link)) {
            const QString& scheme = uri->scheme;
            if (scheme == u"hy2" || scheme == u"hysteria2")
                return QStringLiteral("hysteria2");
            if (scheme == u"vless" || scheme == u"trojan" || scheme == u"anytls" || scheme == u"tuic")
                return scheme;
        }
    }
    // Reached without protocol text when the link is blank, does not parse or has a scheme not
    // listed above.
    throw UnsupportedTransportException(QString());
}

void validateActiveTransport(const QString& protocol, const QString& link) {
    const auto uri = ShareUri::parse(link);
    // This stands before the protocol branches, so a link without a port is reported as malformed
    // even if its protocol is unsupported too.
    if (!uri || uri->host.isEmpty() || !uri->port)
        malformed("Malformed VPN endpoint URI");
    if (protocol == u"hysteria2") {
        if (uri->scheme != u"hysteria2" && uri->scheme != u"hy2")
            malformed("Malformed Hysteria2 endpoint URI");
        if (!hasCredential(*uri))
            malformed("Malformed Hysteria2 credentials");
    } else if (protocol == u"vless") {
        validateVless(*uri);
    } else if (protocol == u"trojan") {
        validateTrojan(*uri);
    } else if (protocol == u"anytls") {
        if (uri->scheme != u"anytls" || !hasCredential(*uri))
            malformed("Malformed AnyTLS endpoint URI");
    } else if (protocol == u"tuic") {
        // TUIC asks for a colon in the user info, where the other protocols ask for text that is
        // not blank.
        if (uri->scheme != u"tuic" || !uri->userInfo.contains(QLatin1Char(':')))
            malformed("Malformed TUIC endpoint URI");
        refuseWhatTheCoreRefuses(*uri, LinkOutbound::tuic);
    } else {
        throw UnsupportedTransportException(protocol);
    }
}

QString parseServerIp(const QString& input) {
    static const QStringList schemes = {QStringLiteral("vless://"),     QStringLiteral("trojan://"),
                                        QStringLiteral("hysteria2://"), QStringLiteral("hy2://"),
                                        QStringLiteral("anytls://"),    QStringLiteral("tuic://")};
    QString link = input.trimmed();
    const bool known = std::any_of(schemes.begin(), schemes.end(),
                                   [&](const QString& prefix) { return link.startsWith(prefix); });
    if (link.contains(QLatin1Char('@')) && !known) {
        // Text pasted in front of a VLESS link is dropped.
        const qsizetype last = link.lastIndexOf(QStringLiteral("vless://"));
        link = QStringLiteral("vless://") + (last >= 0 ? link.mid(last + 8) : link);
    }
    const auto uri = ShareUri::parse(link);
    if (uri && !uri->host.isEmpty())
        return uri->host;
    return VpnEndpoint::defaultServerHost();
}

std::optional<QString> ipLiteralOrNull(const QString& input) {
    const QString text = input.trimmed();
    const auto groups = QStringView(text).split(QLatin1Char('.'));
    if (groups.size() != 4)
        return std::nullopt;
    for (QStringView group : groups) {
        // "1..2.3" also splits into four groups, so empty ones are refused here. The limit of
        // three digits keeps value at 999 or less, which rules out overflow before the range
        // check.
        if (group.isEmpty() || group.size() > 3)
            return std::nullopt;
        int value = 0;
        for (QChar c : group) {
            // Comparing with '0' and '9' admits ASCII digits only; QChar's own digit test would
            // accept digits of other scripts.
            if (c.unicode() < '0' || c.unicode() > '9')
                return std::nullopt;
            value = value * 10 + (c.unicode() - '0');
        }
        if (value > 255)
            return std::nullopt;
    }
    return text;
}

} // namespace tavrin::endpoint_reading
