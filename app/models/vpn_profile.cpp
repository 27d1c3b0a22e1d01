/*
 * Builds a profile from the provider's JSON and answers questions about its endpoints. Reading
 * runs in a fixed order: the selected profile is merged with root values, entries without a link
 * are given one, the entries are parsed, and legacy links fill in when there is no list. Each step
 * works on the map left by the one before and does not change the input. The query methods all go
 * through allEndpoints, which sets the order by priority.
 */
#include "models/vpn_profile.h"

#include "base/errors.h"
#include "base/uri.h"
#include "models/endpoint_reading.h"

#include <algorithm>
#include <array>
#include <string>

namespace tavrin {

namespace {

using namespace endpoint_reading;
using json::toStd;

// Links that may sit beside the profile list; activeProfileJson carries them over under a "_root_"
// prefix.
constexpr std::array<std::string_view, 5> kRootLinkKeys = {"hysteria2_link", "hy2_link", "hysteria_link",
                                                           "vless_link", "trojan_link"};

// The single-profile entry that a multi-profile entry without endpoint list stands for; its link comes
// from hydration.
Json endpointFromSelectedProfile(const Json& entry, const QString& selectedId) {
    Json endpoint = Json::object();
    endpoint["id"] = toStd(json::firstString(entry, {"id", "profile_id", "profileId"}).value_or(selectedId));
    for (std::string_view key :
         {"protocol", "type",          "host",          "server",       "server_ip", "serverIp",
          "port",     "sni",           "server_name",   "serverName",   "peer",      "alpn",
          "obfs",     "obfs-password", "obfs_password", "obfsPassword", "transport", "location",
          "country",  "city",          "flag",          "region",       "enabled",   "priority"}) {
        // Values keep the spelling they came with, since the readers downstream accept the
        // variants. Link members are not on the list.
        if (const Json* value = json::find(entry, key))
            endpoint[std::string(key)] = *value;
    }
    return endpoint;
}

// The map of the selected profile, or absent when the root itself is the profile.
std::optional<Json> activeProfileJson(const Json& root) {
    // A missing or empty list means a single-profile document, and the caller goes on with the
    // root.
    const Json* profiles = json::find(root, "profiles");
    if (!profiles || !profiles->is_array() || profiles->empty())
        return std::nullopt;
    const auto selectedId = json::firstString(root, {"selected_profile_id", "selectedProfileId"});
    // With a profile list present a selection is required; the first profile is not taken by
    // default.
    if (!selectedId)
        throw FormatError(QStringLiteral("Missing selected_profile_id"));
    const Json* selected = nullptr;
    for (const Json& candidate : *profiles) {
        if (!candidate.is_object())
            continue;
        // A candidate is known by the first of the three names it has: one with profile_id "a" and
        // id "b" is found as "a" only. On duplicates the first match wins.
        if (json::firstString(candidate, {"profile_id", "profileId", "id"}) == selectedId) {
            selected = &candidate;
            break;
        }
    }
    if (!selected)
        throw FormatError(QStringLiteral("Selected VPN profile not found"));

    // The order of writes is the order of precedence: root values first, then the selected
    // profile's members over them, the selected id last.
    Json active = Json::object();
    for (std::string_view key : {"expires_at", "generated_at", "manifest_version", "allowed_exit_ips",
                                 "schema_version", "transport_policy_version"}) {
        if (auto it = root.find(key); it != root.end())
            active[std::string(key)] = *it;
    }
    // The prefix keeps root links apart from the profile's own. They can complete an entry through
    // credentialForEndpoint, but VpnProfile::fromJson, which looks up the plain names, does not
    // take them for the profile's links.
    for (std::string_view key : kRootLinkKeys) {
        if (const Json* value = json::find(root, key))
            active["_root_" + std::string(key)] = *value;
    }
    // Replaces root values of the same name, so a profile's own expires_at beats the one at the
    // root.
    for (const auto& [key, value] : selected->items())
        active[key] = value;
    const Json* endpoints = json::find(*selected, "endpoints");
    // Only a profile that names a protocol stands for an endpoint. One without it is left to the
    // legacy links, and an endpoints list that exists, even an empty one, is kept as it is.
    if ((!endpoints || !endpoints->is_array()) && json::firstString(*selected, {"protocol", "type"}))
        active["endpoints"] = Json::array({endpointFromSelectedProfile(*selected, *selectedId)});
    // Written after the copy, so the profile id read later is the one selected, whatever the
    // profile calls itself.
    active["selected_profile_id"] = toStd(*selectedId);
    active["profile_id"] = toStd(*selectedId);
    return active;
}

// Completes the query of a Hysteria2 link with what the entry says about SNI, ALPN and obfuscation.
QString hydrateHysteria2Credential(const QString& link, const Json& entry) {
    const auto uri = ShareUri::parse(link);
    // A link that does not parse is handed on unchanged; VpnEndpoint::fromJson validates it later.
    if (!uri)
        return link;
    auto params = uri->queryParameters();
    // Adds a parameter that is missing or blank and never replaces a filled one. So the link beats
    // the entry, and of several calls for one name the first with a value wins. With
    // "sni=&alpn=h3" in the link, the entry's sni is filled in while its alpn is ignored.
    auto fillBlank = [&params](const char* name, const std::optional<QString>& value) {
        if (!value)
            return;
        const QString key = QString::fromLatin1(name);
        auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == key; });
        if (it == params.end())
            params.append({key, *value});
        else if (it->second.trimmed().isEmpty())
            it->second = *value;
    };
    fillBlank("sni", json::firstString(entry, {"sni", "server_name", "serverName", "peer"}));
    fillBlank("alpn", json::nonBlankString(json::find(entry, "alpn")));
    fillBlank("obfs-password", json::firstString(entry, {"obfs-password", "obfs_password", "obfsPassword"}));
    // Comes after the entry's own members, so the transport object only supplies what they left
    // open. Its "host" is accepted as the last choice for the SNI; the entry's own "host" is not,
    // as that is the node address.
    if (const Json* transport = json::find(entry, "transport"); transport && transport->is_object()) {
        fillBlank("sni", json::nonBlankString(json::firstNonNull(
                             *transport, {"sni", "server_name", "serverName", "peer", "host"})));
        fillBlank("alpn", json::nonBlankString(json::find(*transport, "alpn")));
        fillBlank("obfs-password", json::nonBlankString(json::firstNonNull(
                                       *transport, {"obfs-password", "obfs_password", "obfsPassword"})));
    }
    return uri->withQuery(params);
}

// VLESS and Trojan root links fit an entry only on the entry's own port.
std::optional<QString> linkOnEntryPort(const std::optional<QString>& link, const Json& entry) {
    if (!link)
        return std::nullopt;
    const auto port = json::intValue(json::find(entry, "port"));
    // An entry without a readable port takes the link whatever port it has.
    if (!port)
        return link;
    const auto uri = ShareUri::parse(*link);
    // With 8443 in the entry, a link on 443 is refused, and so is one that does not parse or has
    // no port. The entry then gets no link.
    if (uri && uri->port && *uri->port == *port)
        return link;
    return std::nullopt;
}

// For each protocol the profile's own link names are looked up before the "_root_" ones. Hysteria2
// links are completed from the entry instead of being matched on port; protocols other than these
// three get nothing.
std::optional<QString> credentialForEndpoint(const Json& active, const Json& entry, const QString& protocol) {
    if (protocol == u"hysteria2") {
        const auto link = json::nonBlankString(
            json::firstNonNull(active, {"hysteria2_link", "hy2_link", "hysteria_link", "_root_hysteria2_link",
                                        "_root_hy2_link", "_root_hysteria_link"}));
        if (!link)
            return std::nullopt;
        return hydrateHysteria2Credential(*link, entry);
    }
    if (protocol == u"vless")
        return linkOnEntryPort(
            json::nonBlankString(json::firstNonNull(active, {"vless_link", "_root_vless_link"})), entry);
    if (protocol == u"trojan")
        return linkOnEntryPort(
            json::nonBlankString(json::firstNonNull(active, {"trojan_link", "_root_trojan_link"})), entry);
    return std::nullopt;
}

// Link-less endpoint entries take their credential from the profile's own links; absent when none did.
std::optional<Json> hydrateEndpointCredentials(const Json& active) {
    const Json* endpoints = json::find(active, "endpoints");
    if (!endpoints || !endpoints->is_array())
        return std::nullopt;
    // Edits go to a copy, because active may be the caller's own document.
    Json list = *endpoints;
    bool hydrated = false;
    for (Json& entry : list) {
        // An entry that brings its own link keeps it untouched.
        if (!entry.is_object() || !normalizedConfigLink(entry).isEmpty())
            continue;
        const QString protocol = normalizeProtocol(json::firstString(entry, {"protocol", "type"}), QString());
        // A disabled entry is never connected; handing it the root's link would only make the stored
        // form (which always carries "vless_link") read back as a different profile.
        const Json* enabled = json::find(entry, "enabled");
        if (enabled && enabled->is_boolean() && !enabled->get<bool>())
            continue;
        if (auto credential = credentialForEndpoint(active, entry, protocol)) {
            // Stored in the entry itself, so that VpnEndpoint::fromJson reads it like a link the
            // provider sent.
            entry["uri"] = toStd(*credential);
            hydrated = true;
        }
    }
    // Absent tells the caller to go on with the map it has, which spares copying the whole
    // document.
    if (!hydrated)
        return std::nullopt;
    Json copy = active;
    copy["endpoints"] = std::move(list);
    return copy;
}

// One bad entry does not cost the user the profile: the two expected failures are counted and
// their messages kept, in list order. Other exceptions pass through. Elements that are not objects
// are passed over without being counted.
QList<VpnEndpoint> parseEndpoints(const Json& active, std::int64_t& skipped, QStringList& reasons) {
    QList<VpnEndpoint> endpoints;
    const Json* list = json::find(active, "endpoints");
    if (!list || !list->is_array())
        return endpoints;
    endpoints.reserve(qsizetype(list->size()));
    for (const Json& entry : *list) {
        if (!entry.is_object())
            continue;
        try {
            endpoints.append(VpnEndpoint::fromJson(entry));
        } catch (const FormatError& e) {
            ++skipped;
            reasons << e.message();
        } catch (const UnsupportedTransportException& e) {
            ++skipped;
            reasons << e.message();
        }
    }
    return endpoints;
}

// A list without a single usable address gives absent, not an empty list, so both cases look the
// same to callers.
std::optional<QStringList> exitIpList(const Json* value) {
    if (!value || !value->is_array())
        return std::nullopt;
    QStringList ips;
    for (const Json& item : *value) {
        if (auto ip = json::nonBlankString(&item))
            ips << *ip;
    }
    if (ips.isEmpty())
        return std::nullopt;
    return ips;
}

bool isBlank(const std::optional<QString>& text) {
    return !text || text->trimmed().isEmpty();
}

} // namespace

VpnProfile VpnProfile::fromJson(const Json& root) {
    if (!root.is_object())
        throw FormatError(QStringLiteral("VPN profile is not a JSON object"));
    // The two optionals own the maps that the references below point into, so they must live until
    // the end of this method.
    const std::optional<Json> selected = activeProfileJson(root);
    const Json& afterSelection = selected ? *selected : root;
    // Must follow the selection, which supplies both the "_root_" links and the endpoint entry
    // made from a bare profile.
    const std::optional<Json> hydrated = hydrateEndpointCredentials(afterSelection);
    const Json& active = hydrated ? *hydrated : afterSelection;

    Fields f;
    f.endpoints = parseEndpoints(active, f.skippedEndpointCount, f.skippedEndpointReasons);
    // Takes the first VLESS link in list order, not by priority, and looks at disabled endpoints
    // too. It is only a default for the lookup that follows.
    for (const VpnEndpoint& endpoint : f.endpoints) {
        if (endpoint.protocol() == u"vless" && !endpoint.configLink().trimmed().isEmpty()) {
            f.vlessLink = endpoint.configLink();
            break;
        }
    }
    // A link the profile states itself beats the one found among the endpoints.
    if (auto link = json::nonBlankString(json::find(active, "vless_link")))
        f.vlessLink = *link;
    f.hysteria2Link =
        json::nonBlankString(json::firstNonNull(active, {"hysteria2_link", "hy2_link", "hysteria_link"}));

    if (f.endpoints.isEmpty()) {
        const Json* list = json::find(active, "endpoints");
        // A list that had entries but gave no endpoint is an error; falling back to the legacy
        // links would hide the rejection. An empty list does go on to them.
        if (list && list->is_array() && !list->empty())
            throw FormatError(QStringLiteral("All endpoints rejected"));
        if (!f.hysteria2Link) {
            // Checked here because the legacy factories do not validate their link.
            validateActiveTransport(QStringLiteral("vless"), f.vlessLink);
            f.endpoints = {VpnEndpoint::primary(f.vlessLink), VpnEndpoint::reservePlaceholder()};
        } else {
            f.endpoints = {VpnEndpoint::primaryHysteria2(*f.hysteria2Link)};
            // With both links Hysteria2 comes first at priority 0 and VLESS stands behind it at
            // 10. Without a VLESS link the list has one endpoint and no placeholder.
            if (!f.vlessLink.trimmed().isEmpty()) {
                validateActiveTransport(QStringLiteral("vless"), f.vlessLink);
                f.endpoints.append(VpnEndpoint::fallbackVless(f.vlessLink));
            }
        }
    }

    f.expiresAt = json::timeValue(json::find(active, "expires_at"));
    f.manifestVersion = json::intValue(json::find(active, "manifest_version")).value_or(1);
    f.generatedAt = json::timeValue(json::find(active, "generated_at"));
    f.profileId =
        json::firstString(active, {"profile_id", "profileId", "selected_profile_id", "selectedProfileId"});
    f.allowedExitIps = exitIpList(json::find(active, "allowed_exit_ips"));
    return VpnProfile(std::move(f));
}

// Shows the profile after selection but before links are filled in. When the root is the profile,
// or the selection fails, the input comes back unchanged, so the caller need not handle a
// FormatError.
Json VpnProfile::debugActiveProfileJson(const Json& map) {
    try {
        if (auto active = activeProfileJson(map))
            return *active;
    } catch (const FormatError&) {
    }
    return map;
}

// Writes the flat single-profile form without a profile list, so reading it back skips the
// selection step. The count and reasons of skipped endpoints are not stored.
Json VpnProfile::toJson() const {
    Json out = Json::object();
    out["manifest_version"] = _f.manifestVersion;
    if (!isBlank(_f.profileId))
        out["profile_id"] = toStd(*_f.profileId);
    if (_f.generatedAt)
        out["generated_at"] = toStd(json::formatIsoTime(*_f.generatedAt));
    // Written even when empty. On reading, a blank value is ignored and the first VLESS endpoint
    // supplies the link.
    out["vless_link"] = toStd(_f.vlessLink);
    if (_f.hysteria2Link)
        out["hysteria2_link"] = toStd(*_f.hysteria2Link);
    if (_f.expiresAt)
        out["expires_at"] = toStd(json::formatIsoTime(*_f.expiresAt));
    if (_f.allowedExitIps) {
        Json ips = Json::array();
        for (const QString& ip : *_f.allowedExitIps)
            ips.push_back(toStd(ip));
        out["allowed_exit_ips"] = std::move(ips);
    }
    Json endpoints = Json::array();
    // Uses the stored order, not the sorted one, so the order of entries with equal priority
    // survives a round trip.
    for (const VpnEndpoint& endpoint : _f.endpoints)
        endpoints.push_back(endpoint.toJson());
    out["endpoints"] = std::move(endpoints);
    return out;
}

QList<VpnEndpoint> VpnProfile::allEndpoints() const {
    if (!_f.endpoints.isEmpty()) {
        QList<VpnEndpoint> ordered = _f.endpoints;
        // Stable, so equal priorities keep their list order: A 10, B 0, C 10 become B, A, C. The
        // sort works on a copy and leaves the profile unchanged.
        std::stable_sort(ordered.begin(), ordered.end(), [](const VpnEndpoint& a, const VpnEndpoint& b) {
            return a.priority() < b.priority();
        });
        return ordered;
    }
    // Reached only by profiles built directly from fields, since fromJson either fills the list or
    // throws.
    if (isBlank(_f.hysteria2Link))
        return {VpnEndpoint::primary(_f.vlessLink), VpnEndpoint::reservePlaceholder()};
    return {VpnEndpoint::primaryHysteria2(*_f.hysteria2Link), VpnEndpoint::fallbackVless(_f.vlessLink)};
}

// Keeps the priority order of allEndpoints. The result may be empty, and callers must allow for
// that.
QList<VpnEndpoint> VpnProfile::enabledEndpoints() const {
    QList<VpnEndpoint> usable;
    for (const VpnEndpoint& endpoint : allEndpoints()) {
        if (endpoint.enabled() && !endpoint.configLink().isEmpty())
            usable.append(endpoint);
    }
    return usable;
}

// Chosen by id, not by priority; among several with that id the lowest priority number wins.
// Without one, an endpoint is made from the VLESS link, which may be empty.
VpnEndpoint VpnProfile::primaryEndpoint() const {
    for (const VpnEndpoint& endpoint : allEndpoints()) {
        if (endpoint.id() == u"primary")
            return endpoint;
    }
    return VpnEndpoint::primary(_f.vlessLink);
}

QString VpnProfile::location() const {
    return primaryEndpoint().location();
}

QString VpnProfile::serverIp() const {
    return primaryEndpoint().serverIp();
}

// Joins what affects the connection into one text that can be compared. Labels, locations and
// expiry are left out, so changing only those gives the same signature. Reordering entries of
// different priority does not change it either, as the list is sorted first. The text contains the
// full share links and must be kept as private as the profile itself.
QString VpnProfile::signature() const {
    QStringList endpoints;
    for (const VpnEndpoint& e : allEndpoints()) {
        endpoints << QStringList{e.id(), e.protocol(),
                                 e.enabled() ? QStringLiteral("true") : QStringLiteral("false"),
                                 QString::number(e.priority()), e.configLink()}
                         .join(QLatin1Char(':'));
    }
    return QStringList{_f.hysteria2Link.value_or(QString()), _f.vlessLink, endpoints.join(QLatin1Char('|')),
                       _f.allowedExitIps.value_or(QStringList()).join(QLatin1Char(','))}
        .join(QLatin1Char('|'));
}

} // namespace tavrin
