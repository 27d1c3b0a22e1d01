/*
 * Checks how VpnProfile turns a server's JSON answer into endpoints, how it picks among them, and
 * how it writes itself back. Most tables hold answers in a shorthand that fill() and j() expand
 * and parse before VpnProfile::fromJson reads them; the profile or the failure is then flattened
 * to one string and compared whole. Other tests build a profile straight from VpnProfile::Fields,
 * which bypasses the JSON reader. The last ones cover the parser's limits and the debug view of
 * the selected profile.
 */
#include "base/errors.h"
#include "base/json.h"
#include "models/vpn_profile.h"

#include "outcome.h"

#include <QTest>
#include <QTimeZone>

using namespace tavrin;
using tavrin::testing::outcome;

namespace {

// JSON written with single quotes, to keep the tables readable.
Json j(const QString& text) {
    // Each single quote becomes a double one, also inside values, so a text passed here can't
    // contain an apostrophe.
    QString doubled = text;
    doubled.replace(QLatin1Char('\''), QLatin1Char('"'));
    return json::parse(doubled.toUtf8());
}

// The two VLESS links differ in the port alone, so a row about port matching or precedence shows
// which of them was taken.
const char* kHy2 = "hy2://pw@203.0.113.5:443?obfs=salamander";
const char* kVless = "vless://uuid@203.0.113.6:443?security=tls&type=ws";
const char* kVless8443 = "vless://uuid@203.0.113.6:8443?security=tls&type=ws";
const char* kTrojan = "trojan://pw@203.0.113.8:443?type=ws";

// $VLESS8443 has to go before $VLESS, which is its prefix: the other way round it would turn into
// the 443 link followed by a stray "8443". The text is taken by value, so the in-place replacing
// leaves the caller's string alone.
QString fill(QString text) {
    return text.replace(QStringLiteral("$HY2"), QString::fromLatin1(kHy2))
        .replace(QStringLiteral("$VLESS8443"), QString::fromLatin1(kVless8443))
        .replace(QStringLiteral("$VLESS"), QString::fromLatin1(kVless))
        .replace(QStringLiteral("$TROJAN"), QString::fromLatin1(kTrojan));
}

// Writes each endpoint as id:protocol:priority:link in list order. An endpoint without a link ends
// in a bare colon, as in "reserve:none:100:".
QString endpointsOf(const QList<VpnEndpoint>& endpoints) {
    QStringList parts;
    for (const VpnEndpoint& e : endpoints)
        parts << e.id() + QLatin1Char(':') + e.protocol() + QLatin1Char(':') + QString::number(e.priority()) +
                     QLatin1Char(':') + e.configLink();
    return parts.join(QStringLiteral(" , "));
}

// The failure of reading answer, or what describe makes of the profile.
template <typename Describe> QString readAnswer(const QString& answer, Describe describe) {
    // Filling, parsing, reading and describing all run inside outcome, so a failure at any of
    // these steps comes back as text such as "Format: ..." and can stand in the expected column.
    // An empty outcome means that nothing failed, and only then is got used.
    QString got;
    const QString failure = outcome([&] { got = describe(VpnProfile::fromJson(j(fill(answer)))); });
    return failure.isEmpty() ? got : failure;
}

} // namespace

class VpnProfileTest : public QObject {
    Q_OBJECT
private slots:
    // Which profile and which endpoints an answer yields, as "profileId | endpoints | skipped".
    void selection_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expected");
        // An empty profiles list counts as no list: no selection is asked for, and id and
        // endpoints come from the root.
        QTest::newRow("empty profiles list reads the root")
            << "{'profiles':[],'profile_id':'root','endpoints':[{'id':'a','link':'$VLESS'}]}"
            << "root | a:vless:0:$VLESS | 0";
        // The number 5 is passed over, p1 does not match, and ' p2 ' matches once trimmed. As p2
        // brings its own endpoints, the root's list adds nothing.
        QTest::newRow("selected entry with its endpoints, root endpoints ignored")
            << "{'selected_profile_id':'p2','endpoints':[{'id':'root','link':'$VLESS'}],'profiles':[5,"
               "{'id':'p1','endpoints':[{'id':'x','link':'$VLESS'}]},"
               "{'profileId':' p2 ','endpoints':[{'id':'y','link':'$TROJAN','priority':2}]}]}"
            << "p2 | y:trojan:2:$TROJAN | 0";
        // The first entry has the id p1 but the profile_id other, and profile_id decides, so it is
        // no match. The second matches through profile_id although its id is zz.
        QTest::newRow("camel-case selected id, profile_id wins over id")
            << "{'selectedProfileId':'p1','profiles':[{'id':'p1','profile_id':'other','endpoints':[{'id':'"
               "wrong','link':'$VLESS'}]},"
               "{'profile_id':'p1','id':'zz','endpoints':[{'id':'right','link':'$VLESS'}]}]}"
            << "p1 | right:vless:0:$VLESS | 0";
        // An entry without an endpoints list is itself read as one endpoint, here named after its
        // profile_id. The priority '3' is accepted as text. sni wins over server_name, and the
        // additions go behind the link's own obfs parameter, with the space in 'o p' written as a
        // plus.
        QTest::newRow("single-profile entry hydrated from root link")
            << "{'selected_profile_id':'p1','hysteria2_link':'$HY2','profiles':[{'profile_id':'p1',"
               "'protocol':'hysteria2','host':'203.0.113.5','port':443,'sni':'node.test','obfs-password':'o "
               "p',"
               "'server_name':'ignored','location':'Helsinki','priority':'3'}]}"
            << "p1 | p1:hysteria2:3:hy2://pw@203.0.113.5:443?obfs=salamander&sni=node.test&obfs-password=o+p "
               "| 0";
        // The entry's id names the endpoint, e7, while profile_id still names the profile, p1.
        QTest::newRow("single-profile entry takes its own id")
            << "{'selected_profile_id':'p1','vless_link':'$VLESS','profiles':[{'profile_id':'p1','id':'e7',"
               "'type':'vless','port':443}]}"
            << "p1 | e7:vless:0:$VLESS | 0";
        // Both places offer a VLESS link; the entry's, on port 443, is used and the root's on 8443
        // is not.
        QTest::newRow("entry link beats root link")
            << "{'selected_profile_id':'p1','vless_link':'$VLESS8443','profiles':[{'profile_id':'p1',"
               "'vless_link':'$VLESS','type':'vless','port':443}]}"
            << "p1 | p1:vless:0:$VLESS | 0";
        // An id of blanks counts as missing. Once the profiles list has entries a selection is
        // required, even if there is just one to choose from.
        QTest::newRow("missing selected id") << "{'profiles':[{'id':'p1'}],'selected_profile_id':'  '}"
                                             << "Format: Missing selected_profile_id";
        // The bare string 'p2' equals the selected id but is not an object, so it can't be
        // selected.
        QTest::newRow("selected id not found") << "{'profiles':[{'id':'p1'},'p2'],'selected_profile_id':'p2'}"
                                               << "Format: Selected VPN profile not found";
    }
    void selection() {
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        const auto describe = [](const VpnProfile& p) {
            return p.profileId().value_or(QStringLiteral("-")) + QStringLiteral(" | ") +
                   endpointsOf(p.endpoints()) + QStringLiteral(" | ") +
                   QString::number(p.skippedEndpointCount());
        };
        QCOMPARE(readAnswer(answer, describe), fill(expected));
    }

    // Link-less endpoint entries and the credential each one gets.
    void hydration_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("vless without port")
            << "{'vless_link':'$VLESS','endpoints':[{'id':'a','protocol':'vless'}]}"
            << "a:vless:0:$VLESS | 0";
        // A port given as text compares equal to the number in the link.
        QTest::newRow("vless on matching port")
            << "{'vless_link':'$VLESS','endpoints':[{'id':'a','protocol':'vless','port':'443'}]}"
            << "a:vless:0:$VLESS | 0";
        // Endpoint a asks for 8443 while the root link leads to 443, so it gets no link and is
        // counted as skipped. Endpoint b still finds the trojan link, which leaves one endpoint
        // and one skip.
        QTest::newRow("vless on another port is skipped")
            << "{'vless_link':'$VLESS','endpoints':[{'id':'a','protocol':'vless','port':8443},"
               "{'id':'b','protocol':'trojan','port':443}],'trojan_link':'$TROJAN'}"
            << "b:trojan:0:$TROJAN | 1";
        // The first entry names no protocol and gets vless from its link. In the second a blank
        // uri counts as no link, and 'Vless' matches whatever its capitals.
        QTest::newRow("own link kept, blank link replaced")
            << "{'vless_link':'$VLESS','endpoints':[{'id':'a','link':'$VLESS8443'},{'id':'b',"
               "'type':'Vless','uri':' '}]}"
            << "a:vless:0:$VLESS8443 , b:vless:0:$VLESS | 0";
        // The link's address stays at port 1 although the entry says 9. The empty sni in the link
        // is filled in place, with the entry's peer ahead of the transport's sni; alpn=h3 is
        // already set and beats the transport's h2. obfs_password is written as obfs-password,
        // with its slash encoded.
        QTest::newRow("hysteria2 completed from entry and transport")
            << "{'hy2_link':'hy2://"
               "pw@h.test:1?sni=&alpn=h3','endpoints':[{'id':'a','protocol':'hy2','port':9,"
               "'peer':'p.test','transport':{'sni':'t.test','alpn':'h2','obfs_password':'x/y'}}]}"
            << "a:hysteria2:0:hy2://pw@h.test:1?sni=p.test&alpn=h3&obfs-password=x%2Fy | 0";
        // Blank and null names are passed over until the transport's host is reached. The password
        // 5 is a number, not text, so no obfs-password is added.
        QTest::newRow("hysteria2 transport host as sni, null passes over")
            << "{'hysteria2_link':'hy2://pw@h.test:1','endpoints':[{'id':'a','protocol':'hysteria2',"
               "'sni':'  ','transport':{'sni':null,'host':'host.test','obfs-password':5}}]}"
            << "a:hysteria2:0:hy2://pw@h.test:1?sni=host.test | 0";
        // Rebuilding lowers the scheme but keeps the encoded credential and the capitals of the
        // IPv6 address. Of the two obfs values the last remains, sni is trimmed and appended, and
        // the name after # keeps its space.
        QTest::newRow("hysteria2 keeps address, credential, path and name")
            << "{'hy2_link':'HY2://p%40w@[2001:DB8::1]:443/p?obfs=a+b&obfs=c%2Bd#My "
               "Node','endpoints':[{'id':'a',"
               "'protocol':'hysteria2','sni':' s '}]}"
            << "a:hysteria2:0:hy2://p%40w@[2001:DB8::1]:443/p?obfs=c%2Bd&sni=s#My Node | 0";
        // With nothing to add the link comes through as it was, down to the trailing question
        // mark.
        QTest::newRow("hysteria2 without additions keeps its query")
            << "{'hysteria_link':'hy2://pw@h.test:1?','endpoints':[{'id':'a','protocol':'hysteria2'}]}"
            << "a:hysteria2:0:hy2://pw@h.test:1? | 0";
        // hysteria2_link is present with the number 7, which ends the search for a key although it
        // gives no usable link. hy2_link is not tried, the one endpoint is rejected, and with it
        // the whole answer.
        QTest::newRow("first non-null key decides")
            << "{'hysteria2_link':7,'hy2_link':'$HY2','endpoints':[{'id':'a','protocol':'hysteria2'}]}"
            << "Format: All endpoints rejected";
        QTest::newRow("unknown protocol gets nothing") << "{'vless_link':'$VLESS','endpoints':[{'id':'a','"
                                                          "protocol':'tuic'},{'id':'b','link':'$TROJAN'}]}"
                                                       << "b:trojan:0:$TROJAN | 1";
        // Unlike the skipped entries above, this one fails the whole answer, although it is
        // disabled and a VLESS link is on offer: without a protocol there is nothing to match the
        // link to.
        QTest::newRow("entry without link or protocol ends the read")
            << "{'vless_link':'$VLESS','endpoints':[{'id':'a','enabled':false}]}"
            << "Unsupported: Unsupported VPN transport protocol: null";
    }
    void hydration() {
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        const auto describe = [](const VpnProfile& p) {
            return endpointsOf(p.endpoints()) + QStringLiteral(" | ") +
                   QString::number(p.skippedEndpointCount());
        };
        QCOMPARE(readAnswer(answer, describe), fill(expected));
    }

    // Answers without endpoint list, and lists that yield nothing: "endpoints | usable | vlessLink | hy2".
    void legacyShapes_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expected");
        // The link is trimmed. The reserve is a placeholder with protocol none, priority 100 and
        // no link, so it is listed but the usable count stays at 1.
        QTest::newRow("vless only") << "{'vless_link':' $VLESS '}"
                                    << "primary:vless:0:$VLESS , reserve:none:100: | 1 | $VLESS | -";
        // Without a VLESS link no reserve is made. A missing VLESS link prints as an empty string,
        // a missing hysteria2 link as "-".
        QTest::newRow("hy2 only") << "{'hy2_link':'$HY2'}"
                                  << "primary:hysteria2:0:$HY2 | 1 |  | $HY2";
        // In this shape the protocol comes from the key, not from the link text, so any text
        // passes.
        QTest::newRow("hy2 link not validated") << "{'hysteria2_link':'not a link'}"
                                                << "primary:hysteria2:0:not a link | 1 |  | not a link";
        // 'none' is not a list, so the two root links are read: hysteria2 becomes primary, VLESS
        // the reserve at priority 10.
        QTest::newRow("hy2 and vless")
            << "{'hysteria_link':'$HY2','vless_link':'$VLESS','endpoints':'none'}"
            << "primary:hysteria2:0:$HY2 , reserve:vless:10:$VLESS | 2 | $VLESS | $HY2";
        // vlessLink is taken from the first VLESS endpoint when the root has none: v on port 8443,
        // not w.
        QTest::newRow("vless from first vless endpoint")
            << "{'endpoints':[{'id':'t','link':'$TROJAN'},{'id':'v','link':'$VLESS8443'},{'id':'w',"
               "'link':'$VLESS'}]}"
            << "t:trojan:0:$TROJAN , v:vless:0:$VLESS8443 , w:vless:0:$VLESS | 3 | $VLESS8443 | -";
        QTest::newRow("nothing at all") << "{}"
                                        << "Format: Malformed VPN endpoint URI";
        QTest::newRow("bad legacy vless") << "{'vless_link':'vless://uuid@h:443?security=none&type=ws'}"
                                          << "Format: Unsupported VLESS security";
        // The VLESS link is validated even when it would merely be the reserve, and a bad one
        // fails the answer despite a good hysteria2 link.
        QTest::newRow("bad fallback vless") << "{'hy2_link':'$HY2','vless_link':'vless://h:443'}"
                                            << "Format: Malformed VLESS endpoint URI";
        // A list with entries, even unusable ones, rules out the legacy links; the empty list in
        // the next row does not.
        QTest::newRow("only numbers in list") << "{'vless_link':'$VLESS','endpoints':[1,2]}"
                                              << "Format: All endpoints rejected";
        QTest::newRow("empty list falls back to legacy")
            << "{'vless_link':'$VLESS','endpoints':[]}"
            << "primary:vless:0:$VLESS , reserve:none:100: | 1 | $VLESS | -";
        QTest::newRow("not an object") << "[1]"
                                       << "Format: VPN profile is not a JSON object";
    }
    void legacyShapes() {
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        const auto describe = [](const VpnProfile& p) {
            return endpointsOf(p.endpoints()) + QStringLiteral(" | ") +
                   QString::number(p.enabledEndpoints().size()) + QStringLiteral(" | ") + p.vlessLink() +
                   QStringLiteral(" | ") + p.hysteria2Link().value_or(QStringLiteral("-"));
        };
        QCOMPARE(readAnswer(answer, describe), fill(expected));
    }

    // Six entries give two endpoints and three skips: the string 'x' is dropped without being
    // counted or given a reason. The reasons stay in the order of the answer. Entries c and e are
    // both TUIC and differ in whether the user part is a UUID.
    void skippedEntriesAreCountedWithTheirReasons() {
        const VpnProfile p = VpnProfile::fromJson(j(fill(
            "{'endpoints':[{'id':'a','link':'$VLESS'},{'id':'bad','link':'vless://u@h:443'},'x',"
            "{'id':'c','protocol':'tuic','link':'tuic://"
            "2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21:b@h:1'},{'id':'d','protocol':'wg','link':'wg://k@h:1'},"
            "{'id':'e','link':'tuic://e:b@h:1'}]}")));
        QCOMPARE(endpointsOf(p.endpoints()),
                 fill("a:vless:0:$VLESS , c:tuic:0:tuic://2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21:b@h:1"));
        QCOMPARE(p.skippedEndpointCount(), 3);
        QCOMPARE(p.skippedEndpointReasons(),
                 (QStringList{QStringLiteral("Unsupported VLESS security"),
                              QStringLiteral("Unsupported VPN transport protocol: wg"),
                              QStringLiteral("Malformed TUIC UUID")}));
    }

    void ordering_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("all");
        QTest::addColumn<QString>("usable");
        QTest::addColumn<QString>("primary");
        // r1 comes first in the answer, yet its reserve role alone puts it behind p; it stays
        // ahead of r2, which has priority 10. No endpoint has the id primary, so one is built from
        // the VLESS link found in r1, not from p.
        QTest::newRow("stable by priority")
            << "{'endpoints':[{'id':'r1','role':'reserve','link':'$VLESS'},{'id':'p','link':'$HY2'},"
               "{'id':'r2','priority':10,'link':'$TROJAN'}]}"
            << "p r1 r2"
            << "p r1 r2"
            << "primary:$VLESS";
        // Priority -1 sorts ahead of the default 0. The disabled entries remain in allEndpoints,
        // so they can still be shown and stored.
        QTest::newRow("disabled and link-less excluded from usable")
            << "{'endpoints':[{'id':'a','enabled':false,'link':'$VLESS'},{'id':'b','protocol':'x','enabled':"
               "false},"
               "{'id':'primary','priority':-1,'link':'$TROJAN'}]}"
            << "primary a b"
            << "primary"
            << "primary:$TROJAN";
        // The sole endpoint z is not promoted to primary: that role goes by the id, and otherwise
        // to an endpoint built from the VLESS link.
        QTest::newRow("no primary id: built from vless link")
            << "{'vless_link':'$VLESS','endpoints':[{'id':'z','link':'$TROJAN'}]}"
            << "z"
            << "z"
            << "primary:$VLESS";
        QTest::newRow("no primary id, no vless link") << "{'endpoints':[{'id':'z','link':'$TROJAN'}]}"
                                                      << "z"
                                                      << "z"
                                                      << "primary:";
    }
    void ordering() {
        QFETCH(QString, answer);
        QFETCH(QString, all);
        QFETCH(QString, usable);
        QFETCH(QString, primary);
        const VpnProfile p = VpnProfile::fromJson(j(fill(answer)));
        auto ids = [](const QList<VpnEndpoint>& list) {
            QStringList out;
            for (const auto& e : list)
                out << e.id();
            return out.join(QLatin1Char(' '));
        };
        QCOMPARE(ids(p.allEndpoints()), all);
        QCOMPARE(ids(p.enabledEndpoints()), usable);
        const VpnEndpoint first = p.primaryEndpoint();
        QCOMPARE(first.id() + QLatin1Char(':') + first.configLink(), fill(primary));
        // Address and location of the profile are those of its primary endpoint, also when that
        // endpoint was built rather than listed.
        QCOMPARE(p.serverIp(), first.serverIp());
        QCOMPARE(p.location(), first.location());
    }

    // With no endpoints in the fields, allEndpoints derives the primary and reserve from the two
    // links. Adding a hysteria2 link moves VLESS from primary to reserve. The address comes from
    // the link's host, or is the default host when there is no link at all.
    void emptyProfileUsesLegacyPair() {
        VpnProfile::Fields f;
        f.vlessLink = QString::fromLatin1(kVless);
        QCOMPARE(endpointsOf(VpnProfile(f).allEndpoints()),
                 fill("primary:vless:0:$VLESS , reserve:none:100:"));
        QCOMPARE(VpnProfile(f).primaryEndpoint().serverIp(), QStringLiteral("203.0.113.6"));
        f.hysteria2Link = QString::fromLatin1(kHy2);
        QCOMPARE(endpointsOf(VpnProfile(f).allEndpoints()),
                 fill("primary:hysteria2:0:$HY2 , reserve:vless:10:$VLESS"));
        QCOMPARE(VpnProfile(VpnProfile::Fields{}).primaryEndpoint().serverIp(),
                 VpnEndpoint::defaultServerHost());
    }

    void signature() {
        VpnProfile::Fields f;
        VpnEndpoint::Fields e;
        e.id = QStringLiteral("a");
        e.protocol = QStringLiteral("vless");
        e.enabled = true;
        e.configLink = QStringLiteral("L");
        f.endpoints = {VpnEndpoint(e)};
        f.allowedExitIps = QStringList{QStringLiteral("192.0.2.1"), QStringLiteral("192.0.2.2")};
        // The parts are hysteria2 link, VLESS link, endpoints as
        // id:protocol:enabled:priority:link, and exit addresses, divided by bars. Both links are
        // unset here, hence the two leading bars.
        QCOMPARE(VpnProfile(f).signature(), QStringLiteral("||a:vless:true:0:L|192.0.2.1,192.0.2.2"));

        // Labels, times, version and id do not count; links, state and order do.
        const QString base = VpnProfile(f).signature();
        VpnProfile::Fields same = f;
        same.manifestVersion = 9;
        same.profileId = QStringLiteral("x");
        same.expiresAt = QDateTime::currentDateTimeUtc();
        e.location = QStringLiteral("Elsewhere");
        e.serverIp = QStringLiteral("203.0.113.99");
        // The list has to be rebuilt after e changes, as an endpoint already built keeps its old
        // values; f still shows true in the last comparison although e was disabled before it.
        same.endpoints = {VpnEndpoint(e)};
        QCOMPARE(VpnProfile(same).signature(), base);
        e.enabled = false;
        same.endpoints = {VpnEndpoint(e)};
        QCOMPARE(VpnProfile(same).signature(), QStringLiteral("||a:vless:false:0:L|192.0.2.1,192.0.2.2"));
        f.hysteria2Link = QStringLiteral("H");
        f.vlessLink = QStringLiteral("V");
        // Without exit addresses the last part is empty but its bar stays, so the number of parts
        // is constant.
        f.allowedExitIps.reset();
        QCOMPARE(VpnProfile(f).signature(), QStringLiteral("H|V|a:vless:true:0:L|"));
    }

    void fieldsAndTimes() {
        const VpnProfile p =
            VpnProfile::fromJson(j(fill("{'manifest_version':'12','generated_at':'2026-03-01T10:20:30.5+02:"
                                        "00','expires_at':'2026-04-01 08:00',"
                                        "'selectedProfileId':'s','allowed_exit_ips':[' 192.0.2.1 "
                                        "','',3,'192.0.2.2'],'vless_link':'$VLESS'}")));
        QCOMPARE(p.manifestVersion(), 12);
        // The offset is applied: 10:20:30.5 at +02:00 is 08:20:30.500 in UTC.
        QCOMPARE(p.generatedAt(), QDateTime(QDate(2026, 3, 1), QTime(8, 20, 30, 500), QTimeZone::utc()));
        // A time without a zone is read as local time, so the expected value depends on the
        // machine's zone just as the parsed one does.
        QCOMPARE(p.expiresAt(), QDateTime(QDate(2026, 4, 1), QTime(8, 0), Qt::LocalTime));
        QCOMPARE(p.profileId(), QStringLiteral("s"));
        // Addresses are trimmed; the empty string and the number 3 are dropped.
        QCOMPARE(p.allowedExitIps(), (QStringList{QStringLiteral("192.0.2.1"), QStringLiteral("192.0.2.2")}));

        const VpnProfile q = VpnProfile::fromJson(j(fill(
            "{'manifest_version':'x','generated_at':'yesterday','expires_at':5,'allowed_exit_ips':['  '],"
            "'vless_link':'$VLESS'}")));
        // Unreadable values don't fail the answer: the version falls back to 1 and the times are
        // left unset.
        QCOMPARE(q.manifestVersion(), 1);
        QCOMPARE(q.generatedAt(), std::nullopt);
        QCOMPARE(q.expiresAt(), std::nullopt);
        // A list with nothing left after trimming becomes no list, not an empty one.
        QCOMPARE(q.allowedExitIps(), std::nullopt);
        QCOMPARE(q.profileId(), std::nullopt);
    }

    void storedForm() {
        const VpnProfile p = VpnProfile::fromJson(j(fill(
            "{'endpoints':[{'id':'a','link':'$VLESS','country':'Finland'}],'allowed_exit_ips':['192.0.2.1'],"
            "'expires_at':'2026-04-01T08:00:00','hy2_link':'$HY2','generated_at':'2026-03-01T10:20:30.123Z',"
            "'profile_id':'p','manifest_version':3}")));
        // Compared as text, so the order of the keys counts too. hy2_link is stored under
        // hysteria2_link, and vless_link is filled from the endpoint although the answer had none.
        // The country serves as location, and both addresses come from the link's host. The zoned
        // time keeps its Z while the local one is written without a suffix.
        QCOMPARE(json::dump(p.toJson()),
                 fill("{'manifest_version':3,'profile_id':'p','generated_at':'2026-03-01T10:20:30.123Z',"
                      "'vless_link':'$VLESS','hysteria2_link':'$HY2','expires_at':'2026-04-01T08:00:00.000',"
                      "'allowed_exit_ips':['192.0.2.1'],'endpoints':[{'id':'a','title_key':'servers_primary',"
                      "'location':'Finland','server_ip':'203.0.113.6','expected_exit_ip':'203.0.113.6',"
                      "'config_link':'$VLESS','protocol':'vless','enabled':true,'priority':0,'country':'"
                      "Finland'}]}")
                     .replace(QLatin1Char('\''), QLatin1Char('"'))
                     .toUtf8());
        // The blank profile_id is left out: within the first 40 characters vless_link follows the
        // version directly.
        const VpnProfile minimal = VpnProfile::fromJson(j(fill("{'vless_link':'$VLESS','profile_id':' '}")));
        QCOMPARE(json::dump(minimal.toJson()).left(40),
                 QByteArray("{\"manifest_version\":1,\"vless_link\":\"vles"));
    }

    void roundTrip_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("legacy vless") << "{'vless_link':'$VLESS'}";
        QTest::newRow("legacy hy2 and vless")
            << "{'hy2_link':'$HY2','vless_link':'$VLESS','expires_at':'2026-01-01'}";
        // The selected entry must read back from the stored form as the same profile, with the
        // link additions and location it was given on the first read.
        QTest::newRow("multi-profile with root link")
            << "{'selected_profile_id':'p1','hysteria2_link':'$HY2','allowed_exit_ips':['192.0.2.1'],"
               "'generated_at':'2026-03-01T10:20:30Z','profiles':[{'profile_id':'p1','protocol':'hy2','sni':'"
               "s',"
               "'location':'Amsterdam'}]}";
        QTest::newRow("endpoints with skips and disabled")
            << "{'manifest_version':4,'endpoints':[{'id':'a','link':'$TROJAN','priority':5,'flag':'F'},"
               "{'id':'b','link':'bad'},{'id':'c','protocol':'none','enabled':false}]}";
        // The stored form writes "vless_link"; the disabled link-less entry must not pick it up on the way
        // back.
        QTest::newRow("disabled vless entry beside a vless link")
            << "{'endpoints':[{'id':'a','link':'$VLESS'},{'id':'b','protocol':'vless','enabled':false}]}";
    }
    void roundTrip() {
        QFETCH(QString, answer);
        const VpnProfile first = VpnProfile::fromJson(j(fill(answer)));
        const VpnProfile again = VpnProfile::fromJson(first.toJson());
        // The signature leaves out labels and times, so the endpoints and the remaining fields are
        // compared separately below.
        QCOMPARE(again.signature(), first.signature());
        QCOMPARE(again.endpoints(), first.endpoints());
        QCOMPARE(again.expiresAt(), first.expiresAt());
        QCOMPARE(again.generatedAt(), first.generatedAt());
        QCOMPARE(again.profileId(), first.profileId());
        QCOMPARE(again.manifestVersion(), first.manifestVersion());
        // Storing what was read back must give the same text, so repeated saving doesn't change
        // the stored form.
        QCOMPARE(json::dump(again.toJson()), json::dump(first.toJson()));
    }

    // Answers the JSON library cannot hold (nesting deep enough to exhaust the stack when copied, numbers
    // beyond a double) are refused when parsed.
    void unreadableJson() {
        const QByteArray deep = QByteArray(200000, '[') + QByteArray(200000, ']');
        QCOMPARE(outcome([&] { json::parse(deep); }),
                 QStringLiteral("Format: JSON nested deeper than 512 levels"));
        // Just the start is compared, which fixes the kind of failure but not its wording.
        QVERIFY(outcome([&] { json::parse("{\"priority\":1e999}"); }).startsWith(QStringLiteral("Format: ")));
        // Brackets inside a string are no nesting: 600 of them exceed the limit of 512 and still
        // parse.
        const QByteArray brackets = QByteArray(600, '[');
        QCOMPARE(outcome([&] { json::parse("{\"vless_link\":\"" + brackets + "\"}"); }), QString());
        // The root object, the endpoints list and the entry make 3 levels, and 500 arrays bring it
        // to 503, within the limit. The endpoint must survive with this unknown key beside its
        // link.
        const QByteArray nested = "{\"endpoints\":[{\"link\":\"" + QByteArray(kVless) +
                                  "\",\"x\":" + QByteArray(500, '[') + QByteArray(500, ']') + "}]}";
        QCOMPARE(VpnProfile::fromJson(json::parse(nested)).endpoints().size(), 1);
    }

    void debugActiveProfile() {
        const Json root =
            j("{'selected_profile_id':'p','vless_link':null,'trojan_link':'T','expires_at':null,"
              "'profiles':[{'id':'p','endpoints':[]}]}");
        // The selected entry is merged into the root. Root links get the prefix _root_, except
        // that the null one disappears, while the null expires_at stays. The profiles list is
        // gone, and profile_id is set although the entry had just an id.
        QCOMPARE(json::dump(VpnProfile::debugActiveProfileJson(root)),
                 QByteArray("{\"expires_at\":null,\"_root_trojan_link\":\"T\",\"id\":\"p\",\"endpoints\":[],"
                            "\"selected_profile_id\":\"p\",\"profile_id\":\"p\"}"));
        // Without a selection the input comes back unchanged, where fromJson would fail.
        const Json unselected = j("{'profiles':[{'id':'p'}]}");
        QVERIFY(VpnProfile::debugActiveProfileJson(unselected) == unselected);
    }
};

QTEST_GUILESS_MAIN(VpnProfileTest)
#include "test_vpn_profile.moc"
