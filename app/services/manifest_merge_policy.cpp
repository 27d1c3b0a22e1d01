/*
 * merge indexes the profile's enabled credentials once and then asks the index for a credential
 * for each enabled node, in manifest order. The index tries the same id first, then the same
 * protocol, address and port, and last a credential whose link can be moved to the node's host.
 * The transport-key functions bring the spellings used in links and in nodes to one form, so that
 * this last step can compare them. A node without a credential is left out, and the profile's
 * single links are picked from the endpoints that were built.
 */
#include "services/manifest_merge_policy.h"

#include "base/uri.h"
#include "models/endpoint_reading.h"
#include "models/message_keys.h"

#include <QHash>
#include <QSet>

#include <initializer_list>
#include <vector>

namespace tavrin::manifest_merge {

namespace {

using Params = QList<QPair<QString, QString>>;

// Overwrites the first parameter of that name where it stands, so the link keeps its parameter
// order; a new name goes to the end.
void setParam(Params& params, const QString& name, const QString& value) {
    for (auto& [key, current] : params) {
        if (key == name) {
            current = value;
            return;
        }
    }
    params.append({name, value});
}

// Each named member of the node's transport that is a non-blank string replaces or adds that parameter.
void copyManifestTransportFields(const ManifestNode& node, Params& params,
                                 std::initializer_list<const char*> names) {
    // A member that is missing or blank in the node leaves the credential's own parameter
    // untouched.
    for (const char* name : names) {
        if (auto value = json::nonBlankString(json::find(node.transport(), name)))
            setParam(params, QString::fromLatin1(name), *value);
    }
}

} // namespace

// Absent both for a link that does not parse and for one that names no port; no default port is
// filled in.
std::optional<int> endpointPort(const VpnEndpoint& endpoint) {
    const auto uri = ShareUri::parse(endpoint.configLink().trimmed());
    return uri ? uri->port : std::nullopt;
}

// The protocol decides first: hysteria2 gives "hy2" whatever the transport says. Otherwise the
// text is trimmed and lowered before the two aliases are replaced, so " WebSocket " becomes "ws",
// while a name without an alias, such as "grpc", passes through.
QString normalizeTransportKey(const QString& protocol, const QString& transport) {
    if (protocol == QLatin1String("hysteria2"))
        return QStringLiteral("hy2");
    const QString key = transport.trimmed().toLower();
    if (key == QLatin1String("websocket"))
        return QStringLiteral("ws");
    if (key == QLatin1String("http_upgrade"))
        return QStringLiteral("httpupgrade");
    return key;
}

// "type" wins over "transport", which is read only when "type" is absent. The scheme "hy2" is
// first mapped to the protocol name nodes use, so such a link gets the same key as a hysteria2
// node. A link that does not parse, or that has neither parameter under another scheme, gives an
// empty key.
QString transportKeyForLink(const QString& link) {
    const auto uri = ShareUri::parse(link.trimmed());
    if (!uri)
        return QString();
    const QString protocol = uri->scheme == QLatin1String("hy2") ? QStringLiteral("hysteria2") : uri->scheme;
    auto transport = uri->parameter(QStringLiteral("type"));
    if (!transport)
        transport = uri->parameter(QStringLiteral("transport"));
    return normalizeTransportKey(protocol, transport.value_or(QString()));
}

// A value that is not a string is compared by its JSON text, so the number 5 gives the key "5"
// rather than an error.
QString transportKeyForNode(const ManifestNode& node) {
    const Json* value = json::firstNonNull(node.transport(), {"type", "network"});
    QString text;
    if (value)
        text = value->is_string() ? json::toQString(value->get_ref<const std::string&>())
                                  : json::toQString(value->dump());
    return normalizeTransportKey(node.protocol(), text);
}

// Works on a parsed copy of the link: only the query, host and port are replaced, and the rest of
// the credential is carried over.
std::optional<QString> rehostCredentialLink(const QString& link, const ManifestNode& node) {
    auto uri = ShareUri::parse(link.trimmed());
    if (!uri || uri->host.isEmpty() || !uri->port)
        return std::nullopt;
    Params params = uri->queryParameters();
    const QString& protocol = node.protocol();
    if (protocol == QLatin1String("hysteria2")) {
        copyManifestTransportFields(node, params,
                                    {"sni", "server_name", "serverName", "peer", "alpn", "obfs-password",
                                     "obfs_password", "obfsPassword"});
    } else if (protocol == QLatin1String("vless") || protocol == QLatin1String("trojan")) {
        // Trojan links become "ws" here whatever the node's transport says; a vless link becomes
        // "httpupgrade" only when the node's key is exactly that. The type is written under both
        // names because transportKeyForLink accepts either.
        const QString type =
            protocol == QLatin1String("vless") && transportKeyForNode(node) == QLatin1String("httpupgrade")
                ? QStringLiteral("httpupgrade")
                : QStringLiteral("ws");
        setParam(params, QStringLiteral("security"), QStringLiteral("tls"));
        setParam(params, QStringLiteral("type"), type);
        setParam(params, QStringLiteral("transport"), type);
        copyManifestTransportFields(node, params, {"path", "host"});
    } else {
        return std::nullopt;
    }
    // The two host fields are set together. An IPv6 literal needs brackets in the raw form, as its
    // colons would otherwise run into the one before the port.
    uri->host = node.host().toLower();
    uri->rawHost = node.host().contains(QLatin1Char(':')) ? QLatin1Char('[') + node.host() + QLatin1Char(']')
                                                          : node.host();
    uri->port = int(node.port());
    return uri->withQuery(params);
}

namespace {

// The credentials with what the rules compare, worked out once per merge: every node would otherwise
// parse every link again.
class CredentialIndex {
public:
    // Keeps a reference to the list, not a copy, so the list must outlive the index and stay
    // unchanged: the hashes store positions in it.
    explicit CredentialIndex(const QList<VpnEndpoint>& credentials) : _credentials(credentials) {
        _ports.reserve(credentials.size());
        _transportKeys.reserve(credentials.size());
        for (qsizetype i = 0; i < credentials.size(); ++i) {
            const VpnEndpoint& c = credentials[i];
            const auto port = endpointPort(c);
            _ports.push_back(port);
            _transportKeys.push_back(transportKeyForLink(c.configLink()));
            // With duplicate ids, or duplicate addresses below, the first credential in the list
            // wins.
            if (!_byId.contains(c.id()))
                _byId.insert(c.id(), i);
            // A credential whose link has no port cannot be found by address, though it can still
            // be found by id.
            if (port && !_byAddress.contains(addressKey(c.protocol(), c.serverIp(), *port)))
                _byAddress.insert(addressKey(c.protocol(), c.serverIp(), *port), i);
            _hosts.insert(c.serverIp());
        }
    }

    // The first two lookups return the credential with its link untouched. The last covers a node
    // whose address is known only from another protocol or port: with a hysteria2 credential on
    // host A and a vless one on host B, port 443, a vless node on A:443 gets B's link moved to A,
    // provided canRehost agrees. List order decides between several candidates.
    std::optional<VpnEndpoint> find(const ManifestNode& node, const SignedNodeManifest& manifest) const {
        if (auto it = _byId.constFind(node.nodeId()); it != _byId.constEnd())
            return _credentials[*it];
        if (auto it = _byAddress.constFind(addressKey(node.protocol(), node.host(), node.port()));
            it != _byAddress.constEnd())
            return _credentials[*it];
        // Re-hosting needs some credential of this user on the node's address at all.
        if (!_hosts.contains(node.host()))
            return std::nullopt;
        const QString nodeKey = transportKeyForNode(node);
        for (qsizetype i = 0; i < _credentials.size(); ++i) {
            if (!canRehost(i, node, manifest, nodeKey))
                continue;
            const VpnEndpoint& credential = _credentials[i];
            const auto link = rehostCredentialLink(credential.configLink(), node);
            if (!link)
                continue;
            // The moved credential describes the node's address, so the expected exit address is
            // taken from the node too and is absent when the host is not an IP literal.
            VpnEndpoint::Fields f;
            f.id = credential.id();
            f.titleKey = credential.titleKey();
            f.location = credential.location();
            f.protocol = credential.protocol();
            f.enabled = credential.enabled();
            f.priority = credential.priority();
            f.serverIp = node.host();
            f.expectedExitIp = endpoint_reading::ipLiteralOrNull(node.host());
            f.configLink = *link;
            return VpnEndpoint(std::move(f));
        }
        return std::nullopt;
    }

    // Both the node's host and the credential's present address must be on the manifest's exit
    // list, and protocol, port and transport key must be equal. A link therefore changes host
    // only; one on port 8443 is not used for a node on 443.
    bool canRehost(qsizetype i, const ManifestNode& node, const SignedNodeManifest& manifest,
                   const QString& nodeTransportKey) const {
        const VpnEndpoint& credential = _credentials[i];
        if (credential.protocol() != node.protocol() || !credential.enabled() ||
            credential.configLink().trimmed().isEmpty())
            return false;
        const QStringList& allowed = manifest.allowedExitIps();
        if (!allowed.contains(node.host()) || !allowed.contains(credential.serverIp()))
            return false;
        return _ports[i] && *_ports[i] == node.port() && _transportKeys[i] == nodeTransportKey;
    }

private:
    // The zero characters keep neighbouring parts apart: without them host "h1" with port 23 and
    // host "h12" with port 3 would both end in "h123".
    static QString addressKey(const QString& protocol, const QString& host, std::int64_t port) {
        return protocol + QChar(0) + host + QChar(0) + QString::number(port);
    }

    const QList<VpnEndpoint>& _credentials;
    // This list and the next run parallel to _credentials: entry i of each belongs to credential
    // i, so all three must keep the same length and order.
    std::vector<std::optional<int>> _ports;
    QStringList _transportKeys;
    QHash<QString, qsizetype> _byId;
    QHash<QString, qsizetype> _byAddress;
    QSet<QString> _hosts;
};

} // namespace

VpnProfile merge(const VpnProfile& profile, const SignedNodeManifest& manifest) {
    const QList<VpnEndpoint> credentials = profile.enabledEndpoints();
    const CredentialIndex index(credentials);
    QList<VpnEndpoint> built;
    for (const ManifestNode& node : manifest.nodes()) {
        if (!node.enabled())
            continue;
        const auto credential = index.find(node, manifest);
        if (!credential)
            continue;
        VpnEndpoint::Fields f;
        f.id = node.nodeId();
        const QString role = node.role().toLower();
        f.titleKey = role == QLatin1String("reserve") || role == QLatin1String("fallback")
                         ? message_keys::kServersReserve
                         : message_keys::kServersPrimary;
        // The most specific label present is used: city, then location, then country, then the
        // fixed text.
        f.location = node.city().value_or(
            node.location().value_or(node.country().value_or(QStringLiteral("Finland"))));
        f.serverIp = node.host();
        // A node host given as a name has no address to expect, so the credential's expected exit
        // address is kept for it.
        const auto nodeIp = endpoint_reading::ipLiteralOrNull(node.host());
        f.expectedExitIp = nodeIp ? nodeIp : credential->expectedExitIp();
        f.configLink = credential->configLink();
        f.protocol = node.protocol();
        f.enabled = true;
        f.priority = node.priority();
        f.country = node.country();
        f.city = node.city();
        f.flagEmoji = node.flag();
        built.push_back(VpnEndpoint(std::move(f)));
    }

    // Searches in manifest order and pays no attention to priority.
    auto firstLink = [&](const char* protocol) -> std::optional<QString> {
        for (const VpnEndpoint& e : built) {
            if (e.protocol() == QLatin1String(protocol) && !e.configLink().trimmed().isEmpty())
                return e.configLink();
        }
        return std::nullopt;
    };
    VpnProfile::Fields out;
    // With no endpoints the link is emptied, so the old one does not outlive its servers. With
    // endpoints but no vless link among them, the incoming profile's link stays.
    out.vlessLink = built.isEmpty() ? QString() : firstLink("vless").value_or(profile.vlessLink());
    out.hysteria2Link = firstLink("hysteria2");
    out.expiresAt = profile.expiresAt();
    // The list is moved only now because firstLink reads it by reference; moved any earlier, it
    // would leave nothing to search.
    out.endpoints = std::move(built);
    out.manifestVersion = manifest.manifestVersion();
    out.generatedAt = manifest.generatedAt();
    if (!manifest.profileId().isEmpty())
        out.profileId = manifest.profileId();
    out.allowedExitIps = manifest.allowedExitIps();
    out.skippedEndpointCount = 0;
    return VpnProfile(std::move(out));
}

} // namespace tavrin::manifest_merge
