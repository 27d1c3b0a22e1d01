/*
 * Reads endpoint entries from JSON, writes them back and picks the labels to show. Reading settles
 * link and protocol first, then derives address, expected exit and labels, so later values lean on
 * earlier ones. A second way in builds endpoints from a bare link with fixed labels. Two
 * configured node addresses steer location fixes and card titles.
 */
#include "models/vpn_endpoint.h"

#include "config/build_config.h"
#include "models/endpoint_reading.h"
#include "models/message_keys.h"

#include <array>
#include <utility>

namespace tavrin {

namespace {

using namespace endpoint_reading;

QString fromView(std::string_view v) {
    return QString::fromUtf8(v.data(), qsizetype(v.size()));
}

// Nodes whose stored label is known to be wrong get their real location.
QString displayLocationForServer(const QString& serverIp, const QString& location) {
    if (serverIp == VpnEndpoint::server1Address() && (location == u"Netherlands" || location == u"Amsterdam"))
        return QStringLiteral("Finland");
    // This node is relabelled whatever its entry says, while the first node is corrected only for
    // the two labels tested above; any other label of the first node passes through.
    if (serverIp == VpnEndpoint::server2Address())
        return QStringLiteral("Netherlands");
    return location;
}

QString titleKeyForRole(bool reserve) {
    return reserve ? message_keys::kServersReserve : message_keys::kServersPrimary;
}

VpnEndpoint legacy(const QString& link, const char* id, QLatin1String titleKey, const char* protocol,
                   std::int64_t priority) {
    VpnEndpoint::Fields f;
    f.id = QString::fromLatin1(id);
    f.titleKey = titleKey;
    f.location = QStringLiteral("Finland");
    f.serverIp = parseServerIp(link);
    // Set only when the link's host is an IP literal; a host name leaves the expected exit absent.
    f.expectedExitIp = ipLiteralOrNull(f.serverIp);
    f.configLink = link;
    f.protocol = QString::fromLatin1(protocol);
    f.enabled = true;
    f.priority = priority;
    return VpnEndpoint(std::move(f));
}

} // namespace

// Converted once on first use; the returned reference stays valid until the program ends. The two
// getters below work the same way.
const QString& VpnEndpoint::server1Address() {
    static const QString value = fromView(config::kServer1Address);
    return value;
}

const QString& VpnEndpoint::server2Address() {
    static const QString value = fromView(config::kServer2Address);
    return value;
}

const QString& VpnEndpoint::defaultServerHost() {
    static const QString value = fromView(config::kDefaultServerHost);
    return value;
}

const VpnEndpoint& VpnEndpoint::reservePlaceholder() {
    // Location and address hold message keys here, not a place and an IP. With no link and enabled
    // false it is left out of VpnProfile::enabledEndpoints, and priority 100 sorts it behind the
    // legacy endpoints at 0 and 10.
    static const VpnEndpoint reserve([] {
        Fields f;
        f.id = QStringLiteral("reserve");
        f.titleKey = message_keys::kServersReserve;
        f.location = message_keys::kServersReserveDesc;
        f.serverIp = message_keys::kServersWillAdd;
        f.protocol = QStringLiteral("none");
        f.enabled = false;
        f.priority = 100;
        return f;
    }());
    return reserve;
}

// The id "primary" matters: VpnProfile::primaryEndpoint finds the main endpoint by it.
VpnEndpoint VpnEndpoint::primary(const QString& link) {
    return legacy(link, "primary", message_keys::kServersPrimary, "vless", 0);
}

VpnEndpoint VpnEndpoint::primaryHysteria2(const QString& link) {
    return legacy(link, "primary", message_keys::kServersPrimary, "hysteria2", 0);
}

VpnEndpoint VpnEndpoint::fallbackVless(const QString& link) {
    return legacy(link, "reserve", message_keys::kServersReserve, "vless", 10);
}

VpnEndpoint VpnEndpoint::fromJson(const Json& map) {
    Fields f;
    const auto id = json::firstString(map, {"id", "name"});
    const auto role = json::firstString(map, {"role"});
    const auto protocolText = json::firstString(map, {"protocol", "type"});
    const QString link = normalizedConfigLink(map);
    const Json* enabledValue = json::find(map, "enabled");
    // Only a boolean false disables an entry. A missing member or the text "false" leaves it
    // enabled.
    f.enabled = !(enabledValue && enabledValue->is_boolean() && !enabledValue->get<bool>());

    // A disabled entry that has a link is still validated and can still be rejected. Without a
    // link its protocol is merely lower-cased, or "none" when it names none.
    if (f.enabled || !link.isEmpty()) {
        f.protocol = normalizeProtocol(protocolText, link);
        validateActiveTransport(f.protocol, link);
    } else {
        f.protocol = protocolText ? protocolText->toLower() : QStringLiteral("none");
    }
    f.configLink = link;

    const QString roleText = role ? role->toLower() : QString();
    const bool reserve = roleText == u"reserve" || roleText == u"fallback";

    f.serverIp = json::firstString(map, {"server_ip", "serverIp", "host", "server"}).value_or(QString());
    if (f.serverIp.isEmpty())
        f.serverIp = parseServerIp(link);

    // An exit address named by the entry wins, then the node address if it is an IP literal, then
    // the link's host. An entry with a host name as address can thus still get its exit from the
    // link.
    f.expectedExitIp = json::firstString(
        map, {"expected_exit_ip", "expectedExitIp", "exit_ip", "exitIp", "public_ip", "publicIp"});
    if (!f.expectedExitIp)
        f.expectedExitIp = ipLiteralOrNull(f.serverIp);
    if (!f.expectedExitIp)
        f.expectedExitIp = ipLiteralOrNull(parseServerIp(link));

    const QString location =
        json::firstString(map, {"location", "country", "region"})
            .value_or(reserve ? message_keys::kServersReserveDesc : QStringLiteral("Finland"));
    // Needs serverIp, so it must follow the address fallback above.
    f.location = displayLocationForServer(f.serverIp, location);

    f.country = json::firstString(map, {"country"});
    f.city = json::firstString(map, {"city"});
    f.flagEmoji = json::firstString(map, {"flag", "flag_emoji"});
    f.titleKey =
        json::firstString(map, {"title_key", "titleKey", "label_key"}).value_or(titleKeyForRole(reserve));
    // A reserve or fallback entry without a priority gets 10 and so sorts behind a main entry at
    // 0.
    f.priority = json::intValue(json::find(map, "priority")).value_or(reserve ? 10 : 0);
    // Entries of the same role without id or name share one id, so ids are not unique.
    f.id = id.value_or(reserve ? QStringLiteral("reserve") : QStringLiteral("primary"));
    return VpnEndpoint(std::move(f));
}

// Absent optional values are left out, not written as null. The location is the one already
// corrected on reading.
Json VpnEndpoint::toJson() const {
    using json::toStd;
    Json out = Json::object();
    out["id"] = toStd(_f.id);
    out["title_key"] = toStd(_f.titleKey);
    out["location"] = toStd(_f.location);
    out["server_ip"] = toStd(_f.serverIp);
    if (_f.expectedExitIp)
        out["expected_exit_ip"] = toStd(*_f.expectedExitIp);
    out["config_link"] = toStd(_f.configLink);
    out["protocol"] = toStd(_f.protocol);
    out["enabled"] = _f.enabled;
    out["priority"] = _f.priority;
    if (_f.country)
        out["country"] = toStd(*_f.country);
    if (_f.city)
        out["city"] = toStd(*_f.city);
    if (_f.flagEmoji)
        out["flag"] = toStd(*_f.flagEmoji);
    return out;
}

QString VpnEndpoint::flag() const {
    if (_f.flagEmoji && !_f.flagEmoji->trimmed().isEmpty())
        return _f.flagEmoji->trimmed();
    QStringList names;
    for (const auto* name : {&_f.country, &_f.city}) {
        if (*name)
            names << (*name)->toLower();
    }
    // All names go into one text, so a country the table lacks, such as "nl", still gets a flag
    // when the location reads "Netherlands".
    names << _f.location.toLower();
    const QString joined = names.join(QLatin1Char(' '));
    static const std::array<std::pair<QStringView, QStringView>, 4> table = {{
        {u"finland", u"\U0001F1EB\U0001F1EE"},
        {u"helsinki", u"\U0001F1EB\U0001F1EE"},
        {u"netherlands", u"\U0001F1F3\U0001F1F1"},
        {u"amsterdam", u"\U0001F1F3\U0001F1F1"},
    }};
    // Table order decides, not name order: "amsterdam finland" gives the Finnish flag because that
    // row is tried first.
    for (const auto& [place, flag] : table) {
        if (joined.contains(place))
            return flag.toString();
    }
    return QStringLiteral("\U0001F310");
}

// A blank country counts as absent. The location used then may itself be a message key, as for the
// reserve entries.
QString VpnEndpoint::displayLocationKey() const {
    if (_f.country && !_f.country->trimmed().isEmpty())
        return _f.country->trimmed();
    return _f.location;
}

// The address outranks the entry's own title key, which is used only for other nodes.
QString VpnEndpoint::serverTitleKey() const {
    if (_f.serverIp == server1Address())
        return message_keys::kServersServer1;
    if (_f.serverIp == server2Address())
        return message_keys::kServersServer2;
    return _f.titleKey;
}

} // namespace tavrin
