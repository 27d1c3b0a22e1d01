// The tunnel core's configuration document: layout per routing mode, inbounds, node addresses, the
// whole document of every combination of mode, main inbound, ad blocking, probe password and ping targets
// (stored pretty-printed, compared as ordered values), and the exact compact bytes of one of them.

#include "base/errors.h"
#include "config/build_config.h"
#include "core_config_check/config_schema.h"
#include "runtime/windows_sing_box_config_builder.h"
#include "support/json_diff.h"
#include "support/real_core.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using namespace tavrin;

namespace {

// The one node link behind every document built here. Its host is also the first entry of
// kPublicNodes, yet the rows without public nodes expect no rule 2 with this same link: that rule
// comes from the node address inputs, not from the link.
const QString kLink =
    QStringLiteral("vless://2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21@203.0.113.5:443?security=tls&type=ws"
                   "&sni=node5.tavrin.test&host=node5.tavrin.test&path=%2Fws#Node%205");
// Four entries of which two survive as ping targets: the second is trimmed, the private one
// dropped and the repeat of the first removed. Rule 2 in numberedRule spells out exactly that
// result.
const QStringList kPublicNodes = {QStringLiteral("203.0.113.5"), QStringLiteral(" 203.0.113.6 "),
                                  QStringLiteral("10.1.1.1"), QStringLiteral("203.0.113.5")};
// All three are well-formed IPv4 once trimmed, but private, loopback or shared, so none is a ping
// target and rule 2 must be absent. This tests the filter, which an empty list would not.
const QStringList kPrivateNodes = {QStringLiteral(" 10.0.0.1 "), QStringLiteral("127.0.0.1"),
                                   QStringLiteral("100.64.0.9")};
const QStringList kDomestic = {QStringLiteral("vk.com"), QStringLiteral("yandex.ru")};
const QStringList kExtra = {QStringLiteral("rutracker.org"), QStringLiteral("linkedin.com")};

// Starts from an explicit array so that an empty list gives [] and not a null value. The order of
// the items is kept, since the JSON comparison counts it.
Json strings(const QStringList& items) {
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(item.toStdString());
    return list;
}

template <std::size_t N> Json strings(const std::array<std::string_view, N>& items) {
    Json list = Json::array();
    for (auto item : items)
        list.push_back(std::string(item));
    return list;
}

// Takes the literal's bytes as they are, so non-ASCII text such as the .рф suffix reaches the
// parser as UTF-8. The text must hold no zero byte, which would end it early.
Json parsed(const char* text) {
    return json::parse(QByteArray(text));
}

// The rules of the split modes behind the local proxy, where a request comes by name: names of one
// label go direct, the lookup of what the name rules left (at the default server, or at home), and the
// two halves of rule 15, the names before the lookup and the addresses after it.
constexpr int kResolve = 0;
// Zero and the values from 100 up lie outside the table's 1 to 17, so one row of routeLayout_data
// can mix both kinds in a single list of numbers.
constexpr int kResolveAtHome = 100;
constexpr int kOneLabel = 101;
constexpr int kBlockedNames = 102;
constexpr int kBlockedAddresses = 103;

// The route rules by their number in the document's rule table, written out independently of the
// builder. Rule 2 lists the public nodes of kPublicNodes; rules 12 and 14 the lists given.
Json numberedRule(int n, const QStringList& domestic, const QStringList& extra) {
    // One copy feeds both the domain match and the override address of rule 1, so the expected
    // name and its target cannot drift apart.
    const std::string captive(config::kCaptiveCheckHost);
    switch (n) {
    // Names no server, so the DNS section decides where to ask. In the mode that uses this rule
    // that section sends domestic suffixes to dns-local, as domesticLookupsAtHome checks.
    case kResolve:
        return parsed(R"({"inbound":["mixed-in"],"action":"resolve"})");
    case kResolveAtHome:
        return parsed(R"({"inbound":["mixed-in"],"action":"resolve","server":"dns-local"})");
    // The pattern matches a name without any dot: "printer" goes direct, "printer.lan" is left to
    // the later rules.
    case kOneLabel:
        return parsed(R"({"domain_regex":["^[^.]+$"],"outbound":"direct"})");
    case kBlockedNames:
        return parsed(R"({"rule_set":["ru-blocked-site"],"outbound":"proxy"})");
    case kBlockedAddresses:
        return parsed(R"({"rule_set":["ru-blocked-ip"],"outbound":"proxy"})");
    case 1:
        // Whatever port the probe asked for, the connection leaves for port 443 of the same host.
        // The port is a JSON number, and a string would not compare equal.
        return Json{{"inbound", Json::array({"probe-in"})}, {"network", "tcp"},
                    {"domain", Json::array({captive})},     {"outbound", "proxy"},
                    {"override_address", captive},          {"override_port", 443}};
    // The two networks are written out and not computed from kPublicNodes; otherwise a mistake in
    // trimming, filtering or removing repeats could appear on both sides and go unseen.
    case 2:
        return parsed(
            R"({"inbound":["probe-in"],"network":"tcp","ip_cidr":["203.0.113.5/32","203.0.113.6/32"],
                          "port":[443],"outbound":"direct"})");
    // Has to follow rules 1 and 2, as the first match decides: it turns away everything else that
    // came in by the probe inbound, which would otherwise fall through to the general rules.
    case 3:
        return parsed(R"({"inbound":["probe-in"],"action":"reject"})");
    case 4:
        // Must come before rule 5, which matches on the protocol that sniffing finds.
        return parsed(R"({"action":"sniff"})");
    case 5:
        return parsed(R"({"protocol":"dns","action":"hijack-dns"})");
    case 6:
        return Json{{"domain", strings(config::kTunnelProviderHosts)}, {"outbound", "proxy"}};
    case 7:
        // Matches addresses only. Behind the local proxy in the split modes a request still
        // carries a name at this point, which is why those rows place 7 after the lookup.
        return parsed(R"({"ip_is_private":true,"outbound":"direct"})");
    case 8:
        // Rule 8 matches by suffix and rule 9 by whole host name, so the two lists cannot be
        // merged into one field.
        return Json{{"domain_suffix", strings(config::kAdBlockSuffixes)}, {"outbound", "block"}};
    case 9:
        return Json{{"domain", strings(config::kAdBlockHosts)}, {"outbound", "block"}};
    case 10:
        return Json{{"domain_suffix", strings(config::kForcedProxySuffixes)}, {"outbound", "proxy"}};
    case 11:
        // The constant already carries its prefix length, unlike the resolver address of rule 13,
        // which is a bare address and gets /32 appended.
        return Json{{"ip_cidr", Json::array({std::string(config::kForcedProxyNetwork)})},
                    {"outbound", "proxy"}};
    case 12:
        // With an empty list this would be a rule with an empty suffix array. The builder leaves
        // rule 12 out then, so a row with no domestic names must not list 12; the same holds for
        // 14 and the extra names.
        return Json{{"domain_suffix", strings(domestic)}, {"outbound", "direct"}};
    case 13:
        return Json{{"ip_cidr", Json::array({std::string(config::kSecondResolverAddress) + "/32"})},
                    {"outbound", "proxy"}};
    case 14:
        return Json{{"domain_suffix", strings(extra)}, {"outbound", "proxy"}};
    case 15:
        // The undivided form, for the tun, where packets carry addresses. Either set is enough for
        // a match. Behind the proxy kBlockedNames and kBlockedAddresses stand in its place, on the
        // two sides of the lookup.
        return parsed(R"({"rule_set":["ru-blocked-site","ru-blocked-ip"],"outbound":"proxy"})");
    case 16:
        // The last suffix is the ASCII form of the third, so a name in that zone matches whichever
        // way it is written.
        return parsed(R"({"domain_suffix":[".ru",".su",".рф","xn--p1ai"],"outbound":"direct"})");
    case 17:
        // The set is a plain string here but an array in rule 15. The comparison is of JSON
        // values, so the form counts.
        return parsed(R"({"rule_set":"ru-ip","outbound":"direct"})");
    }
    // A number outside the table gives null, which equals no rule object, so a mistyped row fails
    // its comparison.
    return {};
}

// Builds the expected entry of one downloaded rule set. The host is the second of the names that
// rule 6 sends through the proxy, and the download takes the proxy outbound as well.
Json ruleSet(const char* tag, const char* file) {
    return Json{{"type", "remote"},
                {"tag", tag},
                {"format", "binary"},
                {"url", "https://" + std::string(config::kTunnelProviderHosts[1]) + "/rule-set/" + file},
                {"download_detour", "proxy"},
                {"update_interval", "1h"}};
}

// A routing mode with the name it bears in the golden file names. An empty mode means that none is
// chosen, which is a case of its own and not a default for standard.
struct Variant {
    const char* modeName;
    std::optional<RoutingMode> mode;
};

// The names are parts of file names on disk: renaming one orphans its 16 documents, and
// compactBytes holds "ru_direct" in a literal path.
const Variant kModes[] = {{"standard", RoutingMode::standard},
                          {"none", std::nullopt},
                          {"blocked_vpn", RoutingMode::blockedThroughVpn},
                          {"ru_direct", RoutingMode::russianAppsDirect},
                          {"kill_switch", RoutingMode::killSwitch}};

QString goldenDir() {
    return QStringLiteral(TAVRIN_GOLDEN_DIR);
}

// Only the presence of the variable counts, so setting it to 0 or to nothing also rewrites the
// golden files.
bool updatingGolden() {
    return qEnvironmentVariableIsSet("TAVRIN_UPDATE_GOLDEN");
}

// The golden documents' inputs: a probe password and public node addresses are each optional.
SingBoxConfigInputs goldenInputs(std::optional<RoutingMode> mode, const QString& kind, bool adBlock,
                                 bool password, bool ping) {
    // Fields not assigned below keep their defaults. The values fixed here, such as the probe
    // port, are stored in every golden document, so changing one means writing them all again.
    SingBoxConfigInputs in;
    in.routingMode = mode;
    in.mainInboundKind = kind;
    in.adBlock = adBlock;
    in.probePort = 20809;
    // Left unset otherwise, which is not the same as empty: probeInbound shows that an empty
    // password still produces a user entry.
    if (password)
        in.probePassword = QStringLiteral("0f808e6e0dfc6de01d410fedc8e5d771");
    // Without ping targets the list is still filled, with addresses the builder has to filter out.
    in.nodeAddresses = ping ? kPublicNodes : kPrivateNodes;
    // The runtime hands the lists over only in the modes that use them; the builder ignores them in
    // the others, which the documents of those modes show.
    in.domesticDirectDomains = kDomestic;
    in.extraBlockedDomains = kExtra;
    return in;
}

// Writes text as a golden file (TAVRIN_UPDATE_GOLDEN set) or reads it back.
bool goldenText(const QString& path, QByteArray& text) {
    // The text goes in or comes out by mode: when updating it is what gets written, otherwise it
    // is replaced by the file's content. The file is not opened in text mode, so line ends stay as
    // they are and compactBytes can compare bytes.
    QFile file(path);
    if (updatingGolden()) {
        // Creates missing directories, so a first update works from an empty tree. Its result is
        // not needed, as the open on the next line fails if the directory is not there.
        QDir().mkpath(QFileInfo(path).path());
        // A short write counts as failure, so a truncated golden file is reported during the
        // update itself.
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    }
    // A missing golden file fails the test and is not created on the fly. The caller's text is
    // left untouched then.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    text = file.readAll();
    return true;
}

} // namespace

// Lets the optional mode travel through the test data columns and QFETCH. The macro specializes a
// Qt template, so it has to stand outside the unnamed namespace and before the first use.
Q_DECLARE_METATYPE(std::optional<RoutingMode>)

class SingBoxConfigTest : public QObject {
    Q_OBJECT

private slots:
    void routeLayout_data();
    void routeLayout();
    void mainInbound_data();
    void mainInbound();
    void domesticLookupsAtHome_data();
    void domesticLookupsAtHome();
    void probeInbound();
    void documentFrame();
    void listsWrittenUnchanged();
    void refusedLinkLeavesNoDocument();
    void nodeAddresses_data();
    void nodeAddresses();
    void goldenDocuments_data();
    void goldenDocuments();
    void compactBytes();
};

// Each row gives the inputs and the numbers of the expected rules in their order, which
// numberedRule turns into JSON. The order is part of the check, because the first matching rule
// decides where a connection goes.
void SingBoxConfigTest::routeLayout_data() {
    QTest::addColumn<std::optional<RoutingMode>>("mode");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("adBlock");
    QTest::addColumn<bool>("publicNodes");
    QTest::addColumn<QStringList>("domestic");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QList<int>>("rules");
    QTest::addColumn<QStringList>("ruleSets");
    QTest::addColumn<QString>("final");

    const QStringList none;
    const QString proxy = QStringLiteral("system_proxy");
    const QString tun = QStringLiteral("tun");
    const QStringList blockedSets{QStringLiteral("ru-blocked-site"), QStringLiteral("ru-blocked-ip")};
    using L = QList<int>;
    // Both domain lists are handed over, yet neither 12 nor 14 is expected: this mode ignores
    // them.
    QTest::newRow("standard") << std::optional(RoutingMode::standard) << proxy << false << true << kDomestic
                              << kExtra << L{1, 2, 3, 4, 5, 6, 7} << none << "proxy";
    // Only private nodes, so 2 is missing from the list. Otherwise it is the standard layout with
    // the ad rules 8 and 9 at its end, so no mode routes as standard does.
    QTest::newRow("no mode, ads, no public node")
        << std::optional<RoutingMode>() << proxy << true << false << kDomestic << kExtra
        << L{1, 3, 4, 5, 6, 7, 8, 9} << none << "proxy";
    // The routing equals that of standard with ads; what sets the kill switch apart is the strict
    // route of the tun inbound, checked in mainInbound.
    QTest::newRow("kill switch, ads")
        << std::optional(RoutingMode::killSwitch) << proxy << true << true << kDomestic << kExtra
        << L{1, 2, 3, 4, 5, 6, 7, 8, 9} << none << "proxy";
    // By name, the names the tunnel takes come before the lookup at home, which the rest needs for the
    // address rules, and the domestic-direct list still before the blocked lists; ad names first.
    QTest::newRow("blocked only, ads: ads before every mode rule")
        << std::optional(RoutingMode::blockedThroughVpn) << proxy << true << true << kDomestic << kExtra
        << L{1,
             2,
             3,
             4,
             5,
             6,
             8,
             9,
             kOneLabel,
             10,
             12,
             14,
             kBlockedNames,
             kResolveAtHome,
             7,
             11,
             13,
             kBlockedAddresses}
        << blockedSets << "direct";
    // Without the lists the order of the rest does not change: names first, then the lookup at
    // home, then the address rules 7, 11, 13 and the blocked addresses.
    QTest::newRow("blocked only, both lists empty: 12 and 14 absent, 13 and 15 stay")
        << std::optional(RoutingMode::blockedThroughVpn) << proxy << false << true << none << none
        << L{1, 2, 3, 4, 5, 6, kOneLabel, 10, kBlockedNames, kResolveAtHome, 7, 11, 13, kBlockedAddresses}
        << blockedSets << "direct";
    // Here 7 returns to its place before the mode rules, the one-label rule is gone and 15 is
    // whole again.
    QTest::newRow("blocked only, tun: packets carry addresses, no lookup")
        << std::optional(RoutingMode::blockedThroughVpn) << tun << false << true << kDomestic << kExtra
        << L{1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15} << blockedSets << "direct";
    // 16 comes after the lookup although it matches names. The lookup goes to the default server,
    // except for domestic names, which the DNS rules send home. What no rule takes goes to the
    // proxy, the reverse of the blocked-only mode.
    QTest::newRow("domestic direct") << std::optional(RoutingMode::russianAppsDirect) << proxy << false
                                     << true << kDomestic << kExtra
                                     << L{1, 2, 3, 4, 5, 6, kOneLabel, 10, 12, kResolve, 7, 11, 16, 17}
                                     << QStringList{QStringLiteral("ru-ip")} << "proxy";
    // The extra names are given but no 14 follows, since only the blocked-only mode uses them. The
    // emptied domestic list removes 12, while the fixed suffixes of 16 stay.
    QTest::newRow("domestic direct, ads, empty domestic list")
        << std::optional(RoutingMode::russianAppsDirect) << proxy << true << false << none << kExtra
        << L{1, 3, 4, 5, 6, 8, 9, kOneLabel, 10, kResolve, 7, 11, 16, 17}
        << QStringList{QStringLiteral("ru-ip")} << "proxy";
    QTest::newRow("domestic direct, tun")
        << std::optional(RoutingMode::russianAppsDirect) << tun << false << true << kDomestic << kExtra
        << L{1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 16, 17} << QStringList{QStringLiteral("ru-ip")} << "proxy";
}

void SingBoxConfigTest::routeLayout() {
    QFETCH(std::optional<RoutingMode>, mode);
    QFETCH(QString, kind);
    QFETCH(bool, adBlock);
    QFETCH(bool, publicNodes);
    QFETCH(QStringList, domestic);
    QFETCH(QStringList, extra);
    QFETCH(QList<int>, rules);
    QFETCH(QStringList, ruleSets);
    QFETCH(QString, final);

    SingBoxConfigInputs in;
    in.routingMode = mode;
    in.mainInboundKind = kind;
    in.adBlock = adBlock;
    in.nodeAddresses = publicNodes ? kPublicNodes : kPrivateNodes;
    in.domesticDirectDomains = domestic;
    in.extraBlockedDomains = extra;
    const Json doc = WindowsSingBoxConfigBuilder().build(kLink, in);

    // The whole route section is rebuilt and compared at once, so a surplus rule or an unexpected
    // key fails as surely as a missing one.
    Json route = Json::object();
    route["rules"] = Json::array();
    for (int n : rules)
        route["rules"].push_back(numberedRule(n, domestic, extra));
    // The key is expected only when there are sets; an empty array in its place would not equal a
    // document that has no such key.
    if (!ruleSets.isEmpty()) {
        route["rule_set"] = Json::array();
        for (const QString& tag : ruleSets) {
            const char* file = tag == u"ru-blocked-site" ? "geosite-ru-blocked.srs"
                               : tag == u"ru-blocked-ip" ? "geoip-ru-blocked.srs"
                                                         : "geoip-ru.srs";
            // The temporary string lives until the end of this statement, and ruleSet copies the
            // tag into its JSON before that, so the pointer does not outlive it.
            route["rule_set"].push_back(ruleSet(tag.toStdString().c_str(), file));
        }
    }
    route["final"] = final.toStdString();
    route["auto_detect_interface"] = true;
    // Under the TUN's IPv4-only DNS the outbounds' lookups keep both families.
    route["default_domain_resolver"] =
        kind == u"tun" ? Json{{"server", "dns-local"}, {"strategy", "prefer_ipv4"}} : Json("dns-local");
    TAVRIN_COMPARE_JSON(doc.at("route"), route);
}

void SingBoxConfigTest::mainInbound_data() {
    QTest::addColumn<std::optional<RoutingMode>>("mode");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");

    // The placeholder stands without quotes, so "true" or "false" filled in becomes a JSON boolean
    // and not a string.
    const QString tun = QStringLiteral(
        R"({"type":"tun","tag":"tun-in","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"mtu":1500,"stack":"system","auto_route":true,"strict_route":%1})");
    const QString mixed =
        QStringLiteral(R"({"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":%1})")
            .arg(config::kLocalProxyPort);
    QTest::newRow("tun, standard") << std::optional(RoutingMode::standard) << "tun" << tun.arg("false");
    QTest::newRow("tun, no mode") << std::optional<RoutingMode>() << "tun" << tun.arg("false");
    QTest::newRow("tun, blocked only")
        << std::optional(RoutingMode::blockedThroughVpn) << "tun" << tun.arg("false");
    // The one combination with a strict route: it takes both the tun and the kill switch. The next
    // row has the same mode without the tun and shows no trace of it.
    QTest::newRow("tun, kill switch: strict route")
        << std::optional(RoutingMode::killSwitch) << "tun" << tun.arg("true");
    QTest::newRow("system proxy, kill switch: mixed")
        << std::optional(RoutingMode::killSwitch) << "system_proxy" << mixed;
    // The kind is compared by exact case, so "TUN" is not the tun and gets the local proxy like
    // any unknown word.
    QTest::newRow("any other kind: mixed") << std::optional(RoutingMode::standard) << "TUN" << mixed;
}

void SingBoxConfigTest::mainInbound() {
    QFETCH(std::optional<RoutingMode>, mode);
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    SingBoxConfigInputs in;
    in.routingMode = mode;
    in.mainInboundKind = kind;
    const Json doc = WindowsSingBoxConfigBuilder().build(kLink, in);
    // The main inbound is expected first; the probe inbound follows at index 1, where probeInbound
    // looks for it.
    TAVRIN_COMPARE_JSON(doc.at("inbounds").at(0), json::parse(expected.toUtf8()));
    // Only the tun inbound answers no AAAA: a node without IPv6 would drop what the TUN accepted.
    Json dns = doc.at("dns");
    // The default server is the remote one whatever the inbound or mode; only the strategy depends
    // on the kind.
    QCOMPARE(dns.at("final"), Json("dns-remote"));
    if (kind == u"tun")
        QCOMPARE(dns.at("strategy"), Json("ipv4_only"));
    else
        QVERIFY(!dns.contains("strategy"));
}

void SingBoxConfigTest::domesticLookupsAtHome_data() {
    QTest::addColumn<std::optional<RoutingMode>>("mode");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("rules"); // empty: the DNS section has none
    // The given list and the fixed suffixes share one rule, the list first. With an empty list the
    // suffixes stay alone, as documentFrame expects.
    QTest::newRow("domestic direct by name: the domestic list and suffixes at home")
        << std::optional(RoutingMode::russianAppsDirect) << "system_proxy"
        << R"([{"domain_suffix":["vk.com","yandex.ru",".ru",".su",".рф","xn--p1ai"],"server":"dns-local"}])";
    QTest::newRow("domestic direct, tun") << std::optional(RoutingMode::russianAppsDirect) << "tun"
                                          << "";
    // No DNS rule is needed because kResolveAtHome carries the server in the route rule itself.
    QTest::newRow("blocked only: the lookup names its server")
        << std::optional(RoutingMode::blockedThroughVpn) << "system_proxy"
        << "";
    QTest::newRow("standard") << std::optional(RoutingMode::standard) << "system_proxy"
                              << "";
}

void SingBoxConfigTest::domesticLookupsAtHome() {
    QFETCH(std::optional<RoutingMode>, mode);
    QFETCH(QString, kind);
    QFETCH(QString, rules);
    SingBoxConfigInputs in;
    in.routingMode = mode;
    in.mainInboundKind = kind;
    in.domesticDirectDomains = kDomestic;
    const Json dns = WindowsSingBoxConfigBuilder().build(kLink, in).at("dns");
    // The key has to be absent, not present with an empty array, hence the separate check.
    if (rules.isEmpty())
        QVERIFY(!dns.contains("rules"));
    else
        TAVRIN_COMPARE_JSON(dns.at("rules"), json::parse(rules.toUtf8()));
}

void SingBoxConfigTest::probeInbound() {
    SingBoxConfigInputs in;
    in.probePort = 31337;
    // Letters outside ASCII show that the password reaches the document unescaped and unaltered.
    in.probePassword = QStringLiteral("pässwörd");
    const WindowsSingBoxConfigBuilder builder;
    TAVRIN_COMPARE_JSON(builder.build(kLink, in).at("inbounds").at(1),
                        parsed(R"({"type":"mixed","tag":"probe-in","listen":"127.0.0.1","listen_port":31337,
                                   "users":[{"username":"tn","password":"pässwörd"}]})"));
    // With no password the users key disappears altogether, and the inbound takes connections
    // without a login.
    in.probePassword.reset();
    TAVRIN_COMPARE_JSON(
        builder.build(kLink, in).at("inbounds").at(1),
        parsed(R"({"type":"mixed","tag":"probe-in","listen":"127.0.0.1","listen_port":31337})"));
    // An empty password is still a password: the user entry stays.
    in.probePassword = QString();
    QCOMPARE(builder.build(kLink, in).at("inbounds").at(1).at("users").at(0).at("password"), Json(""));
}

void SingBoxConfigTest::documentFrame() {
    SingBoxConfigInputs in;
    // Chosen because this mode, without a domestic list, still writes a DNS rule, so the frame
    // shows that section in full; its .рф suffix also serves the byte checks at the end.
    in.routingMode = RoutingMode::russianAppsDirect;
    const Json doc = WindowsSingBoxConfigBuilder().build(kLink, in);

    // The empty server, inbounds, first outbound and route are placeholders filled in below. What
    // is written out here is the fixed frame: log, cache, DNS and the direct and block outbounds.
    Json expected =
        parsed(R"({"log":{"level":"warn","timestamp":true},"experimental":{"cache_file":{"enabled":true}},
        "dns":{"servers":[{"tag":"dns-remote","type":"tcp","server":"","server_port":53,"detour":"proxy"},
                          {"tag":"dns-local","type":"local"}],
               "rules":[{"domain_suffix":[".ru",".su",".рф","xn--p1ai"],"server":"dns-local"}],
               "final":"dns-remote"},"inbounds":[],"outbounds":[{},{"type":"direct","tag":"direct"},
        {"type":"block","tag":"block"}],"route":{}})");
    expected["dns"]["servers"][0]["server"] = std::string(config::kPublicResolverAddress);
    // Taken from the document itself, as is the route below, so this test says nothing about their
    // content; mainInbound, probeInbound and routeLayout check that.
    expected["inbounds"] = doc.at("inbounds");
    // Built separately from the same link, which shows that the document holds the outbound
    // unchanged and in first place.
    expected["outbounds"][0] = WindowsSingBoxConfigBuilder().buildOutbound(kLink);
    expected["route"] = doc.at("route");
    TAVRIN_COMPARE_JSON(doc, expected);

    // Compact UTF-8 with characters outside ASCII written as themselves.
    const QByteArray bytes = json::dump(doc);
    // The four escaped bytes are рф in UTF-8, and the quotes around them make sure the whole
    // suffix is found as one string.
    QVERIFY(bytes.contains(QByteArray("\".\xd1\x80\xd1\x84\"")));
    QVERIFY(!bytes.contains("\\u"));
    // The search covers string values too, so a value with a comma and a space in it would fail
    // here even in compact output.
    QVERIFY(!bytes.contains(": ") && !bytes.contains(", ") && !bytes.contains('\n'));
}

void SingBoxConfigTest::listsWrittenUnchanged() {
    SingBoxConfigInputs in;
    in.routingMode = RoutingMode::blockedThroughVpn;
    // Padding, capitals, a repeat after trimming and lowering, and a non-ASCII name: the builder
    // must neither normalize nor drop any of them. Cleaning the lists is left to whoever fills the
    // inputs.
    in.domesticDirectDomains = {QStringLiteral(" VK.com "), QStringLiteral("vk.com"),
                                QStringLiteral("пример.рф")};
    in.extraBlockedDomains = {QStringLiteral("not a domain"), QString()};
    const Json rules = WindowsSingBoxConfigBuilder().build(kLink, in).at("route").at("rules");
    // With no public node and no ad rules the order is 1, 3, 4, 5, 6, one label, 10, 12, 14,
    // blocked names, lookup, 7, 11, 13, blocked addresses: 15 rules. That puts 12 at index 7 and
    // 14 at index 8, the positions read below.
    QCOMPARE(rules.size(), std::size_t(15));
    TAVRIN_COMPARE_JSON(
        rules.at(7),
        (Json{{"domain_suffix", Json::array({" VK.com ", "vk.com", "пример.рф"})}, {"outbound", "direct"}}));
    TAVRIN_COMPARE_JSON(rules.at(8),
                        (Json{{"domain_suffix", Json::array({"not a domain", ""})}, {"outbound", "proxy"}}));
}

void SingBoxConfigTest::refusedLinkLeavesNoDocument() {
    SingBoxConfigInputs in;
    // The inputs are plain defaults, so the link alone causes the error. It leaves build as an
    // exception, and the caller never gets a partial document. The two links raise different
    // types, which callers can tell apart.
    QVERIFY_THROWS_EXCEPTION(ArgumentError, WindowsSingBoxConfigBuilder().build(
                                                QStringLiteral("tuic://id:pw@203.0.113.1?insecure=1"), in));
    QVERIFY_THROWS_EXCEPTION(FormatError,
                             WindowsSingBoxConfigBuilder().build(QStringLiteral("trojan://%@h:1"), in));
}

void SingBoxConfigTest::nodeAddresses_data() {
    QTest::addColumn<QStringList>("input");
    QTest::addColumn<QStringList>("sanitized");
    QTest::addColumn<QStringList>("pingTargets");

    QTest::newRow("empty") << QStringList() << QStringList() << QStringList();
    // Trimming comes before the comparison, so the padded and the bare form of an address count as
    // one: four entries become two, in the order of their first appearance.
    QTest::newRow("trimmed, repeats kept once at their first place")
        << QStringList{" 203.0.113.7\t", "203.0.113.8", "203.0.113.7", "\n203.0.113.8 "}
        << QStringList{"203.0.113.7", "203.0.113.8"} << QStringList{"203.0.113.7", "203.0.113.8"};
    // Each octet must be plain digits up to 255 without sign or leading zero, and there must be
    // exactly four. The last two entries are well formed and so pass the first filter, but neither
    // is a ping target.
    QTest::newRow("malformed entries dropped")
        << QStringList{"203.0.113.07", "203.0.113.256", "+203.0.113.1",   "203.0.113", "203.0.113.1.5",
                       "203.0.113.-1", "203..113.1",    "203.0.113.1000", "host.test", "",
                       "2001:db8::1",  "0.0.0.0",       "255.255.255.255"}
        << QStringList{"0.0.0.0", "255.255.255.255"} << QStringList();
    // The first ten entries lie inside the excluded ranges, some at their edges. The next six lie
    // just outside: 172.15 and 172.32 frame 172.16 to 172.31, and 100.63 and 100.128 frame the
    // shared range. With the last one, 7 of 17 remain.
    QTest::newRow("private, loopback, link-local, shared and multicast are not ping targets")
        << QStringList{"10.2.3.4",    "127.0.0.1",  "169.254.1.1", "172.16.0.1",  "172.31.255.255",
                       "192.168.1.1", "100.64.0.1", "100.127.9.9", "224.0.0.1",   "240.1.1.1",
                       "172.15.0.1",  "172.32.0.1", "100.63.0.1",  "100.128.0.1", "169.253.1.1",
                       "192.169.0.1", "1.1.1.1"}
        << QStringList{"10.2.3.4",    "127.0.0.1",  "169.254.1.1", "172.16.0.1",  "172.31.255.255",
                       "192.168.1.1", "100.64.0.1", "100.127.9.9", "224.0.0.1",   "240.1.1.1",
                       "172.15.0.1",  "172.32.0.1", "100.63.0.1",  "100.128.0.1", "169.253.1.1",
                       "192.169.0.1", "1.1.1.1"}
        << QStringList{"172.15.0.1",  "172.32.0.1",  "100.63.0.1", "100.128.0.1",
                       "169.253.1.1", "192.169.0.1", "1.1.1.1"};
}

void SingBoxConfigTest::nodeAddresses() {
    QFETCH(QStringList, input);
    QFETCH(QStringList, sanitized);
    QFETCH(QStringList, pingTargets);
    // Both functions get the same raw list, so pingTargetAddresses has to trim and remove repeats
    // by itself; callers need not sanitize first.
    QCOMPARE(WindowsSingBoxConfigBuilder::sanitizeNodeAddresses(input), sanitized);
    QCOMPARE(WindowsSingBoxConfigBuilder::pingTargetAddresses(input), pingTargets);
}

void SingBoxConfigTest::goldenDocuments_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<std::optional<RoutingMode>>("mode");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("adBlock");
    QTest::addColumn<bool>("password");
    QTest::addColumn<bool>("ping");
    // Five modes, two inbounds and three switches give 5 x 2 x 2 x 2 x 2 = 80 rows, each with a
    // file of its own.
    for (const Variant& v : kModes) {
        for (const char* kind : {"tun", "system_proxy"}) {
            for (bool ads : {true, false}) {
                for (bool password : {true, false}) {
                    for (bool ping : {true, false}) {
                        // Serves as row name and file stem alike, for example
                        // "standard-tun-ads-pw-ping". A change to the pattern makes the stored
                        // files unreachable.
                        const QString name =
                            QStringLiteral("%1-%2-%3-%4-%5")
                                .arg(QLatin1String(v.modeName), QLatin1String(kind), ads ? "ads" : "noads",
                                     password ? "pw" : "nopw", ping ? "ping" : "noping");
                        QTest::newRow(qPrintable(name))
                            << name << v.mode << QString::fromLatin1(kind) << ads << password << ping;
                    }
                }
            }
        }
    }
}

void SingBoxConfigTest::goldenDocuments() {
    QFETCH(QString, name);
    QFETCH(std::optional<RoutingMode>, mode);
    QFETCH(QString, kind);
    QFETCH(bool, adBlock);
    QFETCH(bool, password);
    QFETCH(bool, ping);
    // The stored documents contain host names set at build time, so a build with other values
    // would differ in every one of them. This one constant stands for the whole set.
    if (config::kCaptiveCheckHost != "captive.tavrin.test")
        QSKIP("the golden documents hold the default build values");

    const Json actual =
        WindowsSingBoxConfigBuilder().build(kLink, goldenInputs(mode, kind, adBlock, password, ping));
    // The stand-in core reads the document as strictly as the real one.
    const auto coreError = coreconfig::configError(json::dump(actual).toStdString());
    // Runs before goldenText, so a document that the checker refuses is never stored as golden.
    // The conditional keeps the message from reading an empty result.
    QVERIFY2(!coreError, coreError ? coreError->c_str() : "");

    const QString path = goldenDir() + u'/' + name + QStringLiteral(".json");
    // When updating, this is the text that gets written; otherwise goldenText replaces it with the
    // stored one. The last argument of dump keeps non-ASCII characters unescaped, so the files
    // stay readable.
    QByteArray text = QByteArray::fromStdString(actual.dump(2, ' ', false) + '\n');
    QVERIFY2(goldenText(path, text), qPrintable(path));
    TAVRIN_VERIFY_REAL_CORE(text);
    // After an update the text is the one just written, and comparing it with its own source would
    // prove nothing.
    if (updatingGolden())
        return;
    // Parsed again before the comparison, so the indentation of the stored file does not matter
    // here; compactBytes is the test that counts every byte.
    const Json expected = json::parse(text);
    QVERIFY2(expected == actual,
             qPrintable(name + QStringLiteral(": ") + testing::jsonDifference(expected, actual)));
}

// The bytes the core reads: no white space, non-ASCII (the .рф suffix) written as itself.
void SingBoxConfigTest::compactBytes() {
    if (config::kCaptiveCheckHost != "captive.tavrin.test")
        QSKIP("the golden documents hold the default build values");
    // The three switches are ads, password and ping, and have to agree with the file name below,
    // which is a literal and not derived from them.
    const QByteArray actual = json::dump(WindowsSingBoxConfigBuilder().build(
        kLink, goldenInputs(RoutingMode::russianAppsDirect, QStringLiteral("tun"), true, true, true)));
    const QString path = goldenDir() + QStringLiteral("/compact/ru_direct-tun-ads-pw-ping.json");
    // Begins as a copy because goldenText writes this very value when updating; the comparison
    // below then holds trivially. In a normal run the stored bytes take its place.
    QByteArray expected = actual;
    QVERIFY2(goldenText(path, expected), qPrintable(path));
    TAVRIN_VERIFY_REAL_CORE(expected);
    // Compares raw bytes, so key order, spacing and escaping all count, even where the parsed
    // values would be equal.
    const QString diff = testing::bytesDifference(expected, actual);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

QTEST_GUILESS_MAIN(SingBoxConfigTest)
#include "test_sing_box_config.moc"
