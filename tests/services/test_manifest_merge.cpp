/*
 * Merges user profiles, which hold credentials, with manifests, which hold nodes, and checks which
 * endpoints come out and where each of their fields was taken from. A credential can serve a node
 * by equal id, by equal protocol, host and port, or by having its link rewritten to the node's
 * host under stricter conditions; an enabled node that none of these serves is left out. The
 * builders at the top give the two sides different values, so an assertion on a merged field tells
 * its source. No signature is checked here: manifests are built straight from JSON.
 */
#include "models/manifest_verification.h"
#include "services/manifest_merge_policy.h"
#include "services/vpn_config_service.h"

#include "support/endpoint_ids.h"

#include <QTest>

using namespace tavrin;
using tavrin::testing::endpointIds;

namespace {

const QString kUser = QStringLiteral("0b5f6c4e-1f2a-4c3b-9d8e-7a6b5c4d3e2f");

QString vless(const QString& host, const QString& query, const QString& port = QStringLiteral("443")) {
    return QStringLiteral("vless://") + kUser + QLatin1Char('@') + host +
           (port.isEmpty() ? QString() : QLatin1Char(':') + port) + QLatin1Char('?') + query +
           QStringLiteral("#me");
}

// The host goes into serverIp only; the link is passed separately and has to name the same host if
// the case needs them to agree. Title, location, exit address, priority and country are fixed
// values that the nodes below do not use, so any of them found in a result came from the
// credential.
VpnEndpoint credential(const QString& id, const QString& protocol, const QString& host, const QString& link) {
    VpnEndpoint::Fields f;
    f.id = id;
    f.titleKey = QStringLiteral("servers_primary");
    f.location = QStringLiteral("Somewhere");
    f.serverIp = host;
    f.expectedExitIp = QStringLiteral("198.51.100.77");
    f.configLink = link;
    f.protocol = protocol;
    f.enabled = true;
    f.priority = 3;
    f.country = QStringLiteral("CredCountry");
    return VpnEndpoint(std::move(f));
}

// Both links, the profile id, the exit list and the skipped count are marked as input values. A
// merged profile that shows one of them has carried it over instead of taking the manifest's.
VpnProfile profileOf(QList<VpnEndpoint> endpoints,
                     QString vlessLink = QStringLiteral("vless://legacy@192.0.2.99:443")) {
    VpnProfile::Fields f;
    f.vlessLink = std::move(vlessLink);
    f.hysteria2Link = QStringLiteral("hy2://input@192.0.2.98:443");
    f.expiresAt = QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC);
    f.endpoints = std::move(endpoints);
    f.profileId = QStringLiteral("input-profile");
    f.allowedExitIps = QStringList{QStringLiteral("192.0.2.250")};
    f.skippedEndpointCount = 2;
    return VpnProfile(std::move(f));
}

// The allowed exits are an argument beside the JSON, not a member of it, so a test can vary them
// without touching the nodes. The default list allows both addresses used for re-hosting.
SignedNodeManifest manifestOf(Json nodes, QStringList allowed = {QStringLiteral("192.0.2.10"),
                                                                 QStringLiteral("192.0.2.20")}) {
    return SignedNodeManifest::fromJson(
        Json{{"manifest_version", 4}, {"profile_id", "m-1"}, {"nodes", std::move(nodes)}},
        std::move(allowed));
}

// Members of extra are written last and replace a basic member of the same name.
Json node(const char* id, const char* protocol, const char* host, int port, Json extra = Json::object()) {
    Json n = {{"node_id", id}, {"protocol", protocol}, {"host", host}, {"port", port}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        n[it.key()] = it.value();
    return n;
}

} // namespace

class ManifestMergeTest : public QObject {
    Q_OBJECT
private slots:
    // By id the credential is taken whatever its address; the endpoint has the node's identity.
    void matchesById() {
        const QString link = vless(QStringLiteral("192.0.2.55"), QStringLiteral("security=tls&type=ws"),
                                   QStringLiteral("8443"));
        const auto profile = profileOf(
            {credential(QStringLiteral("n1"), QStringLiteral("vless"), QStringLiteral("192.0.2.55"), link)});
        const auto merged = VpnConfigService::mergeProfileWithManifestPolicy(
            profile,
            manifestOf(Json::array(
                {node("n1", "vless", "192.0.2.10", 443,
                      {{"role", "Reserve"}, {"city", "Helsinki"}, {"country", "Finland"}, {"flag", "F"}})})));
        QCOMPARE(merged.endpoints().size(), 1);
        const VpnEndpoint& e = merged.endpoints()[0];
        QCOMPARE(e.id(), QStringLiteral("n1"));
        QCOMPARE(e.serverIp(), QStringLiteral("192.0.2.10"));
        QCOMPARE(e.expectedExitIp(), std::optional<QString>(QStringLiteral("192.0.2.10")));
        QCOMPARE(e.configLink(), link);
        // The role "Reserve" decides both the title key and the priority of 10 below; the
        // credential had servers_primary and 3.
        QCOMPARE(e.titleKey(), QStringLiteral("servers_reserve"));
        QCOMPARE(e.location(), QStringLiteral("Helsinki"));
        QCOMPARE(e.priority(), 10);
        QCOMPARE(e.country(), std::optional<QString>(QStringLiteral("Finland")));
        QCOMPARE(e.flagEmoji(), std::optional<QString>(QStringLiteral("F")));
        // The result is the manifest's profile; only the links of the input live on.
        QCOMPARE(merged.vlessLink(), link);
        // No Hysteria2 endpoint was merged, so the input's hy2 link is dropped. The VLESS link
        // behaves differently: it falls back to the input's when other endpoints were merged, as
        // matchesByProtocolAddressAndPort shows.
        QVERIFY(!merged.hysteria2Link());
        // The manifest built here has no expiry of its own; the date is the one of the input
        // profile.
        QCOMPARE(merged.expiresAt(), profile.expiresAt());
        QCOMPARE(merged.manifestVersion(), 4);
        QCOMPARE(merged.profileId(), std::optional<QString>(QStringLiteral("m-1")));
        QCOMPARE(merged.allowedExitIps(),
                 std::optional<QStringList>({QStringLiteral("192.0.2.10"), QStringLiteral("192.0.2.20")}));
        QCOMPARE(merged.skippedEndpointCount(), 0);
    }

    void matchesByProtocolAddressAndPort() {
        // The two links differ only in the port, and the credential ids a and b differ from the
        // node ids x and y, so the port has to decide. The nodes say "hy2" and the credentials
        // "hysteria2", which must count as one protocol.
        const QString noPort = QStringLiteral("hy2://pw@host.example?sni=a");
        const QString withPort = QStringLiteral("hy2://pw@host.example:8443?sni=a");
        const auto profile = profileOf({credential(QStringLiteral("a"), QStringLiteral("hysteria2"),
                                                   QStringLiteral("host.example"), noPort),
                                        credential(QStringLiteral("b"), QStringLiteral("hysteria2"),
                                                   QStringLiteral("host.example"), withPort)});
        const auto merged = VpnConfigService::mergeProfileWithManifestPolicy(
            profile, manifestOf(Json::array(
                         {node("x", "hy2", "host.example", 8443), node("y", "hy2", "host.example", 9443)})));
        // "a" has no explicit port and never matches; "y" finds nothing on its port and cannot be re-hosted
        // (the host name is not an allowed exit).
        QCOMPARE(endpointIds(merged), QStringList{QStringLiteral("x")});
        QCOMPARE(merged.endpoints()[0].configLink(), withPort);
        // The exit address follows the node's host only when that host is an allowed exit.
        // "host.example" is not in the list, so the credential's own value stays.
        QCOMPARE(merged.endpoints()[0].expectedExitIp(),
                 std::optional<QString>(QStringLiteral("198.51.100.77")));
        // The node names no city and the credential says "Somewhere", so this text is a default
        // and not taken from either side.
        QCOMPARE(merged.endpoints()[0].location(), QStringLiteral("Finland"));
        QCOMPARE(merged.hysteria2Link(), std::optional<QString>(withPort));
        QCOMPARE(merged.vlessLink(),
                 QStringLiteral("vless://legacy@192.0.2.99:443")); // no VLESS endpoint merged
    }

    // A credential of another node is moved to the node's address when the manifest allows both.
    void rehostsWhereAllowed() {
        // Old values for security and path stand in the link so that the rewrite has something to
        // replace.
        const QString wsLink = vless(QStringLiteral("192.0.2.10"),
                                     QStringLiteral("security=none&type=ws&path=%2Fold&encryption=none"));
        // c1 supplies the link to be moved. h is on the node's host with another protocol and
        // cannot serve a VLESS node, but it shows that the user has something on that host, which
        // re-hosting requires.
        const QList<VpnEndpoint> credentials = {
            credential(QStringLiteral("c1"), QStringLiteral("vless"), QStringLiteral("192.0.2.10"), wsLink),
            credential(QStringLiteral("h"), QStringLiteral("hysteria2"), QStringLiteral("192.0.2.20"),
                       QStringLiteral("hy2://pw@192.0.2.20:443"))};
        const auto merged = VpnConfigService::mergeProfileWithManifestPolicy(
            profileOf(credentials),
            manifestOf(Json::array({node(
                "n20", "vless", "192.0.2.20", 443,
                {{"transport", {{"type", "websocket"}, {"path", "/new"}, {"host", " cdn.example "}}}})})));
        QCOMPARE(merged.endpoints().size(), 1);
        const VpnEndpoint& e = merged.endpoints()[0];
        QCOMPARE(e.id(), QStringLiteral("n20"));
        QCOMPARE(e.serverIp(), QStringLiteral("192.0.2.20"));
        // Parameters already in the link are replaced where they stand, new ones go to the end:
        // security=none becomes tls, %2Fold becomes %2Fnew, encryption stays, then transport=ws
        // and the trimmed host are appended. The user id and the fragment survive. The comparison
        // is on the whole text, so a change in parameter order fails it too.
        QCOMPARE(e.configLink(),
                 QStringLiteral("vless://") + kUser +
                     QStringLiteral("@192.0.2.20:443?security=tls&type=ws&path=%2Fnew&encryption=none"
                                    "&transport=ws&host=cdn.example#me"));
        QCOMPARE(e.expectedExitIp(), std::optional<QString>(QStringLiteral("192.0.2.20")));
    }

    void rehostsHysteria2WithTheNodesTransport() {
        const QString link = QStringLiteral("hysteria2://pw@192.0.2.10:443?sni=old&obfs=salamander");
        const auto profile = profileOf(
            {credential(QStringLiteral("c"), QStringLiteral("hysteria2"), QStringLiteral("192.0.2.10"), link),
             credential(QStringLiteral("t"), QStringLiteral("trojan"), QStringLiteral("192.0.2.20"),
                        QStringLiteral("trojan://p@192.0.2.20:443?type=ws"))});
        const auto merged = VpnConfigService::mergeProfileWithManifestPolicy(
            profile,
            manifestOf(Json::array({node(
                "n", "hysteria2", "192.0.2.20", 443,
                {{"transport", {{"sni", " new.example "}, {"obfs-password", "s3"}, {"path", "/x"}}}})})));
        QCOMPARE(merged.endpoints().size(), 1);
        // The sni is trimmed and replaced in place, obfs is kept and obfs-password is appended.
        // The node's path does not appear, as it has no place in a Hysteria2 link, and the scheme
        // stays "hysteria2" as written.
        QCOMPARE(
            merged.endpoints()[0].configLink(),
            QStringLiteral("hysteria2://pw@192.0.2.20:443?sni=new.example&obfs=salamander&obfs-password=s3"));
    }

    // Each condition of re-hosting refuses on its own.
    void rehostingRefusals_data() {
        QTest::addColumn<QString>("credentialLink");
        QTest::addColumn<QString>("nodeTransport");
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<bool>("credentialOnNodeHost");
        QTest::addColumn<QString>("protocol");
        const QStringList both = {QStringLiteral("192.0.2.10"), QStringLiteral("192.0.2.20")};
        const QString ws = vless(QStringLiteral("192.0.2.10"), QStringLiteral("security=tls&type=ws"));
        QTest::newRow("control: re-hosted") << ws << "ws" << both << true << "vless";
        QTest::newRow("nothing of the user on the node's host") << ws << "ws" << both << false << "vless";
        QTest::newRow("node host not allowed")
            << ws << "ws" << QStringList{QStringLiteral("192.0.2.10")} << true << "vless";
        QTest::newRow("credential host not allowed")
            << ws << "ws" << QStringList{QStringLiteral("192.0.2.20")} << true << "vless";
        QTest::newRow("other port") << vless(QStringLiteral("192.0.2.10"),
                                             QStringLiteral("security=tls&type=ws"), QStringLiteral("8443"))
                                    << "ws" << both << true << "vless";
        QTest::newRow("no explicit port")
            << vless(QStringLiteral("192.0.2.10"), QStringLiteral("security=tls&type=ws"), QString()) << "ws"
            << both << true << "vless";
        QTest::newRow("other transport")
            << vless(QStringLiteral("192.0.2.10"), QStringLiteral("security=tls&type=httpupgrade")) << "ws"
            << both << true << "vless";
        // The hosts, the port and the user's presence on the node's host are all in order here;
        // the protocol alone is the reason.
        QTest::newRow("anytls is never re-hosted")
            << QStringLiteral("anytls://pw@192.0.2.10:443") << "" << both << true << "anytls";
    }
    void rehostingRefusals() {
        QFETCH(QString, credentialLink);
        QFETCH(QString, nodeTransport);
        QFETCH(QStringList, allowed);
        QFETCH(bool, credentialOnNodeHost);
        QFETCH(QString, protocol);
        QList<VpnEndpoint> credentials = {
            credential(QStringLiteral("c"), protocol, QStringLiteral("192.0.2.10"), credentialLink)};
        // The tuic entry has another protocol and port than the node, since being on the same host
        // is enough for this condition.
        if (credentialOnNodeHost)
            credentials << credential(QStringLiteral("other"), QStringLiteral("tuic"),
                                      QStringLiteral("192.0.2.20"),
                                      QStringLiteral("tuic://id:pw@192.0.2.20:9000"));
        // The node's id matches no credential and its host is not that of the credential under
        // test, so an endpoint can only come from re-hosting. The c_str() pointer is valid just to
        // the end of this statement, by which time node() has copied the text into JSON.
        const auto merged = VpnConfigService::mergeProfileWithManifestPolicy(
            profileOf(credentials),
            manifestOf(Json::array({node("n", json::toStd(protocol).c_str(), "192.0.2.20", 443,
                                         {{"transport", {{"type", json::toStd(nodeTransport)}}}})}),
                       allowed));
        // The expectation is read from the row's name: a new row that should be re-hosted has to
        // start with "control", or it is expected to be refused.
        const bool expected = QByteArray(QTest::currentDataTag()).startsWith("control");
        QCOMPARE(merged.endpoints().size(), expected ? 1 : 0);
    }

    void transportKeys() {
        using namespace manifest_merge;
        // For Hysteria2 the scheme alone gives the key, and type=ws is ignored. The blanks around
        // the link are trimmed first.
        QCOMPARE(transportKeyForLink(QStringLiteral(" hy2://p@h:1?type=ws ")), QStringLiteral("hy2"));
        // Case and underscore are normalised, and "transport" is read when "type" is absent.
        QCOMPARE(transportKeyForLink(QStringLiteral("vless://u@h:1?transport=HTTP_UPGRADE")),
                 QStringLiteral("httpupgrade"));
        // With both parameters present "type" wins, so grpc is not looked at, and WebSocket is
        // folded to ws.
        QCOMPARE(transportKeyForLink(QStringLiteral("vless://u@h:1?type=WebSocket&transport=grpc")),
                 QStringLiteral("ws"));
        QCOMPARE(transportKeyForLink(QStringLiteral("::not a link")), QString());
        // A node may name its transport under "network" as well as "type"; the value is trimmed
        // and lower-cased like that of a link.
        const auto n =
            ManifestNode::fromJson(node("n", "trojan", "h", 1, {{"transport", {{"network", " WS "}}}}));
        QCOMPARE(transportKeyForNode(n), QStringLiteral("ws"));
    }

    void nodesAndCredentialsThatDoNotMeet() {
        const QString link = vless(QStringLiteral("192.0.2.10"), QStringLiteral("security=tls&type=ws"));
        const auto profile = profileOf(
            {credential(QStringLiteral("n1"), QStringLiteral("vless"), QStringLiteral("192.0.2.10"), link)});
        // n1 matches by id and twin by protocol, host and port. lonely is on a host that is not an
        // allowed exit and where the user has no credential, so neither matching nor re-hosting
        // can serve it.
        const auto merged = VpnConfigService::mergeProfileWithManifestPolicy(
            profile, manifestOf(Json::array({node("off", "vless", "192.0.2.10", 443, {{"enabled", false}}),
                                             node("n1", "vless", "192.0.2.10", 443),
                                             node("twin", "vless", "192.0.2.10", 443),
                                             node("lonely", "vless", "192.0.2.77", 443)})));
        // The disabled node stays out even with a credential; one credential serves two nodes.
        QCOMPARE(endpointIds(merged), (QStringList{QStringLiteral("n1"), QStringLiteral("twin")}));
        QCOMPARE(merged.endpoints()[1].configLink(), link);

        const auto none = VpnConfigService::mergeProfileWithManifestPolicy(
            profile, manifestOf(Json::array({node("lonely", "vless", "192.0.2.77", 443)})));
        QVERIFY(none.endpoints().isEmpty());
        QVERIFY(none.enabledEndpoints().isEmpty());
        // With no endpoint at all the input's VLESS link is not used as a fallback, so an unserved
        // manifest yields an empty link instead of the legacy one.
        QCOMPARE(none.vlessLink(), QString());
    }
};

QTEST_GUILESS_MAIN(ManifestMergeTest)
#include "test_manifest_merge.moc"
