// Share link -> "proxy" outbound: one row per rule of the transports, fallback chains and refusals.

#include "base/errors.h"
#include "core_config_check/config_schema.h"
#include "runtime/windows_sing_box_config_builder.h"
#include "support/json_diff.h"
#include "support/real_core.h"

#include <QtTest>

using namespace tavrin;

namespace {

const QString kUuid = QStringLiteral("2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21");

QString withUuid(const char* text) {
    return QString::fromUtf8(text).replace(QStringLiteral("UUID"), kUuid);
}

} // namespace

class SingBoxOutboundTest : public QObject {
    Q_OBJECT

private slots:
    void buildsOutbound_data();
    void buildsOutbound();
    void refusesLink_data();
    void refusesLink();
};

void SingBoxOutboundTest::buildsOutbound_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("expected");

    const char* hy2 = R"({"type":"hysteria2","tag":"proxy","server":"203.0.113.7","server_port":8443,
        "password":"s3cr+t","tls":{"enabled":true,"server_name":"node7.tavrin.test","insecure":false,"alpn":["h3"]}})";
    QTest::newRow("hy2 prefix, blanks around, decoded password, default alpn h3")
        << QStringLiteral("  hy2://s3cr%2Bt@203.0.113.7:8443?sni=node7.tavrin.test \n")
        << QString::fromUtf8(hy2);
    QTest::newRow("hysteria2 prefix gives the same outbound")
        << QStringLiteral("hysteria2://s3cr%2Bt@203.0.113.7:8443?sni=node7.tavrin.test")
        << QString::fromUtf8(hy2);
    QTest::newRow("hysteria2 empty alpn, insecure in capitals, port 443, peer not in its SNI chain")
        << QStringLiteral("hysteria2://pw@203.0.113.7?alpn=&insecure=TRUE&peer=peer.test")
        << QStringLiteral(R"({"type":"hysteria2","tag":"proxy","server":"203.0.113.7","server_port":443,
            "password":"pw","tls":{"enabled":true,"server_name":"203.0.113.7","insecure":true}})");
    QTest::newRow("hysteria2 server_name and an alpn list with blanks and empty parts")
        << QStringLiteral("hysteria2://pw@Node7.Tavrin.Test:443?server_name=n7.test&alpn=h3,%20h2,,")
        << QStringLiteral(R"({"type":"hysteria2","tag":"proxy","server":"node7.tavrin.test","server_port":443,
            "password":"pw","tls":{"enabled":true,"server_name":"n7.test","insecure":false,"alpn":["h3","h2"]}})");
    QTest::newRow("hysteria2 salamander with its password")
        << QStringLiteral("hy2://pw@203.0.113.7:443?obfs=salamander&obfs-password=o+p%2B&sni=n7.test")
        << QStringLiteral(R"({"type":"hysteria2","tag":"proxy","server":"203.0.113.7","server_port":443,
            "password":"pw","obfs":{"type":"salamander","password":"o p+"},
            "tls":{"enabled":true,"server_name":"n7.test","insecure":false,"alpn":["h3"]}})");
    QTest::newRow("hysteria2 without obfs but a password: salamander, first non-empty password name")
        << QStringLiteral(
               "hy2://pw@203.0.113.7:443?obfs-password=&obfs_password=&obfsPassword=o3&sni=n7.test")
        << QStringLiteral(R"({"type":"hysteria2","tag":"proxy","server":"203.0.113.7","server_port":443,
            "password":"pw","obfs":{"type":"salamander","password":"o3"},
            "tls":{"enabled":true,"server_name":"n7.test","insecure":false,"alpn":["h3"]}})");
    QTest::newRow("hysteria2 with only empty obfuscation passwords: none")
        << QStringLiteral("hy2://pw@203.0.113.7:443?obfs_password=&sni=n7.test")
        << QStringLiteral(R"({"type":"hysteria2","tag":"proxy","server":"203.0.113.7","server_port":443,
            "password":"pw","tls":{"enabled":true,"server_name":"n7.test","insecure":false,"alpn":["h3"]}})");
    QTest::newRow("upper-case scheme is read as VLESS")
        << QStringLiteral("HY2://pw@203.0.113.7:8443?sni=n7.test")
        << QStringLiteral(
               R"({"type":"vless","tag":"proxy","server":"203.0.113.7","server_port":8443,"uuid":"pw",
            "packet_encoding":"xudp","tls":{"enabled":true,"server_name":"n7.test",
            "utls":{"enabled":true,"fingerprint":"chrome"}}})");

    QTest::newRow("trojan over ws with every parameter")
        << QStringLiteral("trojan://p%40ss@203.0.113.8:443?security=tls&type=ws&sni=node8.tavrin.test"
                          "&path=%2Ftrojan&fp=safari&alpn=http/1.1#Node%208")
        << QStringLiteral(R"({"type":"trojan","tag":"proxy","server":"203.0.113.8","server_port":443,
            "password":"p@ss","tls":{"enabled":true,"server_name":"node8.tavrin.test","alpn":["http/1.1"],
            "utls":{"enabled":true,"fingerprint":"safari"}},
            "transport":{"type":"ws","path":"/trojan","headers":{"Host":"node8.tavrin.test"}}})");
    QTest::newRow("trojan without port: port 0, SNI from peer, Host from authority, path /")
        << QStringLiteral("trojan://pw@203.0.113.8?peer=peer.test&authority=auth.test")
        << QStringLiteral(
               R"({"type":"trojan","tag":"proxy","server":"203.0.113.8","server_port":0,"password":"pw",
            "tls":{"enabled":true,"server_name":"peer.test","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/","headers":{"Host":"auth.test"}}})");
    QTest::newRow("trojan ws path with early data written as it is in the link, an h2-only alpn")
        << QStringLiteral("trojan://pw@203.0.113.8:443?sni=n8.test&path=/t?ed=1024&alpn=h2")
        << QStringLiteral(R"({"type":"trojan","tag":"proxy","server":"203.0.113.8","server_port":443,
            "password":"pw","tls":{"enabled":true,"server_name":"n8.test","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/t","headers":{"Host":"n8.test"},"max_early_data":1024,
            "early_data_header_name":"Sec-WebSocket-Protocol"}})");
    QTest::newRow("trojan SNI chain: sni before serverName before peer; Host falls back to the SNI")
        << QStringLiteral("trojan://pw@203.0.113.8:443?peer=p.test&serverName=s.test&sni=first.test")
        << QStringLiteral(
               R"({"type":"trojan","tag":"proxy","server":"203.0.113.8","server_port":443,"password":"pw",
            "tls":{"enabled":true,"server_name":"first.test","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/","headers":{"Host":"first.test"}}})");

    QTest::newRow("reality over tcp without flow gets xtls-rprx-vision")
        << withUuid("vless://UUID@203.0.113.9:443?security=reality&type=tcp"
                    "&pbk=%20Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw%20&sid=%206ba85179e30d4fc2&sni=www."
                    "example.com")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.9","server_port":443,"uuid":"UUID",
            "flow":"xtls-rprx-vision","packet_encoding":"xudp","tls":{"enabled":true,"server_name":"www.example.com",
            "utls":{"enabled":true,"fingerprint":"firefox"},"reality":{"enabled":true,
            "public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","short_id":"6ba85179e30d4fc2"}}})");
    QTest::newRow("reality in capitals, transport key, publicKey, flow trimmed, own fingerprint, no short id")
        << withUuid(
               "vless://%20UUID%20@203.0.113.9:8443?security=REALITY&transport=%20TCP"
               "&publicKey=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnA-&flow=%20xtls-rprx-vision%20&fp=chrome"
               "&sid=&alpn=h2")
        << QStringLiteral(R"({"type":"vless","tag":"proxy","server":"203.0.113.9","server_port":8443,
            "uuid":"%20UUID%20","flow":"xtls-rprx-vision","packet_encoding":"xudp","tls":{"enabled":true,
            "server_name":"203.0.113.9","utls":{"enabled":true,"fingerprint":"chrome"},
            "reality":{"enabled":true,"public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnA-"}}})")
               .replace(QStringLiteral("UUID"), kUuid);

    QTest::newRow("vless grpc with serviceName and flow: no flow, no packet_encoding")
        << withUuid(
               "vless://UUID@203.0.113.10:443?security=tls&type=grpc&serviceName=tun&flow=xtls-rprx-vision"
               "&sni=n10.test&alpn=h2")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.10","server_port":443,"uuid":"UUID",
            "tls":{"enabled":true,"server_name":"n10.test","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"grpc","service_name":"tun"}})");
    QTest::newRow("vless grpc service name from path, GRPC in capitals")
        << withUuid("vless://UUID@203.0.113.10:443?type=GRPC&path=svc")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.10","server_port":443,"uuid":"UUID",
            "tls":{"enabled":true,"server_name":"203.0.113.10","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"grpc","service_name":"svc"}})");
    QTest::newRow("vless websocket becomes ws; an empty sni gives an empty name and Host")
        << withUuid("vless://UUID@203.0.113.11:443?type=websocket&sni=&path=/ws")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.11","server_port":443,"uuid":"UUID",
            "tls":{"enabled":true,"server_name":"","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/ws","headers":{"Host":""}}})");
    QTest::newRow("vless ws path with early data and other query items, host from authority")
        << withUuid("vless://UUID@203.0.113.11:443?type=ws&sni=n11.test&authority=cdn11.test"
                    "&alpn=http/1.1,h2&path=%2Fws%3Fx%3D1%26ed%3D2048%26ed%3D9")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.11","server_port":443,"uuid":"UUID",
            "tls":{"enabled":true,"server_name":"n11.test","alpn":["http/1.1"],
            "utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn11.test"},"max_early_data":2048,
            "early_data_header_name":"Sec-WebSocket-Protocol"}})");
    QTest::newRow("vless ws path whose ed is no byte count: the query is dropped")
        << withUuid("vless://UUID@203.0.113.11:443?type=ws&sni=n11.test&path=/ws?ed=4294967296")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.11","server_port":443,"uuid":"UUID",
            "tls":{"enabled":true,"server_name":"n11.test","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/ws","headers":{"Host":"n11.test"}}})");
    QTest::newRow("vless http_upgrade becomes httpupgrade, with alpn, host and fingerprint; no early data")
        << withUuid(
               "vless://UUID@203.0.113.12:443?security=tls&type=http_upgrade&sni=n12.test&host=cdn12.test"
               "&alpn=h2,http/1.1&fingerprint=edge&path=%2Fup%3Fed%3D2048")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.12","server_port":443,"uuid":"UUID",
            "tls":{"enabled":true,"server_name":"n12.test","alpn":["http/1.1"],
            "utls":{"enabled":true,"fingerprint":"edge"}},
            "transport":{"type":"httpupgrade","path":"/up","host":"cdn12.test"}})");
    QTest::newRow("vless httpupgrade host falls back to the SNI; a path without query stays")
        << withUuid("vless://UUID@203.0.113.12:443?type=httpupgrade&peer=p12.test&path=/up%20x&alpn=h2")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.12","server_port":443,"uuid":"UUID",
            "tls":{"enabled":true,"server_name":"p12.test","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"httpupgrade","path":"/up x","host":"p12.test"}})");
    QTest::newRow("vless tcp: escapes in the uuid stay, flow kept, security not read")
        << QStringLiteral("vless://ab%2Dcd@203.0.113.13:443?type=tcp&flow=xtls-rprx-vision&security=none")
        << QStringLiteral(R"({"type":"vless","tag":"proxy","server":"203.0.113.13","server_port":443,
            "uuid":"ab%2Dcd","flow":"xtls-rprx-vision","packet_encoding":"xudp","tls":{"enabled":true,
            "server_name":"203.0.113.13","utls":{"enabled":true,"fingerprint":"chrome"}}})");
    QTest::newRow("a malformed escape in a query value stays as written")
        << withUuid("vless://UUID@203.0.113.11:443?type=ws&sni=%2")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.11","server_port":443,"uuid":"UUID",
            "tls":{"enabled":true,"server_name":"%2","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/","headers":{"Host":"%2"}}})");
    QTest::newRow("any other scheme is read as VLESS, IPv6 host without brackets")
        << QStringLiteral("vmess://id@[2001:DB8::1]:8080")
        << QStringLiteral(
               R"({"type":"vless","tag":"proxy","server":"2001:db8::1","server_port":8080,"uuid":"id",
            "packet_encoding":"xudp","tls":{"enabled":true,"server_name":"2001:db8::1",
            "utls":{"enabled":true,"fingerprint":"chrome"}}})");

    QTest::newRow("vless tcp: a flow written trimmed")
        << withUuid("vless://UUID@203.0.113.13:443?type=tcp&flow=+xtls-rprx-vision+")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.13","server_port":443,"uuid":"UUID",
            "flow":"xtls-rprx-vision","packet_encoding":"xudp","tls":{"enabled":true,
            "server_name":"203.0.113.13","utls":{"enabled":true,"fingerprint":"chrome"}}})");
    QTest::newRow("vless grpc: a flow the core refuses is not written, so not read")
        << withUuid("vless://UUID@203.0.113.10:443?type=grpc&serviceName=g&flow=xtls-rprx-direct")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"203.0.113.10","server_port":443,"uuid":"UUID",
            "tls":{"enabled":true,"server_name":"203.0.113.10","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"grpc","service_name":"g"}})");
    // The core dials and names a server only in ASCII: host, server name and Host in their IDNA form.
    QTest::newRow("trojan: a host in Unicode, percent-encoded, and a Unicode sni and host")
        << QStringLiteral("trojan://pw@%D1%83%D0%B7%D0%B5%D0%BB.%D1%80%D1%84:443?type=ws&path=/t"
                          "&sni=%D1%83%D0%B7%D0%B5%D0%BB.%D1%80%D1%84&host=B%C3%BCcher.example")
        << QStringLiteral(R"({"type":"trojan","tag":"proxy","server":"xn--e1adn3a.xn--p1ai","server_port":443,
            "password":"pw","tls":{"enabled":true,"server_name":"xn--e1adn3a.xn--p1ai",
            "utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/t","headers":{"Host":"xn--bcher-kva.example"}}})");
    QTest::newRow("vless ws: a Unicode host gives its ASCII form to the SNI and Host it falls back to")
        << withUuid("vless://UUID@b%C3%BCcher.example:443?type=ws&security=tls&path=/ws")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"xn--bcher-kva.example","server_port":443,
            "uuid":"UUID","tls":{"enabled":true,"server_name":"xn--bcher-kva.example",
            "utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/ws","headers":{"Host":"xn--bcher-kva.example"}}})");
    // Without a name to send, the core writes "[address]:port" itself; a bare address is no Host.
    QTest::newRow("vless ws on an IPv6 address without sni or host: no Host header")
        << withUuid("vless://UUID@[2001:db8:113::5]:443?type=ws&security=tls&path=/ws")
        << withUuid(R"({"type":"vless","tag":"proxy","server":"2001:db8:113::5","server_port":443,
            "uuid":"UUID","tls":{"enabled":true,"server_name":"2001:db8:113::5",
            "utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"type":"ws","path":"/ws"}})");
    QTest::newRow("trojan ws on an IPv6 address with an sni: the Host is that name")
        << QStringLiteral("trojan://pw@[2001:db8:113::5]:443?type=ws&sni=n5.test&path=/t")
        << QStringLiteral(R"({"type":"trojan","tag":"proxy","server":"2001:db8:113::5","server_port":443,
            "password":"pw","tls":{"enabled":true,"server_name":"n5.test",
            "utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/t","headers":{"Host":"n5.test"}}})");
    QTest::newRow("tuic: an empty alpn gets h3, decoded password, port 8448")
        << withUuid("tuic://UUID:p%3Ass@203.0.113.14?sni=n14.test&alpn=")
        << withUuid(R"({"type":"tuic","tag":"proxy","server":"203.0.113.14","server_port":8448,"uuid":"UUID",
            "password":"p:ss","congestion_control":"bbr","udp_relay_mode":"native",
            "tls":{"enabled":true,"server_name":"n14.test","insecure":false,"alpn":["h3"]}})");
    QTest::newRow("tuic: an alpn of its own is kept")
        << withUuid("tuic://UUID:pw@203.0.113.14?sni=n14.test&alpn=h3-29,%20,h3")
        << withUuid(R"({"type":"tuic","tag":"proxy","server":"203.0.113.14","server_port":8448,"uuid":"UUID",
            "password":"pw","congestion_control":"bbr","udp_relay_mode":"native",
            "tls":{"enabled":true,"server_name":"n14.test","insecure":false,"alpn":["h3-29","h3"]}})");
    QTest::newRow(
        "tuic: own port and congestion control, insecure 0, default alpn, serverName not in its chain")
        << withUuid("tuic://UUID:pw@203.0.113.14:9443?congestion_control=cubic&insecure=0&serverName=x.test")
        << withUuid(R"({"type":"tuic","tag":"proxy","server":"203.0.113.14","server_port":9443,"uuid":"UUID",
            "password":"pw","congestion_control":"cubic","udp_relay_mode":"native",
            "tls":{"enabled":true,"server_name":"203.0.113.14","insecure":false,"alpn":["h3"]}})");

    QTest::newRow("anytls: decoded password, port 8447, session timings")
        << QStringLiteral("anytls://p%25w@203.0.113.15?sni=n15.test")
        << QStringLiteral(R"({"type":"anytls","tag":"proxy","server":"203.0.113.15","server_port":8447,
            "password":"p%w","min_idle_session":4,"idle_session_timeout":"90s","idle_session_check_interval":"30s",
            "tls":{"enabled":true,"server_name":"n15.test","insecure":false}})");
    QTest::newRow("anytls reads only insecure, not allow_insecure")
        << QStringLiteral("anytls://pw@203.0.113.15:443?allow_insecure=1&server_name=s.test")
        << QStringLiteral(R"({"type":"anytls","tag":"proxy","server":"203.0.113.15","server_port":443,
            "password":"pw","min_idle_session":4,"idle_session_timeout":"90s","idle_session_check_interval":"30s",
            "tls":{"enabled":true,"server_name":"s.test","insecure":false}})");
}

void SingBoxOutboundTest::buildsOutbound() {
    QFETCH(QString, link);
    QFETCH(QString, expected);
    const WindowsSingBoxConfigBuilder builder;
    Json actual;
    try {
        actual = builder.buildOutbound(link);
    } catch (const std::exception& e) {
        QFAIL(qPrintable(QStringLiteral("refused: ") + QString::fromUtf8(e.what())));
    }
    TAVRIN_COMPARE_JSON(actual, json::parse(expected.toUtf8()));

    // The whole document with this outbound passes the tunnel core's own check.
    const QByteArray doc = json::dump(builder.build(link, SingBoxConfigInputs{}));
    const auto coreError = coreconfig::configError(doc.toStdString());
    QVERIFY2(!coreError, coreError ? coreError->c_str() : "");
    TAVRIN_VERIFY_REAL_CORE(doc);
}

void SingBoxOutboundTest::refusesLink_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("error"); // "ArgumentError: message" or "FormatError"

    const QString reality = QStringLiteral("ArgumentError: Unsupported VLESS REALITY transport profile");
    const QString tuic = QStringLiteral("ArgumentError: Unsupported TUIC transport profile");
    const QString anytls = QStringLiteral("ArgumentError: Unsupported AnyTLS transport profile");
    const QString format = QStringLiteral("FormatError");

    QTest::newRow("reality over ws") << withUuid(
                                            "vless://UUID@203.0.113.9:443?security=reality&type=ws&pbk=K")
                                     << reality;
    QTest::newRow("reality without type or transport")
        << withUuid("vless://UUID@203.0.113.9:443?security=reality&pbk=K") << reality;
    QTest::newRow("reality with an empty pbk ahead of publicKey")
        << withUuid("vless://UUID@203.0.113.9:443?security=reality&type=tcp&pbk=&publicKey=K") << reality;
    QTest::newRow("reality without explicit port")
        << withUuid("vless://UUID@203.0.113.9?security=reality&type=tcp&pbk=K") << reality;
    QTest::newRow("reality without uuid")
        << QStringLiteral("vless://203.0.113.9:443?security=reality&type=tcp&pbk=K") << reality;

    QTest::newRow("tuic allow_insecure 1")
        << withUuid("tuic://UUID:pw@203.0.113.14:443?allow_insecure=1") << tuic;
    QTest::newRow("tuic insecure yes wins over allow_insecure 0")
        << withUuid("tuic://UUID:pw@203.0.113.14:443?insecure=Yes&allow_insecure=0") << tuic;
    QTest::newRow("tuic user information without colon") << withUuid("tuic://UUID@203.0.113.14:443") << tuic;
    QTest::newRow("tuic empty password") << withUuid("tuic://UUID:@203.0.113.14:443") << tuic;
    QTest::newRow("tuic blank sni") << withUuid("tuic://UUID:pw@203.0.113.14:443?sni=%20") << tuic;
    QTest::newRow("tuic without host") << withUuid("tuic://UUID:pw@:443") << tuic;

    QTest::newRow("anytls insecure true")
        << QStringLiteral("anytls://pw@203.0.113.15:443?insecure=true") << anytls;
    QTest::newRow("anytls empty password") << QStringLiteral("anytls://@203.0.113.15:443") << anytls;
    QTest::newRow("anytls blank server_name")
        << QStringLiteral("anytls://pw@203.0.113.15?server_name=+") << anytls;

    // Values the core refuses at start also where the link reader never lets the link through.
    for (const char* flow : {"xtls-rprx-direct", "xtls-rprx-vision-udp443"}) {
        QTest::addRow("vless tcp with the flow %s", flow)
            << withUuid("vless://UUID@203.0.113.13:443?type=tcp&flow=") + QLatin1String(flow)
            << QStringLiteral("ArgumentError: Unsupported VLESS flow");
    }
    for (const char* link : {"vless://u@", "trojan://pw@:443?type=ws", "hy2://pw@:443"})
        QTest::addRow("no host: %s", link)
            << QString::fromLatin1(link) << QStringLiteral("ArgumentError: Missing server address");
    QTest::newRow("a Unicode host with no ASCII form")
        << QStringLiteral("trojan://pw@a%E2%80%AEb.example:443?type=ws")
        << QStringLiteral("ArgumentError: Malformed host name");
    QTest::newRow("vless grpc with an unknown fingerprint")
        << withUuid("vless://UUID@203.0.113.10:443?type=grpc&serviceName=tun&fp=chrome_auto")
        << QStringLiteral("ArgumentError: Unsupported uTLS fingerprint");
    QTest::newRow("vless without transport, fingerprint key in capitals")
        << withUuid("vless://UUID@203.0.113.13:443?fingerprint=Firefox")
        << QStringLiteral("ArgumentError: Unsupported uTLS fingerprint");

    const QString obfsKind = QStringLiteral("ArgumentError: Unsupported Hysteria2 obfuscation");
    const QString obfsPassword = QStringLiteral("ArgumentError: Missing Hysteria2 obfuscation password");
    QTest::newRow("hysteria2 salamander without a password")
        << QStringLiteral(
               "hysteria2://pw@Node7.Tavrin.Test:443?server_name=n7.test&alpn=h3,%20h2,,&obfs=salamander")
        << obfsPassword;
    QTest::newRow("hysteria2 salamander with an empty password")
        << QStringLiteral("hy2://pw@203.0.113.7:443?obfs=salamander&obfs-password=") << obfsPassword;
    QTest::newRow("hysteria2 another obfuscation kind")
        << QStringLiteral("hy2://pw@203.0.113.7:443?obfs=none&obfs-password=o") << obfsKind;
    QTest::newRow("hysteria2 salamander in capitals")
        << QStringLiteral("hy2://pw@203.0.113.7:443?obfs=Salamander&obfs-password=o") << obfsKind;

    QTest::newRow("malformed escape in a password")
        << QStringLiteral("trojan://p%zz@203.0.113.8:443") << format;
    QTest::newRow("port with a letter") << withUuid("vless://UUID@203.0.113.1:44x3?type=ws") << format;
    QTest::newRow("port above 65535") << QStringLiteral("hy2://pw@203.0.113.1:70000") << format;
    QTest::newRow("malformed escape in a TUIC password")
        << withUuid("tuic://UUID:p%G1@203.0.113.14:443") << format;
    QTest::newRow("blank inside the host") << QStringLiteral("anytls://pw@203.0 .113.1:443") << format;
}

void SingBoxOutboundTest::refusesLink() {
    QFETCH(QString, link);
    QFETCH(QString, error);
    const WindowsSingBoxConfigBuilder builder;
    QString got;
    try {
        builder.buildOutbound(link);
    } catch (const ArgumentError& e) {
        got = QStringLiteral("ArgumentError: ") + e.message();
    } catch (const FormatError&) {
        got = QStringLiteral("FormatError");
    }
    QCOMPARE(got, error);
}

QTEST_GUILESS_MAIN(SingBoxOutboundTest)
#include "test_sing_box_outbound.moc"
