/*
 * Fixes how a JSON entry or a bare link becomes a VpnEndpoint. The slots go from the parts to the
 * whole: first the endpoint_reading functions for protocol, link validation, host and IP literal,
 * then VpnEndpoint::fromJson, which must combine the same rules, then display values, factories
 * and the stored JSON form. Table-driven slots take their rows from the matching _data slot, and
 * outcome turns a thrown error into text that a row can hold. The slots share only the constants
 * and helpers at the top, so they do not depend on each other's order.
 */
#include "base/errors.h"
#include "base/json.h"
#include "models/endpoint_reading.h"
#include "models/vpn_endpoint.h"

#include "outcome.h"

#include <QTest>

using namespace tavrin;
using tavrin::testing::outcome;
namespace er = tavrin::endpoint_reading;

namespace {

// Has a credential, a query and a fragment, so it exercises the optional parts of a link as well
// as host and port.
const QString kHy2 = QStringLiteral("hysteria2://secret@203.0.113.5:443?sni=a.test#n");
const QString kVlessWs = QStringLiteral("vless://uuid@203.0.113.6:443?security=tls&type=ws&path=%2Fx");
// REALITY over tcp needs a public key: this link passes, while the validation rows that omit or
// blank the key fail.
const QString kReality = QStringLiteral(
    "vless://uuid@203.0.113.7:443?security=reality&type=tcp&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw");
// TUIC links carry a UUID before the colon in the user-info. Rows that must pass use this one,
// because an empty UUID is refused.
const QString kTuicId = QStringLiteral("2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21");

Json obj(const char* text) {
    return json::parse(QByteArray(text));
}

// Builds an entry with neither protocol nor link. It has to be disabled, since an enabled entry
// like that fails with an unsupported protocol. The result is text because the table column holds
// a QString.
QString disabledAt(const QString& serverIp, const char* location) {
    Json entry{{"server_ip", json::toStd(serverIp)}, {"location", location}, {"enabled", false}};
    return QString::fromUtf8(json::dump(entry));
}

} // namespace

class VpnEndpointTest : public QObject {
    Q_OBJECT
private slots:
    void protocolDetection_data() {
        QTest::addColumn<QString>("protocol"); // null QString: none given
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected"); // protocol, or the failure
        // Default-constructed, so it is null and not merely empty. The slot tells the two apart
        // with isNull and passes null on as nullopt.
        const QString none;
        QTest::newRow("hy2 text") << "  HY2 " << QString() << "hysteria2";
        QTest::newRow("hysteria2 text") << "Hysteria2" << QString() << "hysteria2";
        // The link's scheme alone would give hysteria2, so the expected vless shows that a given
        // text is used first.
        QTest::newRow("vless text wins over link") << "VLESS" << kHy2 << "vless";
        // Normalizing does not refuse unknown names. That is left to validateActiveTransport,
        // which rejects wireguard in the validation table.
        QTest::newRow("unknown text passes lower-cased") << "WireGuard" << QString() << "wireguard";
        QTest::newRow("scheme hy2") << none << "HY2://a@h:1"
                                    << "hysteria2";
        QTest::newRow("scheme hysteria2") << none << kHy2 << "hysteria2";
        QTest::newRow("scheme vless") << none << kVlessWs << "vless";
        QTest::newRow("scheme trojan") << none << "trojan://p@h:443"
                                       << "trojan";
        QTest::newRow("scheme anytls") << none << "anytls://p@h:443"
                                       << "anytls";
        QTest::newRow("scheme tuic") << none << "tuic://u:p@h:443"
                                     << "tuic";
        // Blank text is passed as a present value, not as nullopt, and must still fall through to
        // the link's scheme.
        QTest::newRow("blank text uses link") << "  "
                                              << "tuic://u:p@h:443"
                                              << "tuic";
        // This row and the three after it end in the same failure. Its message says null because
        // no protocol text was given that it could name.
        QTest::newRow("other scheme") << none << "ss://x@h:1"
                                      << "Unsupported: Unsupported VPN transport protocol: null";
        QTest::newRow("empty link") << none << QString()
                                    << "Unsupported: Unsupported VPN transport protocol: null";
        QTest::newRow("no scheme") << none << "just text"
                                   << "Unsupported: Unsupported VPN transport protocol: null";
        // Port 99999 is above the maximum of 65535, so the link does not parse and its vless
        // scheme is not used.
        QTest::newRow("unparsable") << none << "vless://u@h:99999"
                                    << "Unsupported: Unsupported VPN transport protocol: null";
    }
    void protocolDetection() {
        QFETCH(QString, protocol);
        QFETCH(QString, link);
        QFETCH(QString, expected);
        const std::optional<QString> text = protocol.isNull() ? std::nullopt : std::optional(protocol);
        QString got;
        // An empty text from outcome means that the lambda did not throw. Only then does got hold
        // a result, so the comparison picks one or the other.
        const QString failure = outcome([&] { got = er::normalizeProtocol(text, link); });
        QCOMPARE(failure.isEmpty() ? got : failure, expected);
    }

    void validation_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("failure"); // empty: accepted
        // The failure shared by the general link checks, which come before the rules of a single
        // protocol.
        const QString uri = QStringLiteral("Format: Malformed VPN endpoint URI");
        QTest::newRow("empty link") << "vless"
                                    << "" << uri;
        QTest::newRow("no port") << "hysteria2"
                                 << "hysteria2://p@h.test" << uri;
        // A colon with nothing after it counts as no port. The port has to be written out, as no
        // default is taken from the scheme.
        QTest::newRow("empty port") << "anytls"
                                    << "anytls://p@h.test:" << uri;
        QTest::newRow("no host") << "tuic"
                                 << "tuic://u:p@:443" << uri;
        QTest::newRow("port out of range") << "vless"
                                           << "vless://u@h:70000?security=tls&type=ws" << uri;
        // Whitespace inside the host or the user-info makes the link malformed, but the row for a
        // space in the name shows that query and fragment may contain it.
        QTest::newRow("space in host") << "vless"
                                       << "vless://u@h h:1?security=tls&type=ws" << uri;
        QTest::newRow("tab in user-info") << "anytls"
                                          << "anytls://a\tb@h:1" << uri;
        QTest::newRow("space in name accepted") << "anytls"
                                                << "anytls://p@h:1?x=a b#My Server"
                                                << "";
        // Both the link and the protocol are wrong here, and the link is reported. The next row
        // has a well-formed link, so only there does the protocol failure appear.
        QTest::newRow("unknown protocol, bad link") << "wireguard"
                                                    << "x" << uri;
        QTest::newRow("unknown protocol") << "wireguard"
                                          << "wg://k@h:51820"
                                          << "Unsupported: Unsupported VPN transport protocol: wireguard";

        QTest::newRow("hy2 ok") << "hysteria2" << kHy2 << "";
        // Blanks around the link are ignored, and the short scheme hy2 is as good as hysteria2.
        QTest::newRow("hy2 scheme hy2 ok") << "hysteria2"
                                           << "  hy2://p@h:443  "
                                           << "";
        QTest::newRow("hy2 wrong scheme") << "hysteria2"
                                          << "vless://p@h:443"
                                          << "Format: Malformed Hysteria2 endpoint URI";
        QTest::newRow("hy2 no credential") << "hysteria2"
                                           << "hy2://h:443"
                                           << "Format: Malformed Hysteria2 credentials";
        // The credential here is an encoded space, which still counts as present. Empty user-info,
        // two rows on, does not, so the check must not trim the decoded text.
        QTest::newRow("hy2 blank credential") << "hysteria2"
                                              << "hy2://%20@h:443"
                                              << "";
        QTest::newRow("hy2 empty user-info") << "hysteria2"
                                             << "hy2://@h:443"
                                             << "Format: Malformed Hysteria2 credentials";

        QTest::newRow("vless tls ws") << "vless" << kVlessWs << "";
        // Parameter values are matched without regard to case, and websocket is another name for
        // ws.
        QTest::newRow("vless TLS websocket") << "vless"
                                             << "vless://u@h:443?security=TLS&type=WebSocket"
                                             << "";
        // With no type parameter the transport parameter is read instead, and the spelling with an
        // underscore is accepted.
        QTest::newRow("vless httpupgrade") << "vless"
                                           << "vless://u@h:443?security=tls&transport=http_upgrade"
                                           << "";
        // Reading stops at type, so the acceptable ws in transport cannot rescue the unsupported
        // grpc.
        QTest::newRow("vless type wins over transport")
            << "vless"
            << "vless://u@h:443?security=tls&type=grpc&transport=ws"
            << "Format: Unsupported VLESS transport";
        // grpc comes first and ws last. Taking the first value would refuse this link.
        QTest::newRow("vless repeated type keeps last") << "vless"
                                                        << "vless://u@h:443?security=tls&type=grpc&type=ws"
                                                        << "";
        // A plus sign in the query stands for a space, so +ws+ decodes to ws with a blank on each
        // side and passes once trimmed.
        QTest::newRow("vless type with plus-space") << "vless"
                                                    << "vless://u@h:443?security=tls&type=+ws+"
                                                    << "";
        // %77 is the letter w, so the value must be decoded before it is compared with ws.
        QTest::newRow("vless percent-encoded type") << "vless"
                                                    << "vless://u@h:443?security=tls&type=%77s"
                                                    << "";
        QTest::newRow("vless reality ok") << "vless" << kReality << "";
        // publicKey is accepted as another name for pbk.
        QTest::newRow("vless reality publicKey") << "vless"
                                                 << "vless://u@h:443?security=reality&type=tcp"
                                                    "&publicKey=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"
                                                 << "";
        // Both the transport and the key are unacceptable. The expected message names the
        // transport, so that check has to come before the one for the key.
        QTest::newRow("vless reality grpc without key") << "vless"
                                                        << "vless://u@h:443?security=reality&type=grpc"
                                                        << "Format: Unsupported VLESS REALITY transport";
        QTest::newRow("vless reality tcp without key") << "vless"
                                                       << "vless://u@h:443?security=reality&type=tcp"
                                                       << "Format: Malformed VLESS REALITY public key";
        // The plus sign decodes to a single space, and a blank key gets the same failure as a key
        // that is not there.
        QTest::newRow("vless reality blank key") << "vless"
                                                 << "vless://u@h:443?security=reality&type=tcp&pbk=+"
                                                 << "Format: Malformed VLESS REALITY public key";
        // VLESS does not assume tls when security is left out, although Trojan does in its first
        // row.
        QTest::newRow("vless no security") << "vless"
                                           << "vless://u@h:443?type=ws"
                                           << "Format: Unsupported VLESS security";
        // tcp is allowed with reality but not with tls, so the accepted transports depend on the
        // security value.
        QTest::newRow("vless tls tcp") << "vless"
                                       << "vless://u@h:443?security=tls&type=tcp"
                                       << "Format: Unsupported VLESS transport";
        QTest::newRow("vless tls no transport") << "vless"
                                                << "vless://u@h:443?security=tls"
                                                << "Format: Unsupported VLESS transport";
        // A missing credential is reported as a malformed endpoint here and for Trojan and AnyTLS.
        // Hysteria2 is the one with a separate credentials message.
        QTest::newRow("vless no credential") << "vless"
                                             << "vless://h:443?security=tls&type=ws"
                                             << "Format: Malformed VLESS endpoint URI";
        QTest::newRow("vless wrong scheme") << "vless"
                                            << "trojan://u@h:443?security=tls&type=ws"
                                            << "Format: Malformed VLESS endpoint URI";

        // With security left out, Trojan is taken as tls, so a websocket type alone is enough.
        QTest::newRow("trojan default tls, websocket") << "trojan"
                                                       << "trojan://p@h:443?type=websocket"
                                                       << "";
        QTest::newRow("trojan tls ws") << "trojan"
                                       << "trojan://p@h:443?security=tls&type=ws"
                                       << "";
        QTest::newRow("trojan tcp") << "trojan"
                                    << "trojan://p@h:443"
                                    << "Format: Unsupported Trojan transport";
        // ws is a valid Trojan transport, so it is reality that is refused, though the message
        // speaks of the transport.
        QTest::newRow("trojan reality") << "trojan"
                                        << "trojan://p@h:443?security=reality&type=ws"
                                        << "Format: Unsupported Trojan transport";
        QTest::newRow("trojan no credential") << "trojan"
                                              << "trojan://h:443?type=ws"
                                              << "Format: Malformed Trojan endpoint URI";

        QTest::newRow("anytls ok") << "anytls"
                                   << "anytls://p@203.0.113.7:443"
                                   << "";
        QTest::newRow("anytls no credential") << "anytls"
                                              << "anytls://h:443"
                                              << "Format: Malformed AnyTLS endpoint URI";
        QTest::newRow("anytls wrong scheme") << "anytls"
                                             << "tuic://p@h:443"
                                             << "Format: Malformed AnyTLS endpoint URI";

        QTest::newRow("tuic ok") << "tuic"
                                 << "tuic://" + kTuicId + ":pw@h:443"
                                 << "";
        // The password may be empty as long as the colon is written.
        QTest::newRow("tuic empty password") << "tuic"
                                             << "tuic://" + kTuicId + ":@h:443"
                                             << "";
        // The colon is there, so the link gets past the endpoint check and fails on the empty
        // UUID. In the next row the colon is missing, and that is reported although id is no UUID
        // either.
        QTest::newRow("tuic colon only") << "tuic"
                                         << "tuic://:@h:443"
                                         << "Format: Malformed TUIC UUID";
        QTest::newRow("tuic no colon") << "tuic"
                                       << "tuic://id@h:443"
                                       << "Format: Malformed TUIC endpoint URI";
        QTest::newRow("tuic wrong scheme") << "tuic"
                                           << "anytls://id:pw@h:443"
                                           << "Format: Malformed TUIC endpoint URI";
        // The brackets keep the colons of the IPv6 address apart from the one before the port.
        QTest::newRow("ipv6 host") << "anytls"
                                   << "anytls://p@[2001:db8::1]:443"
                                   << "";
    }
    void validation() {
        QFETCH(QString, protocol);
        QFETCH(QString, link);
        QFETCH(QString, failure);
        // validateActiveTransport is checked only through what it throws, so an accepted link
        // shows up as an empty failure.
        QCOMPARE(outcome([&] { er::validateActiveTransport(protocol, link); }), failure);
    }

    void serverAddress_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("host");
        // Asked from the class instead of written out, so these rows stay right if the default
        // host changes.
        const QString fallback = VpnEndpoint::defaultServerHost();
        QTest::newRow("vless") << kVlessWs << "203.0.113.6";
        // The host comes back in lower case, whatever the case in the link.
        QTest::newRow("upper-case host") << "hy2://p@Node.Example:443"
                                         << "node.example";
        QTest::newRow("text in front of vless") << "my server vless://u@203.0.113.9:443?x=1"
                                                << "203.0.113.9";
        // With two links in one text, h1 is passed over and h2 is taken.
        QTest::newRow("last vless link wins") << "a vless://u@h1:1 b vless://u@h2:2"
                                              << "h2";
        // Even without a scheme, the part between the at sign and the port is taken as the host.
        QTest::newRow("bare user@host") << "u@203.0.113.8:443"
                                        << "203.0.113.8";
        // Has a scheme but no // part, so there is no host to read and the default is returned.
        QTest::newRow("no host") << "vless:opaque" << fallback;
        QTest::newRow("empty") << "" << fallback;
        QTest::newRow("unparsable") << "vless://u@h:99999" << fallback;
        // The brackets are removed and the hex digits lower-cased, leaving the bare address.
        QTest::newRow("ipv6") << "tuic://a:b@[2001:DB8::1]:443"
                              << "2001:db8::1";
    }
    void serverAddress() {
        QFETCH(QString, link);
        QFETCH(QString, host);
        // The result may be a host name or an IPv6 address, so callers that need IPv4 have to test
        // it separately, as ipLiteralOrNull does.
        QCOMPARE(er::parseServerIp(link), host);
    }

    void ipLiteral_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // null: absent
        QTest::newRow("plain") << "203.0.113.7"
                               << "203.0.113.7";
        QTest::newRow("trimmed") << " 10.0.0.1\n"
                                 << "10.0.0.1";
        // The text is returned as written, apart from trimming. The leading zero is neither
        // refused nor dropped.
        QTest::newRow("leading zeros") << "010.1.1.1"
                                       << "010.1.1.1";
        QTest::newRow("bounds") << "0.0.0.0"
                                << "0.0.0.0";
        QTest::newRow("255") << "255.255.255.255"
                             << "255.255.255.255";
        QTest::newRow("256") << "256.1.1.1" << QString();
        // The last group has the value 1 and is in range, but a group may have at most three
        // digits.
        QTest::newRow("four digits") << "1.1.1.0001" << QString();
        QTest::newRow("three groups") << "1.1.1" << QString();
        QTest::newRow("five groups") << "1.1.1.1.1" << QString();
        QTest::newRow("empty group") << "1..1.1" << QString();
        QTest::newRow("sign") << "+1.1.1.1" << QString();
        // The first character is a digit in Unicode but not in ASCII, so a general digit test
        // would wrongly let it through.
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("١.1.1.1") << QString();
        QTest::newRow("host name") << "node.test" << QString();
    }
    void ipLiteral() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto got = er::ipLiteralOrNull(text);
        // Presence is compared first, with a null expected text standing for absence. A mismatch
        // ends the slot here, so the value is compared only when both sides have one.
        QCOMPARE(got.has_value(), !expected.isNull());
        if (got)
            QCOMPARE(*got, expected);
    }

    // Reading an entry: every derived field, as id|titleKey|location|serverIp|exit|protocol|enabled|priority.
    void reading_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("expected");
        const QString host = VpnEndpoint::defaultServerHost();
        // Being disabled with no link spares the entry from link validation. The same entry with
        // enabled set to true is among the readingFailures rows.
        QTest::newRow("disabled vless without link")
            << "{\"protocol\":\"vless\",\"enabled\":false}"
            << "primary|servers_primary|Finland|" + host + "|-|vless|false|0";
        // type stands in for protocol and is trimmed and lower-cased. The name wg is not
        // supported, but a disabled entry without a link may carry it.
        QTest::newRow("disabled without protocol")
            << "{\"enabled\":false,\"type\":\" WG \"}"
            << "primary|servers_primary|Finland|" + host + "|-|wg|false|0";
        QTest::newRow("disabled nothing") << "{\"enabled\":false}"
                                          << "primary|servers_primary|Finland|" + host + "|-|none|false|0";
        // FALLBACK is matched without regard to case and changes four defaults at once: id, title
        // key, location and the priority, which becomes 10 instead of 0.
        QTest::newRow("FALLBACK hysteria2")
            << "{\"role\":\"FALLBACK\",\"hy2_link\":\"hy2://p@203.0.113.5:443\"}"
            << "reserve|servers_reserve|servers_reserve_desc|203.0.113.5|203.0.113.5|hysteria2|true|10";
        // Only the JSON value false disables an entry. The text "false" is not a boolean and
        // leaves the default of true.
        QTest::newRow("string false stays enabled")
            << "{\"enabled\":\"false\",\"link\":\"anytls://p@203.0.113.7:443\"}"
            << "primary|servers_primary|Finland|203.0.113.7|203.0.113.7|anytls|true|0";
        // The protocol is taken from the link's scheme even when the entry is disabled, and a
        // priority written as text is read as a number.
        QTest::newRow("disabled with link is validated")
            << "{\"enabled\":false,\"uri\":\"tuic://" + kTuicId + ":b@203.0.113.7:443\",\"priority\":\"7\"}"
            << "primary|servers_primary|Finland|203.0.113.7|203.0.113.7|tuic|false|7";
        // The blank serverIp does not stop the search, so host is used. An exit address given in
        // the entry is kept without checking its form, and priority 3.9 is cut to 3, not rounded
        // to 4.
        QTest::newRow("aliases")
            << "{\"name\":\"n1\",\"type\":\"TROJAN\",\"trojan_link\":\"trojan://p@node.test:443?type=ws\","
               "\"serverIp\":\"  "
               "\",\"host\":\"198.51.100.7\",\"exitIp\":\"not-checked\",\"region\":\"Europe\","
               "\"label_key\":\"k\",\"priority\":3.9,\"role\":\"primary\"}"
            << "n1|k|Europe|198.51.100.7|not-checked|trojan|true|3";
        // The server is a host name and cannot serve as the exit address, so the IPv4 host of the
        // link is used for it. The server field itself keeps the name.
        QTest::newRow("host name server, ip link")
            << "{\"id\":\"x\",\"server\":\"node.test\",\"config_link\":\"anytls://p@203.0.113.9:443\"}"
            << "x|servers_primary|Finland|node.test|203.0.113.9|anytls|true|0";
        // A group of 256 is out of range and the link's host is a name, so no exit address can be
        // derived. The given server text is still kept unchanged.
        QTest::newRow("no ipv4 anywhere")
            << "{\"id\":\"x\",\"server_ip\":\"256.1.1.1\",\"configLink\":\"anytls://p@node.test:443\"}"
            << "x|servers_primary|Finland|256.1.1.1|-|anytls|true|0";
        // A value of the wrong kind does not end the search or throw: the numeric id gives way to
        // name, the numeric location to country, and the priority "high" to 0.
        QTest::newRow("non-string values passed over")
            << "{\"id\":5,\"name\":\"named\",\"priority\":\"high\",\"location\":7,\"country\":\"Sweden\","
               "\"link\":\"tuic://" +
                   kTuicId + ":b@203.0.113.7:443\"}"
            << "named|servers_primary|Sweden|203.0.113.7|203.0.113.7|tuic|true|0";
        // The reserve default of 10 applies only when no priority is given, so -2 stays.
        QTest::newRow("reserve role keeps given priority")
            << "{\"role\":\"reserve\",\"priority\":-2,\"url\":\"hy2://p@h.test:1\"}"
            << "reserve|servers_reserve|servers_reserve_desc|h.test|-|hysteria2|true|-2";
        // For the first server the label Amsterdam is replaced by Finland, while the next row
        // shows that Helsinki is left alone.
        QTest::newRow("server1 labelled Amsterdam")
            << disabledAt(VpnEndpoint::server1Address(), "Amsterdam")
            << "primary|servers_primary|Finland|" + VpnEndpoint::server1Address() + "|" +
                   VpnEndpoint::server1Address() + "|none|false|0";
        QTest::newRow("server1 other label kept")
            << disabledAt(VpnEndpoint::server1Address(), "Helsinki")
            << "primary|servers_primary|Helsinki|" + VpnEndpoint::server1Address() + "|" +
                   VpnEndpoint::server1Address() + "|none|false|0";
        // For the second server the given label is not kept: Finland goes in and Netherlands comes
        // out.
        QTest::newRow("server2 always Netherlands")
            << disabledAt(VpnEndpoint::server2Address(), "Finland")
            << "primary|servers_primary|Netherlands|" + VpnEndpoint::server2Address() + "|" +
                   VpnEndpoint::server2Address() + "|none|false|0";
    }
    void reading() {
        QFETCH(QString, entry);
        QFETCH(QString, expected);
        const VpnEndpoint e = VpnEndpoint::fromJson(json::parse(entry.toUtf8()));
        // One joined text lets a single comparison cover eight fields, and a failed row prints
        // them all. A dash stands for an absent exit address.
        const QString got = QStringList{e.id(),
                                        e.titleKey(),
                                        e.location(),
                                        e.serverIp(),
                                        e.expectedExitIp().value_or(QStringLiteral("-")),
                                        e.protocol(),
                                        e.enabled() ? QStringLiteral("true") : QStringLiteral("false"),
                                        QString::number(e.priority())}
                                .join(QLatin1Char('|'));
        QCOMPARE(got, expected);
    }

    void readingFailures_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("failure");
        // Turning enabled on makes the missing link an error, where the disabled form of this
        // entry is read without complaint.
        QTest::newRow("enabled vless without link") << "{\"protocol\":\"vless\",\"enabled\":true}"
                                                    << "Format: Malformed VPN endpoint URI";
        QTest::newRow("neither link nor protocol") << "{\"id\":\"a\"}"
                                                   << "Unsupported: Unsupported VPN transport protocol: null";
        // The given protocol is used before the scheme, so this valid VLESS link is checked by the
        // Hysteria2 rules and fails on its scheme.
        QTest::newRow("protocol contradicts link")
            << "{\"protocol\":\"hy2\",\"link\":\"vless://u@h:443?security=tls&type=ws\"}"
            << "Format: Malformed Hysteria2 endpoint URI";
        QTest::newRow("unknown protocol") << "{\"protocol\":\"shadowsocks\",\"link\":\"ss://x@h:1\"}"
                                          << "Unsupported: Unsupported VPN transport protocol: shadowsocks";
        // An array is treated like an entry with no fields, which gives the same failure as an
        // entry without link and protocol.
        QTest::newRow("not an object") << "[1,2]"
                                       << "Unsupported: Unsupported VPN transport protocol: null";
    }
    void readingFailures() {
        QFETCH(QString, entry);
        QFETCH(QString, failure);
        QCOMPARE(outcome([&] { VpnEndpoint::fromJson(json::parse(entry.toUtf8())); }), failure);
    }

    void flags_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("locationKey");
        // Each flag is a pair of Unicode regional indicator letters, FI and NL. The globe is
        // expected when no place is recognised.
        const QString fi = QStringLiteral("\U0001F1EB\U0001F1EE");
        const QString nl = QStringLiteral("\U0001F1F3\U0001F1F1");
        const QString globe = QStringLiteral("\U0001F310");
        // country goes before location both for the flag and for the label.
        QTest::newRow("country Netherlands")
            << "{\"country\":\"Netherlands\",\"location\":\"Mars\"}" << nl << "Netherlands";
        // The city decides the flag but does not become the label, which stays with location.
        QTest::newRow("city Helsinki") << "{\"city\":\"HELSINKI\",\"location\":\"Mars\"}" << fi << "Mars";
        // Amsterdam and Netherlands come first in the text, yet the Finnish flag is expected. The
        // order of the known places decides, not the order of the words.
        QTest::newRow("table order over text order")
            << "{\"country\":\"Amsterdam Netherlands\",\"city\":\"x finland\"}" << fi
            << "Amsterdam Netherlands";
        QTest::newRow("substring") << "{\"location\":\"Northern Finlandia\"}" << fi << "Northern Finlandia";
        QTest::newRow("default location is Finland") << "{}" << fi << "Finland";
        QTest::newRow("nothing matches")
            << "{\"country\":\"Sweden\",\"city\":\"Malmo\"}" << globe << "Sweden";
        // A flag given in the entry is used, trimmed, even though the country would give another
        // one.
        QTest::newRow("given flag trimmed") << "{\"flag_emoji\":\" X \",\"country\":\"Netherlands\"}"
                                            << "X"
                                            << "Netherlands";
        // The location of a reserve entry is a text key that names no place, hence the globe.
        QTest::newRow("reserve label") << "{\"role\":\"reserve\"}" << globe << "servers_reserve_desc";
    }
    void flags() {
        QFETCH(QString, entry);
        QFETCH(QString, flag);
        QFETCH(QString, locationKey);
        Json map = json::parse(entry.toUtf8());
        // The rows have no link or protocol, so without this fromJson would throw before a flag
        // could be checked.
        map["enabled"] = false;
        const VpnEndpoint e = VpnEndpoint::fromJson(map);
        QCOMPARE(e.flag(), flag);
        QCOMPARE(e.displayLocationKey(), locationKey);
    }

    void serverTitleKey() {
        // Building from Fields skips the reading of JSON, so only the two members that decide the
        // title need a value. The two known server addresses have titles of their own, and another
        // address falls back to titleKey.
        VpnEndpoint::Fields f;
        f.titleKey = QStringLiteral("servers_primary");
        f.serverIp = VpnEndpoint::server1Address();
        QCOMPARE(VpnEndpoint(f).serverTitleKey(), QStringLiteral("servers_server_1"));
        f.serverIp = VpnEndpoint::server2Address();
        QCOMPARE(VpnEndpoint(f).serverTitleKey(), QStringLiteral("servers_server_2"));
        f.serverIp = QStringLiteral("203.0.113.50");
        QCOMPARE(VpnEndpoint(f).serverTitleKey(), QStringLiteral("servers_primary"));
    }

    void factories() {
        // Holds leading text and has neither security nor transport, which validation demands of
        // an enabled vless entry. The factory takes it as it is, stores it unchanged and still
        // finds the host.
        const QString link = QStringLiteral("junk vless://u@203.0.113.20:443");
        const VpnEndpoint p = VpnEndpoint::primary(link);
        // Comparing the dumped text fixes the order of the keys as well as their values.
        QCOMPARE(json::dump(p.toJson()),
                 QByteArray("{\"id\":\"primary\",\"title_key\":\"servers_primary\",\"location\":\"Finland\","
                            "\"server_ip\":\"203.0.113.20\",\"expected_exit_ip\":\"203.0.113.20\","
                            "\"config_link\":\"junk vless://u@203.0.113.20:443\",\"protocol\":\"vless\","
                            "\"enabled\":true,\"priority\":0}"));
        const VpnEndpoint h = VpnEndpoint::primaryHysteria2(QStringLiteral("hy2://p@node.test:1"));
        QCOMPARE(h.protocol(), QStringLiteral("hysteria2"));
        // The link's host is a name, so there is no IPv4 address to expect as the exit.
        QCOMPARE(h.expectedExitIp(), std::nullopt);
        QCOMPARE(h.serverIp(), QStringLiteral("node.test"));
        // A null link is accepted as well: the default host fills in, and the endpoint still
        // counts as enabled.
        const VpnEndpoint r = VpnEndpoint::fallbackVless(QString());
        QCOMPARE(r.id(), QStringLiteral("reserve"));
        QCOMPARE(r.titleKey(), QStringLiteral("servers_reserve"));
        QCOMPARE(r.priority(), 10);
        QCOMPARE(r.serverIp(), VpnEndpoint::defaultServerHost());
        QVERIFY(r.enabled());
        // An absent exit address leaves its key out altogether instead of writing null. The
        // priority of 100, against 10 for the reserve built from a link, sets the placeholder
        // apart.
        QCOMPARE(
            json::dump(VpnEndpoint::reservePlaceholder().toJson()),
            QByteArray(
                "{\"id\":\"reserve\",\"title_key\":\"servers_reserve\",\"location\":\"servers_reserve_desc\","
                "\"server_ip\":\"servers_will_add\",\"config_link\":\"\",\"protocol\":\"none\","
                "\"enabled\":false,\"priority\":100}"));
    }

    void storedFormAndRoundTrip() {
        // Almost every field needs some normalizing: the keys are out of order, the link has
        // blanks around it, the priority is text and the protocol is the short hy2.
        const Json entry = obj(
            "{\"flag\":\"F\",\"city\":\"Espoo\",\"country\":\"Finland\",\"priority\":\"4\",\"enabled\":false,"
            "\"link\":\" hy2://p@203.0.113.5:443 "
            "\",\"expected_exit_ip\":\"198.51.100.9\",\"server_ip\":\"203.0.113.5\","
            "\"location\":\"North\",\"title_key\":\"t\",\"id\":\"e1\",\"protocol\":\"hy2\"}");
        const VpnEndpoint e = VpnEndpoint::fromJson(entry);
        // Keys come out in a fixed order whatever the input order was. country, city and flag
        // follow at the end and, as the placeholder's form shows, are left out when not set.
        const QByteArray stored =
            "{\"id\":\"e1\",\"title_key\":\"t\",\"location\":\"North\",\"server_ip\":\"203.0.113.5\","
            "\"expected_exit_ip\":\"198.51.100.9\",\"config_link\":\"hy2://"
            "p@203.0.113.5:443\",\"protocol\":\"hysteria2\","
            "\"enabled\":false,\"priority\":4,\"country\":\"Finland\",\"city\":\"Espoo\",\"flag\":\"F\"}";
        QCOMPARE(json::dump(e.toJson()), stored);
        // Reading the written form again must give an equal value, so storing an entry repeatedly
        // cannot make it drift.
        QCOMPARE(VpnEndpoint::fromJson(e.toJson()), e);

        // Without optional fields, the written form reads back to the same value.
        for (const VpnEndpoint& v :
             {VpnEndpoint::fromJson(
                  obj("{\"protocol\":\"x\",\"enabled\":false,\"server_ip\":\"node.test\"}")),
              VpnEndpoint::fromJson(
                  json::parse("{\"uri\":\"tuic://" + kTuicId.toUtf8() + ":b@node.test:443\"}")),
              VpnEndpoint::reservePlaceholder()})
            QCOMPARE(VpnEndpoint::fromJson(v.toJson()), v);
    }
};

// Starts the tests on a QCoreApplication, so no display is needed. The moc include after it
// supplies the meta-object code for a Q_OBJECT class declared in a .cpp file.
QTEST_GUILESS_MAIN(VpnEndpointTest)
#include "test_vpn_endpoint.moc"
