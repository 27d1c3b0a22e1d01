// The core's document check: what the builder writes passes, each kind of fault is one line naming its
// place.

#include "core_config_check/config_schema.h"
#include "core_config_check/ip_prefix.h"
#include "sample_documents.h"
#include "support/real_core.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTest>

using namespace tavrin::coreconfig;
using tavrin::testing::fullDocument;
using tavrin::testing::realCorePrograms;
using tavrin::testing::realCoreRefusal;

namespace {

// Applies one edit to the full document: set the value at pointer, or remove it when value is absent.
std::string edited(const std::string& pointer, const std::optional<Json>& value) {
    // Built anew on each call, so one row's edit cannot carry over into the next row.
    Json doc = fullDocument();
    Json::json_pointer at(pointer);
    if (value) {
        // The non-const lookup creates a member that does not exist yet. That is how rows add
        // /logs, /dns/rules or /outbounds/0/tls/reality, while a pointer to something present,
        // such as /route/rules/6, replaces it whole.
        doc[at] = *value;
    } else {
        // For /outbounds/1/tag the parent is /outbounds/1 and the erased key is "tag". The last
        // token is taken as an object key, so this removes members, not list elements: erasing by
        // key on a list throws.
        doc[at.parent_pointer()].erase(at.back());
    }
    return doc.dump();
}

// Takes any JSON value, not just an outbound: rows also pass transports, rules, quoted strings and
// null. Text that is not JSON throws, so a mistyped row cannot pass as a valid edit.
Json outboundFor(const char* text) {
    return Json::parse(text);
}

// What the check refuses that the real core's own check takes. The core refuses these when it starts:
const QSet<QString> kRefusedAtStart = {
    QStringLiteral("dangling final"),     QStringLiteral("dangling dns detour"),
    QStringLiteral("dangling dns final"), QStringLiteral("dangling download detour"),
    QStringLiteral("dangling rule set"),
};
// and these the core would run, but the check refuses on purpose (config_schema.h says why): a file name
// outside its folder, a reference or rule that could not mean what it says, a value the core would
// make up, a probe user anyone could be.
const QSet<QString> kRefusedOnPurpose = {
    QStringLiteral("rule set tag leaves the folder"),
    QStringLiteral("outbound tag with a backslash"),
    QStringLiteral("dangling rule outbound"),
    QStringLiteral("dangling inbound"),
    QStringLiteral("route rule without outbound"),
    QStringLiteral("outbound on a reject rule"),
    QStringLiteral("missing tag"),
    QStringLiteral("missing port"),
    QStringLiteral("float port"),
    QStringLiteral("missing uuid"),
    QStringLiteral("user without password"),
    QStringLiteral("local server with a detour"),
    QStringLiteral("domain resolver object with an option not modelled"),
    QStringLiteral("lookup at a server that is not there"),
    QStringLiteral("lookup with an option not modelled"),
    QStringLiteral("dns rule naming no server"),
    QStringLiteral("dns rule with a condition not modelled"),
};

} // namespace

// Most tests here come in pairs: the slot ending in _data fills a table, and Qt Test runs the slot
// of the same name once for each row, fetching the columns by name. The document tests edit one
// place of the full document and run configError over the result, then hold the verdict against
// the real core's own where that is available. The later tests call the helpers for nesting,
// durations and addresses directly.
class TestConfigSchema : public QObject {
    Q_OBJECT

private slots:
    // Each row puts value at pointer and leaves the rest of the document alone, so the new part
    // must still fit its surroundings. Replaced outbounds keep the tag "proxy" because the rules,
    // the final route, the DNS detour and the downloads name it.
    void acceptsTheBuildersDocuments_data() {
        QTest::addColumn<QString>("pointer");
        QTest::addColumn<QString>("value");
        // Each outbound kind the share links give, in the form the builder writes it.
        QTest::newRow("trojan ws")
            << "/outbounds/0"
            << R"({"type":"trojan","tag":"proxy","server":"n1.nodes.tavrin.test","server_port":443,
            "password":"pw","tls":{"enabled":true,"server_name":"n1","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"ws","path":"/","headers":{"Host":"n1"}}})";
        // The host is a plain member of this transport, where the ws rows put it under headers.
        QTest::newRow("vless httpupgrade") << "/outbounds/0/transport"
                                           << R"({"type":"httpupgrade","path":"/up","host":"h"})";
        // 4294967295 is the largest unsigned 32-bit number and the top of the accepted range; the
        // refusal table tries the next one up.
        QTest::newRow("ws early data in a header")
            << "/outbounds/0/transport"
            << R"({"type":"ws","path":"/ws","headers":{"Host":"h"},"max_early_data":4294967295,
            "early_data_header_name":"Sec-WebSocket-Protocol"})";
        // Holds three lenient cases at once: port 0 is the bottom of the range, a VLESS id need
        // not have the form of a UUID (a TUIC one must), and an empty server_name passes because
        // the server itself is not empty.
        QTest::newRow("vless grpc")
            << "/outbounds/0"
            << R"({"type":"vless","tag":"proxy","server":"a","server_port":0,"uuid":"u%41",
            "tls":{"enabled":true,"server_name":"","utls":{"enabled":true,"fingerprint":"chrome"}},
            "transport":{"type":"grpc","service_name":"svc"}})";
        QTest::newRow("vless tcp")
            << "/outbounds/0"
            << R"({"type":"vless","tag":"proxy","server":"a","server_port":443,"uuid":"u",
            "flow":"xtls-rprx-vision","packet_encoding":"xudp","tls":{"enabled":true,"server_name":"a",
            "utls":{"enabled":true,"fingerprint":"chrome"}}})";
        // The public key is 43 characters, the length 32 bytes take in base64 without padding. The
        // short id has 16 digits, the most allowed, and mixes capitals with small letters to show
        // that either case is taken.
        QTest::newRow("vless reality")
            << "/outbounds/0"
            << R"({"type":"vless","tag":"proxy","server":"a","server_port":443,"uuid":"u",
            "flow":"xtls-rprx-vision","packet_encoding":"xudp","tls":{"enabled":true,"server_name":"a",
            "utls":{"enabled":true,"fingerprint":"firefox"},"reality":{"enabled":true,
            "public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","short_id":"6BA85179e30d4fc2"}}})";
        QTest::newRow("hysteria2")
            << "/outbounds/0"
            << R"({"type":"hysteria2","tag":"proxy","server":"a","server_port":443,"password":"p",
            "tls":{"enabled":true,"server_name":"a","insecure":false,"alpn":["h3"]}})";
        QTest::newRow("hysteria2 with salamander")
            << "/outbounds/0"
            << R"({"type":"hysteria2","tag":"proxy","server":"a","server_port":443,"password":"p",
            "obfs":{"type":"salamander","password":"o"},"tls":{"enabled":true,"server_name":"a"}})";
        // An empty alpn list is accepted as it stands; it does not count as a missing or malformed
        // value.
        QTest::newRow("tuic")
            << "/outbounds/0"
            << R"({"type":"tuic","tag":"proxy","server":"a","server_port":8448,"uuid":"2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21","password":"p",
            "congestion_control":"bbr","udp_relay_mode":"native","tls":{"enabled":true,"server_name":"a","insecure":false,"alpn":[]}})";
        // The two idle times go in as duration strings, while the session count is a plain number.
        QTest::newRow("anytls")
            << "/outbounds/0"
            << R"({"type":"anytls","tag":"proxy","server":"a","server_port":8447,"password":"p",
            "min_idle_session":4,"idle_session_timeout":"90s","idle_session_check_interval":"30s",
            "tls":{"enabled":true,"server_name":"a","insecure":false}})";
        // The neighbours of the values the core refuses at start.
        QTest::newRow("fingerprint empty, meaning chrome") << "/outbounds/0/tls/utls/fingerprint"
                                                           << R"("")";
        // The same "Chrome" is refused in the other table, where uTLS is on. The fingerprint is
        // held to the known names only when it will be used.
        QTest::newRow("fingerprint unread while uTLS is off")
            << "/outbounds/0/tls/utls"
            << R"({"enabled":false,"fingerprint":"Chrome"})";
        // Both values would be refused with REALITY on: the key is far too short and "abc" has an
        // odd number of digits.
        QTest::newRow("REALITY values unread while it is off")
            << "/outbounds/0/tls/reality"
            << R"({"enabled":false,"public_key":"k","short_id":"abc"})";
        // The key ends in "-", which the URL-safe alphabet uses where the standard one has "+". A
        // row in the refusal table swaps in that "+" and must fail, so the pair pins the alphabet.
        QTest::newRow("REALITY without short id")
            << "/outbounds/0/tls/reality"
            << R"({"enabled":true,"public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnA-"})";
        QTest::newRow("vless flow xtls-rprx-vision") << "/outbounds/0/flow"
                                                     << R"("xtls-rprx-vision")";
        // %2F, %c3 and %A9 cover digits with capitals, with small letters and at the end of the
        // path, where a check that looks two characters ahead could run over.
        QTest::newRow("path with whole escapes") << "/outbounds/0/transport/path"
                                                 << R"("/a%2Fb%c3%A9")";
        // The id departs from the usual form in three ways at once: braces, no hyphens and
        // capitals. The empty congestion control is one of the known values, not a missing one.
        QTest::newRow("tuic braced hash-like id, congestion control empty")
            << "/outbounds/0"
            << R"({"type":"tuic","tag":"proxy","server":"a","server_port":8448,
            "uuid":"{2B7C1C563F0E4A779D5E8A1F0C3B9E21}","password":"p","congestion_control":"",
            "tls":{"enabled":true,"server_name":"a"}})";
        QTest::newRow("tuic id after urn:uuid:, new_reno")
            << "/outbounds/0"
            << R"({"type":"tuic","tag":"proxy","server":"a","server_port":8448,
            "uuid":"urn:uuid:2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21","password":"p","congestion_control":"new_reno",
            "tls":{"enabled":true,"server_name":"a"}})";
        // The tag stays "tun-in" although the type is now mixed: a tag is just a name, and nothing
        // ties it to the kind of inbound.
        QTest::newRow("mixed main inbound")
            << "/inbounds/0"
            << R"({"type":"mixed","tag":"tun-in","listen":"127.0.0.1","listen_port":20808})";
        // The list of users may be left out altogether, yet a user that is listed must have a
        // password, as a row of the refusal table shows.
        QTest::newRow("probe without users")
            << "/inbounds/1"
            << R"({"type":"mixed","tag":"probe-in","listen":"127.0.0.1","listen_port":0})";
        // This server is itself reached through the "proxy" outbound. The check asks that the tag
        // exists among the DNS servers and does not object to the detour.
        QTest::newRow("domain resolver naming the tunnel's server") << "/route/default_domain_resolver"
                                                                    << R"("dns-remote")";
        QTest::newRow("domain resolver as an object with its strategy")
            << "/route/default_domain_resolver"
            << R"({"server":"dns-local","strategy":"ipv4_only"})";
        // The rule takes the place of the one for private addresses. It names an inbound that
        // exists and no server, which a resolve action may omit; the next row names one.
        QTest::newRow("lookup of a request by name") << "/route/rules/6"
                                                     << R"({"inbound":["tun-in"],"action":"resolve"})";
        QTest::newRow("lookup at a server of its own")
            << "/route/rules/6"
            << R"({"inbound":["tun-in"],"action":"resolve","server":"dns-local"})";
        QTest::newRow("names of one label") << "/route/rules/6"
                                            << R"({"domain_regex":["^[^.]+$"],"outbound":"direct"})";
        // The raw literal passes both backslashes on to the JSON parser, which folds them into
        // one, so the pattern read is ^a\. with an escaped dot. A condition may be one string as
        // well as a list.
        QTest::newRow("a name pattern as one string") << "/route/rules/6"
                                                      << R"({"domain_regex":"^a\\.","outbound":"direct"})";
        // The full document has no DNS rules, so the edit adds the member. The suffixes come with
        // and without a leading dot, and both are accepted.
        QTest::newRow("lookups of some names at a server of their own")
            << "/dns/rules"
            << R"([{"domain_suffix":[".ru","example.test"],"server":"dns-local"}])";
        // This sets the member to a JSON null, which is not the same as removing it: only an
        // absent value makes edited() erase.
        QTest::newRow("no domain strategy") << "/dns/strategy"
                                            << "null";
    }

    void acceptsTheBuildersDocuments() {
        QFETCH(QString, pointer);
        QFETCH(QString, value);
        // The unedited document has to pass first, so that an error further down can be put down
        // to the row's edit.
        QCOMPARE(configError(fullDocument().dump()), std::nullopt);
        const std::string document = edited(pointer.toStdString(), outboundFor(value.toUtf8().constData()));
        auto error = configError(document);
        // The message can be evaluated even when the check holds, so it must not dereference an
        // empty optional.
        QVERIFY2(!error, error ? error->c_str() : "");
        // What the check accepts, the real core accepts.
        TAVRIN_VERIFY_REAL_CORE(QByteArray::fromStdString(document));
    }

    // Each row makes one edit and gives the complete line expected back. An unknown or missing key
    // is reported at the object that holds it, as in outbounds[1]: missing key "tag", and a wrong
    // value at the member itself, as in log.timestamp. The lists of known names and their order
    // are part of that line, so supporting a new kind means changing the rows that quote the list.
    void refusesFaultsWithTheirPlace_data() {
        QTest::addColumn<QString>("pointer");
        QTest::addColumn<QString>("value"); // empty: remove the member
        QTest::addColumn<QString>("line");
        // At the top level there is no path to give, so the key follows "config: " directly.
        QTest::newRow("unknown top key") << "/logs"
                                         << "{}"
                                         << R"(config: unknown key "logs")";
        // The edit adds the misspelt key beside the correct server_name, so the unknown key is the
        // only fault in the document.
        QTest::newRow("unknown nested key") << "/outbounds/0/tls/server_nam"
                                            << R"("x")"
                                            << R"(config: outbounds[0].tls: unknown key "server_nam")";
        // The empty text removes the tag. Rules that name "direct" now dangle as well, so the
        // missing key has to be reported ahead of the references that depend on it.
        QTest::newRow("missing tag") << "/outbounds/1/tag"
                                     << ""
                                     << R"(config: outbounds[1]: missing key "tag")";
        QTest::newRow("missing port") << "/inbounds/1/listen_port"
                                      << ""
                                      << R"(config: inbounds[1]: missing key "listen_port")";
        QTest::newRow("missing uuid") << "/outbounds/0/uuid"
                                      << ""
                                      << R"(config: outbounds[0]: missing key "uuid")";
        QTest::newRow("wrong type") << "/log/timestamp"
                                    << R"("yes")"
                                    << "config: log.timestamp: expected true or false";
        // The value is whole, but the decimal point makes the parser store it as a floating-point
        // number, and only the integer kind is taken.
        QTest::newRow("float port") << "/inbounds/1/listen_port"
                                    << "20809.0"
                                    << "config: inbounds[1].listen_port: expected an integer from 0 to 65535";
        QTest::newRow("port out of range")
            << "/outbounds/0/server_port"
            << "70000"
            << "config: outbounds[0].server_port: expected an integer from 0 to 65535";
        QTest::newRow("unknown outbound type")
            << "/outbounds/2/type"
            << R"("wireguard")"
            << R"(config: outbounds[2].type: unknown outbound type "wireguard" (known: "direct", "block", "vless", "trojan", "hysteria2", "tuic", "anytls"))";
        // The members of the tun inbound stay behind under the new type. An unknown type must be
        // reported by itself, before those members can be judged against it.
        QTest::newRow("unknown inbound type")
            << "/inbounds/0/type"
            << R"("socks")"
            << R"(config: inbounds[0].type: unknown inbound type "socks" (known: "mixed", "tun"))";
        QTest::newRow("unknown transport")
            << "/outbounds/0/transport/type"
            << R"("quic")"
            << R"(config: outbounds[0].transport.type: unknown transport type "quic" (known: "ws", "httpupgrade", "grpc"))";
        QTest::newRow("unknown action")
            << "/route/rules/2/action"
            << R"("drop")"
            << R"(config: route.rules[2].action: unknown rule action "drop" (known: "route", "reject", "sniff", "hijack-dns", "resolve"))";
        QTest::newRow("unknown log level")
            << "/log/level"
            << R"("verbose")"
            << R"(config: log.level: unknown log level "verbose" (known: "trace", "debug", "info", "warn", "error", "fatal", "panic"))";
        // One letter short of "proxy": a tag has to match in full, not as a prefix.
        QTest::newRow("dangling rule outbound")
            << "/route/rules/5/outbound"
            << R"("prox")"
            << R"(config: route.rules[5].outbound: no outbound tagged "prox")";
        QTest::newRow("dangling final") << "/route/final"
                                        << R"("nowhere")"
                                        << R"(config: route.final: no outbound tagged "nowhere")";
        // The pointer reaches into the list, but the line stops at the member's name. An index is
        // given for lists of objects, such as rules[0], and not for lists of plain strings; the
        // prefix and domain rows further down follow the same form.
        QTest::newRow("dangling inbound") << "/route/rules/0/inbound/0"
                                          << R"("probe")"
                                          << R"(config: route.rules[0].inbound: no inbound tagged "probe")";
        // This rule holds its rule set as a bare string, while rule 9 has a list, so the row
        // covers the reference in its single form.
        QTest::newRow("dangling rule set")
            << "/route/rules/11/rule_set"
            << R"("ru-ipp")"
            << R"(config: route.rules[11].rule_set: no rule set tagged "ru-ipp")";
        QTest::newRow("dangling download detour")
            << "/route/rule_set/0/download_detour"
            << R"("vpn")"
            << R"(config: route.rule_set[0].download_detour: no outbound tagged "vpn")";
        QTest::newRow("dangling dns detour") << "/dns/servers/0/detour"
                                             << R"("vpn")"
                                             << R"(config: dns.servers[0].detour: no outbound tagged "vpn")";
        QTest::newRow("unknown dns type")
            << "/dns/servers/1/type"
            << R"("https")"
            << R"(config: dns.servers[1].type: unknown DNS server type "https" (known: "tcp", "udp", "local"))";
        // A server of type local takes no address, so a member that the tcp kind requires counts
        // as an unknown key here. Which keys are allowed follows from the type.
        QTest::newRow("local server with an address") << "/dns/servers/1/server"
                                                      << R"("192.0.2.53")"
                                                      << R"(config: dns.servers[1]: unknown key "server")";
        QTest::newRow("local server with a detour") << "/dns/servers/1/detour"
                                                    << R"("proxy")"
                                                    << R"(config: dns.servers[1]: unknown key "detour")";
        // The other side of the local server's rows: for tcp the address is required.
        QTest::newRow("tcp server without an address") << "/dns/servers/0/server"
                                                       << ""
                                                       << R"(config: dns.servers[0]: missing key "server")";
        QTest::newRow("dangling domain resolver")
            << "/route/default_domain_resolver"
            << R"("dns")"
            << R"(config: route.default_domain_resolver: no DNS server tagged "dns")";
        // An outbound with this tag does exist. Tags of each kind are looked up separately, so it
        // does not satisfy a reference to a DNS server.
        QTest::newRow("domain resolver naming an outbound")
            << "/route/default_domain_resolver"
            << R"("direct")"
            << R"(config: route.default_domain_resolver: no DNS server tagged "direct")";
        QTest::newRow("domain resolver object without a server")
            << "/route/default_domain_resolver"
            << R"({"strategy":"prefer_ipv4"})"
            << R"(config: route.default_domain_resolver: missing key "server")";
        // In the object form the bad reference is placed at the inner server member, while the
        // string form two rows up names the resolver itself.
        QTest::newRow("domain resolver object naming no server")
            << "/route/default_domain_resolver"
            << R"({"server":"dns"})"
            << R"(config: route.default_domain_resolver.server: no DNS server tagged "dns")";
        QTest::newRow("domain resolver object with an unknown strategy")
            << "/route/default_domain_resolver"
            << R"({"server":"dns-local","strategy":"ipv4_first"})"
            << R"(config: route.default_domain_resolver.strategy: unknown domain strategy "ipv4_first" (known: "", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"))";
        QTest::newRow("domain resolver object with an option not modelled")
            << "/route/default_domain_resolver"
            << R"({"server":"dns-local","disable_cache":true})"
            << R"(config: route.default_domain_resolver: unknown key "disable_cache")";
        // Either of the two names is enough: the "vless grpc" row passes with an empty server_name
        // because its server is "a". With both empty no name is left for TLS, and the line points
        // at server_name.
        QTest::newRow("no server and no server name")
            << "/outbounds/0"
            << R"({"type":"trojan","tag":"proxy","server":"","server_port":443,"password":"p",
            "tls":{"enabled":true,"server_name":""}})"
            << "config: outbounds[0].tls.server_name: missing, and the server is empty too";
        // With two DNS servers the real core no longer picks one for the outbounds' names.
        QTest::newRow("no domain resolver")
            << "/route/default_domain_resolver"
            << ""
            << "config: route.default_domain_resolver: missing, and needed with two DNS servers or more";
        QTest::newRow("dangling dns final") << "/dns/final"
                                            << R"("dns")"
                                            << R"(config: dns.final: no DNS server tagged "dns")";
        // The third outbound takes the tag of the second, and the later one is blamed. The rule
        // that names "block" dangles after this too, so duplicates must be reported before
        // references.
        QTest::newRow("duplicate tag") << "/outbounds/2/tag"
                                       << R"("direct")"
                                       << R"(config: outbounds[2].tag: duplicate outbound tag "direct")";
        // Rule 6 has no action member, which makes it a route rule, and such a rule has to say
        // where the traffic goes.
        QTest::newRow("route rule without outbound") << "/route/rules/6/outbound"
                                                     << ""
                                                     << R"(config: route.rules[6]: missing key "outbound")";
        // The rule's action is reject, and its allowed keys follow from that, so even an outbound
        // that exists is refused.
        QTest::newRow("outbound on a reject rule") << "/route/rules/2/outbound"
                                                   << R"("proxy")"
                                                   << R"(config: route.rules[2]: unknown key "outbound")";
        // An IPv4 address has 32 bits, so 33 is the first prefix length out of range.
        QTest::newRow("bad cidr")
            << "/route/rules/1/ip_cidr/0"
            << R"("203.0.113.1/33")"
            << R"(config: route.rules[1].ip_cidr: expected an address or prefix, got "203.0.113.1/33")";
        QTest::newRow("bad listen address")
            << "/inbounds/1/listen"
            << R"("localhost")"
            << R"(config: inbounds[1].listen: expected an IP address, got "localhost")";
        QTest::newRow("bad duration")
            << "/route/rule_set/2/update_interval"
            << R"("1 hour")"
            << R"(config: route.rule_set[2].update_interval: expected a positive duration such as "1h" or "90s", got "1 hour")";
        QTest::newRow("list of mixed types")
            << "/route/rules/5/domain/1"
            << "5"
            << "config: route.rules[5].domain: expected a string or a list of strings";
        // Replacing the probe inbound also takes away the tag that three rules name. The expected
        // line shows that the wrong type at the entry itself is reported first.
        QTest::newRow("not an object") << "/inbounds/1"
                                       << "[]"
                                       << "config: inbounds[1]: expected an object";
        QTest::newRow("user without password") << "/inbounds/1/users/0/password"
                                               << ""
                                               << R"(config: inbounds[1].users[0]: missing key "password")";
        // Rule 11 still names "ru-ip", which no longer exists, yet the line is about the form of
        // the tag. Tags are thus checked for form before anything is looked up by them.
        QTest::newRow("rule set tag leaves the folder")
            << "/route/rule_set/2/tag"
            << R"("../ru-ip")"
            << R"(config: route.rule_set[2].tag: expected a rule set tag without a path separator or "..", got "../ru-ip")";
        // The JSON text doubles the backslash, and the parser reads it as one, so the expected
        // line shows a single one.
        QTest::newRow("outbound tag with a backslash")
            << "/outbounds/2/tag"
            << R"("a\\block")"
            << R"(config: outbounds[2].tag: expected a outbound tag without a path separator or "..", got "a\block")";
        // Values the core refuses at start. Credentials are not repeated in the line.
        QTest::newRow("fingerprint in capitals")
            << "/outbounds/0/tls/utls/fingerprint"
            << R"("Chrome")"
            << R"(config: outbounds[0].tls.utls.fingerprint: unknown uTLS fingerprint "Chrome" (known: "", "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"))";
        QTest::newRow("vless flow")
            << "/outbounds/0/flow"
            << R"("xtls-rprx-vision-udp443")"
            << R"(config: outbounds[0].flow: unknown VLESS flow "xtls-rprx-vision-udp443" (known: "", "xtls-rprx-vision"))";
        // Standard decoders would take this key with its "=" at the end. The check does not, so
        // the length of 43 characters without padding is part of the rule.
        QTest::newRow("REALITY public key padded")
            << "/outbounds/0/tls/reality"
            << R"({"enabled":true,"public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw="})"
            << "config: outbounds[0].tls.reality.public_key: expected unpadded base64url of 32 bytes";
        // Only the last character differs from the accepted key without a short id: "+" in place
        // of "-".
        QTest::newRow("REALITY public key in standard base64")
            << "/outbounds/0/tls/reality"
            << R"({"enabled":true,"public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnA+"})"
            << "config: outbounds[0].tls.reality.public_key: expected unpadded base64url of 32 bytes";
        QTest::newRow("REALITY without public key")
            << "/outbounds/0/tls/reality"
            << R"({"enabled":true})"
            << R"(config: outbounds[0].tls.reality: missing key "public_key")";
        // 18 digits make 9 bytes, one more than the limit of 8.
        QTest::newRow("REALITY short id beyond 8 bytes")
            << "/outbounds/0/tls/reality"
            << R"({"enabled":true,"public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","short_id":"6ba85179e30d4fc201"})"
            << "config: outbounds[0].tls.reality.short_id: expected hexadecimal of even length, at most 16 "
               "digits";
        // Three digits are well within the limit, but two are needed for each byte, so the
        // evenness is checked apart from the length.
        QTest::newRow("REALITY short id of odd length")
            << "/outbounds/0/tls/reality"
            << R"({"enabled":true,"public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","short_id":"abc"})"
            << "config: outbounds[0].tls.reality.short_id: expected hexadecimal of even length, at most 16 "
               "digits";
        // The last group has 11 digits instead of 12. TLS without a server_name is no second
        // fault, since the server is not empty.
        QTest::newRow("tuic id not a UUID")
            << "/outbounds/0"
            << R"({"type":"tuic","tag":"proxy","server":"a","server_port":8448,
            "uuid":"2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e2","password":"p","tls":{"enabled":true}})"
            << "config: outbounds[0].uuid: expected a UUID";
        // Names are compared with their case: "bbr" is known and "BBR" is not.
        QTest::newRow("tuic congestion control")
            << "/outbounds/0"
            << R"({"type":"tuic","tag":"proxy","server":"a","server_port":8448,
            "uuid":"2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21","password":"p","congestion_control":"BBR",
            "tls":{"enabled":true}})"
            << R"(config: outbounds[0].congestion_control: unknown congestion control "BBR" (known: "", "cubic", "new_reno", "bbr"))";
        // A percent sign followed by something other than two hexadecimal digits is refused, here
        // because "z" is not a digit.
        QTest::newRow("path with a bare percent")
            << "/outbounds/0/transport/path"
            << R"("/ws%zz")"
            << R"(config: outbounds[0].transport.path: expected a path whose every "%" begins two hexadecimal digits)";
        // The path ends after one digit of the escape. The row uses httpupgrade, so the rule on
        // escapes is shown to hold for that transport as well as for ws.
        QTest::newRow("httpupgrade path with a cut escape")
            << "/outbounds/0/transport"
            << R"({"type":"httpupgrade","path":"/up%2"})"
            << R"(config: outbounds[0].transport.path: expected a path whose every "%" begins two hexadecimal digits)";
        // Early data is an option of the ws transport alone, so under httpupgrade the same key is
        // unknown.
        QTest::newRow("early data on httpupgrade")
            << "/outbounds/0/transport"
            << R"({"type":"httpupgrade","path":"/up","max_early_data":2048})"
            << R"(config: outbounds[0].transport: unknown key "max_early_data")";
        // 4294967296 is 2 to the power of 32, one above the largest value the other table accepts.
        QTest::newRow("early data beyond 32 bits")
            << "/outbounds/0/transport/max_early_data"
            << "4294967296"
            << "config: outbounds[0].transport.max_early_data: expected an integer from 0 to 4294967295";
        QTest::newRow("early data header name not a string")
            << "/outbounds/0/transport/early_data_header_name"
            << "1"
            << "config: outbounds[0].transport.early_data_header_name: expected a string";
        // "other" is a name nobody knows, and "Salamander" differs from the known one by its
        // capital alone. The kind goes into the row's name as well, so that a failure tells the
        // two apart.
        for (const char* kind : {"other", "Salamander"}) {
            QTest::addRow("hysteria2 obfuscation %s", kind)
                << "/outbounds/0"
                << QStringLiteral(R"({"type":"hysteria2","tag":"proxy","server":"a","server_port":443,
                "password":"p","obfs":{"type":"%1","password":"o"},"tls":{"enabled":true}})")
                       .arg(kind)
                << QStringLiteral(
                       R"(config: outbounds[0].obfs.type: unknown obfuscation type "%1" (known: "salamander"))")
                       .arg(kind);
        }
        QTest::newRow("hysteria2 obfuscation without a type")
            << "/outbounds/0"
            << R"({"type":"hysteria2","tag":"proxy","server":"a","server_port":443,"password":"p",
            "obfs":{"password":"o"},"tls":{"enabled":true}})"
            << R"(config: outbounds[0].obfs: missing key "type")";
        // The member is present but empty. This is reported at the password itself, unlike a
        // missing key, which is reported at the object around it.
        QTest::newRow("hysteria2 salamander with an empty password")
            << "/outbounds/0"
            << R"({"type":"hysteria2","tag":"proxy","server":"a","server_port":443,"password":"p",
            "obfs":{"type":"salamander","password":""},"tls":{"enabled":true}})"
            << "config: outbounds[0].obfs.password: expected a password";
        // The edit adds obfs to the VLESS outbound. The same value is accepted under hysteria2, so
        // the refusal comes from the kind of outbound and not from the content.
        QTest::newRow("obfuscation on another kind") << "/outbounds/0/obfs"
                                                     << R"({"type":"salamander","password":"o"})"
                                                     << R"(config: outbounds[0]: unknown key "obfs")";
        // A rule's ip_cidr may be a bare address, but a tun address needs its prefix length, so
        // the two are held to different rules and have different wording.
        QTest::newRow("tun without prefix")
            << "/inbounds/0/address/0"
            << R"("172.19.0.1")"
            << R"(config: inbounds[0].address: expected an address with a prefix length, got "172.19.0.1")";
        QTest::newRow("unknown domain strategy")
            << "/dns/strategy"
            << R"("ipv4")"
            << R"(config: dns.strategy: unknown domain strategy "ipv4" (known: "", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"))";
        // The outbound named here exists. It is refused because a resolve action takes none: the
        // keys depend on the action, as with reject.
        QTest::newRow("lookup that names an outbound")
            << "/route/rules/6"
            << R"({"inbound":["tun-in"],"action":"resolve","outbound":"proxy"})"
            << R"(config: route.rules[6]: unknown key "outbound")";
        QTest::newRow("lookup at a server that is not there")
            << "/route/rules/6"
            << R"({"inbound":["tun-in"],"action":"resolve","server":"dns"})"
            << R"(config: route.rules[6].server: no DNS server tagged "dns")";
        QTest::newRow("lookup with an option not modelled")
            << "/route/rules/6"
            << R"({"inbound":["tun-in"],"action":"resolve","strategy":"ipv4_only"})"
            << R"(config: route.rules[6]: unknown key "strategy")";
        // The reverse of the previous rows: server belongs to the resolve action, and a rule
        // without an action is a route rule, which does not take it.
        QTest::newRow("server on a route rule")
            << "/route/rules/6"
            << R"({"domain":["a.test"],"outbound":"direct","server":"dns-local"})"
            << R"(config: route.rules[6]: unknown key "server")";
        // The fault is the element's type, and as with other lists of strings the line names the
        // member without an index.
        QTest::newRow("name pattern that is not a string")
            << "/route/rules/6"
            << R"({"domain_regex":[1],"outbound":"direct"})"
            << "config: route.rules[6].domain_regex: expected a string or a list of strings";
        // A rule of the DNS section has to name the server that answers. A condition alone is not
        // enough.
        QTest::newRow("dns rule without server") << "/dns/rules"
                                                 << R"([{"domain_suffix":[".ru"]}])"
                                                 << R"(config: dns.rules[0]: missing key "server")";
        QTest::newRow("dns rule naming no server")
            << "/dns/rules"
            << R"([{"domain_suffix":[".ru"],"server":"dns"}])"
            << R"(config: dns.rules[0].server: no DNS server tagged "dns")";
        QTest::newRow("dns rule with a condition not modelled")
            << "/dns/rules"
            << R"([{"domain_keyword":["ru"],"server":"dns-local"}])"
            << R"(config: dns.rules[0]: unknown key "domain_keyword")";
        // An object that would be a valid target by itself is still refused, since the member must
        // be a list even for a single rule.
        QTest::newRow("dns rules not a list") << "/dns/rules"
                                              << R"({"server":"dns-local"})"
                                              << "config: dns.rules: expected a list";
    }

    void refusesFaultsWithTheirPlace() {
        QFETCH(QString, pointer);
        QFETCH(QString, value);
        QFETCH(QString, line);
        std::optional<Json> json;
        // An empty column leaves the optional without a value, which edited() takes as a removal.
        // To put an empty string in the document a row has to write the two quotes.
        if (!value.isEmpty())
            json = Json::parse(value.toStdString());
        const std::string document = edited(pointer.toStdString(), json);
        auto error = configError(document);
        QVERIFY(error);
        // The whole line is compared, so a second fault caught earlier than the intended one fails
        // the row instead of passing as just another refusal.
        QCOMPARE(QString::fromStdString(*error), line);
        // What the check refuses, the real core refuses too, unless the check refuses it on purpose.
        const QString row = QString::fromUtf8(QTest::currentDataTag());
        // The sets at the top hold row names, so a renamed row must be renamed there too or it
        // goes on to the comparison with the core. Without the core's programs the test ends here,
        // after the check's own verdict has been verified.
        if (realCorePrograms().isEmpty() || kRefusedAtStart.contains(row) || kRefusedOnPurpose.contains(row))
            return;
        // Reached for faults that both sides are expected to refuse. If it fails, the check has
        // become stricter than the core, and the row either shows a mistake or belongs in one of
        // the two sets.
        QVERIFY2(realCoreRefusal(QByteArray::fromStdString(document)),
                 "the real core accepts what the check refuses");
    }

    // Only the beginning of the line is given, because what follows can come from the JSON library
    // or repeat a very long value.
    void refusesWhatIsNotADocument_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("start");
        QTest::newRow("empty") << QByteArray() << "config: malformed JSON: ";
        QTest::newRow("truncated") << QByteArray(R"({"log":{)") << "config: malformed JSON: ";
        // The byte 0xFF cannot occur in UTF-8. The text is otherwise complete, so the encoding is
        // its only fault.
        QTest::newRow("bad utf-8") << QByteArray("{\"log\":{\"level\":\"\xff\"}}")
                                   << "config: malformed JSON: ";
        // This is valid JSON, so it gets past the parser and is refused for its type, with no path
        // because the fault is the document itself.
        QTest::newRow("list") << QByteArray("[]") << "config: expected an object";
        // What follows the mark is an empty object, which passes when it stands alone, so the mark
        // itself is what is refused.
        QTest::newRow("byte-order mark")
            << QByteArray("\xEF\xBB\xBF{}") << "config: malformed JSON: a UTF-8 byte-order mark";
        // Numbers the parser cannot hold, anywhere in the document, are malformed JSON, not a crash.
        QTest::newRow("number beyond a double")
            << QByteArray(R"({"inbounds":[{"type":"tun","tag":"t","address":["10.0.0.1/30"],"mtu":1e400}]})")
            << "config: malformed JSON: number overflow";
        // level should be a string, but the number is already too large while the text is being
        // parsed, so overflow is reported and not the wrong type.
        QTest::newRow("integer of 400 digits") << "{\"log\":{\"level\":" + QByteArray(400, '9') + "}}"
                                               << "config: malformed JSON: number overflow";
        // The enclosing object adds one level to the 513 lists, which makes 514 against a limit of
        // 512. The closing brackets are all there, so depth is the only fault.
        QTest::newRow("nested beyond the limit")
            << QByteArray("{\"log\":" + QByteArray(513, '[') + QByteArray(513, ']') + "}")
            << "config: malformed JSON: nested deeper than 512 levels";
        // The number sits inside a string, so the JSON parser takes it without complaint. It is
        // the duration reader that has to refuse 1 followed by 400 zeros instead of overflowing.
        QTest::newRow("duration of 400 digits")
            << "{\"route\":{\"rule_set\":[{\"type\":\"remote\",\"tag\":\"r\",\"format\":\"binary\","
               "\"url\":\"https://x.test/r.srs\",\"update_interval\":\"1" +
                   QByteArray(400, '0') + "s\"}]}}"
            << R"(config: route.rule_set[0].update_interval: expected a positive duration)";
    }

    void refusesWhatIsNotADocument() {
        QFETCH(QByteArray, text);
        QFETCH(QString, start);
        // The view is given its length, so the text is passed whole and does not depend on a
        // terminating zero.
        auto error = configError(std::string_view(text.constData(), std::size_t(text.size())));
        QVERIFY(error);
        QVERIFY2(QString::fromStdString(*error).startsWith(start), error->c_str());
        // The parser's own message can be part of the line, and an error has to stay on one line
        // whatever that message holds.
        QVERIFY(error->find('\n') == std::string::npos);
    }

    // Every document the application's builder is known to write (its golden files).
    void acceptsEveryGoldenBuilderDocument() {
        QDir golden(QStringLiteral(TAVRIN_GOLDEN_DIR));
        const QStringList files = golden.entryList({QStringLiteral("*.json")}, QDir::Files);
        // A wrong or empty folder would leave the loop nothing to do and the test would pass
        // without checking anything. New files may be added freely; dropping below 32 fails.
        QVERIFY(files.size() >= 32);
        for (const QString& name : files) {
            QFile file(golden.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QByteArray text = file.readAll();
            auto error = configError(std::string_view(text.constData(), std::size_t(text.size())));
            // The file's name goes into the message because this is one test without rows, which
            // would otherwise not say which document failed. value_or keeps the message valid when
            // there is no error.
            QVERIFY2(!error,
                     qPrintable(name + QStringLiteral(": ") + QString::fromStdString(error.value_or(""))));
        }
    }

    void nestingIsCountedOutsideStrings_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("tooDeep");
        // Exactly 512 levels are still allowed; the limit is the last good depth.
        QTest::newRow("at the limit") << QByteArray(512, '[') + QByteArray(512, ']') << false;
        // The braces are neither closed nor separated by keys. The count works on the raw text and
        // does not need it to be valid JSON.
        QTest::newRow("one beyond") << QByteArray(513, '{') << true;
        // There are 900 openers in all, but the depth returns to zero after each 300, so it is the
        // depth reached that counts and not the number of brackets.
        QTest::newRow("closed between") << (QByteArray(300, '[') + QByteArray(300, ']')).repeated(3) << false;
        QTest::newRow("brackets in a string") << "[\"" + QByteArray(600, '[') + "\"]" << false;
        // The text begins with a bracket, a quote, then a backslash and a quote. That second quote
        // does not end the string. A scan that ignored the backslash would leave the string there
        // and count the 600 brackets.
        QTest::newRow("escaped quote in a string") << "[\"\\\"" + QByteArray(600, '[') + "\"]" << false;
        // If closers could take the depth below zero, it would stand at -600, and the 513 openers
        // would bring it only to -87. The expected answer requires the depth to stop at zero, so
        // that it reaches 513.
        QTest::newRow("stray closers do not pay for openers")
            << QByteArray(600, ']') + QByteArray(513, '[') << true;
    }
    void nestingIsCountedOutsideStrings() {
        QFETCH(QByteArray, text);
        QFETCH(bool, tooDeep);
        QCOMPARE(nestsTooDeeply(std::string_view(text.constData(), std::size_t(text.size()))), tooDeep);
    }

    // Every section may be absent. The rule that demands a domain resolver does not apply either,
    // since it starts at two DNS servers.
    void acceptsAnEmptyDocument() { QCOMPARE(configError("{}"), std::nullopt); }

    // The expected value is in milliseconds, with -1 for a text that is refused.
    void readsDurations_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("hour") << "1h" << qint64(3600000);
        // The parts add up: 3600000 for the hour and 1800000 for the thirty minutes.
        QTest::newRow("compound") << "1h30m" << qint64(5400000);
        QTest::newRow("fraction") << "1.5s" << qint64(1500);
        QTest::newRow("millis") << "250ms" << qint64(250);
        // A number without a unit is refused and not taken as seconds or milliseconds.
        QTest::newRow("no unit") << "90" << qint64(-1);
        QTest::newRow("days are not a unit") << "1d" << qint64(-1);
        QTest::newRow("blank") << "" << qint64(-1);
        QTest::newRow("beyond a double") << "1" + QString(400, '0') + "s" << qint64(-1);
        // About 10^13 hours are 3.6 * 10^19 milliseconds, above the 9.2 * 10^18 a signed 64-bit
        // count can hold. The number fits a double easily, so this limit is separate from that of
        // the row before.
        QTest::newRow("beyond the day count") << "9999999999999h" << qint64(-1);
        // Far less than a millisecond, so the count comes out as 0. That is a duration that was
        // read, unlike the -1 of a refused one.
        QTest::newRow("tiny fraction") << "0." + QString(300, '0') + "1ns" << qint64(0);
    }

    void readsDurations() {
        QFETCH(QString, text);
        QFETCH(qint64, ms);
        // The fallback turns a missing result into -1, so refused texts can share the column with
        // real durations.
        QCOMPARE(parseDuration(text.toStdString()).value_or(-1), ms);
    }

    void matchesPrefixes_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("inside");
        QTest::newRow("host route") << "203.0.113.1/32"
                                    << "203.0.113.1" << true;
        QTest::newRow("host route, neighbour") << "203.0.113.1/32"
                                               << "203.0.113.2" << false;
        // With 20 bits the prefix covers four bits of the third octet, a block of 16: 160 to 175.
        // This is its last address.
        QTest::newRow("/20 edge") << "149.154.160.0/20"
                                  << "149.154.175.255" << true;
        // 176 starts the next block of 16, so the first address after the range is outside.
        QTest::newRow("/20 beyond") << "149.154.160.0/20"
                                    << "149.154.176.0" << false;
        // A prefix without a length is accepted and contains its own address.
        QTest::newRow("bare address") << "192.0.2.53"
                                      << "192.0.2.53" << true;
        // The first 32 bits are 2001:db8 in both. The 1 in the third group lies beyond the prefix
        // and is not compared.
        QTest::newRow("v6") << "2001:db8::/32"
                            << "2001:db8:1::5" << true;
        // A length of 0 leaves no bits to compare, so the answer can only come from the address
        // family, which has to be checked as well.
        QTest::newRow("v6 against v4") << "::/0"
                                       << "192.0.2.1" << false;
    }

    void matchesPrefixes() {
        QFETCH(QString, prefix);
        QFETCH(QString, address);
        QFETCH(bool, inside);
        auto p = parseIpPrefix(prefix.toStdString());
        auto a = parseIp(address.toStdString());
        // Both texts must parse before contains is called. Otherwise a row expecting false would
        // fall over on an empty optional instead of testing the match.
        QVERIFY(p && a);
        QCOMPARE(p->contains(*a), inside);
    }

    void parsesOnlyStrictAddresses_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("canonical"); // empty: refused
        QTest::newRow("v4") << "192.0.2.1"
                            << "192.0.2.1";
        // Some address readers take a leading zero as the sign of an octal number, so the same
        // text could mean different addresses. It is refused outright.
        QTest::newRow("leading zero") << "192.0.2.01"
                                      << "";
        QTest::newRow("five parts") << "1.2.3.4.5"
                                    << "";
        QTest::newRow("octet above 255") << "1.2.3.256"
                                         << "";
        // The canonical text writes out all eight groups, without leading zeros in a group and
        // without shortening runs of zeros to "::".
        QTest::newRow("v6 compressed") << "2001:db8::1"
                                       << "2001:db8:0:0:0:0:0:1";
        // The dotted tail fills the last two groups: 192 and 0 become c000, 2 and 1 become 0201,
        // which is printed as 201.
        QTest::newRow("v6 with v4 tail") << "::ffff:192.0.2.1"
                                         << "0:0:0:0:0:ffff:c000:201";
        // With two gaps there is no telling how many zero groups each one stands for, so the
        // address would be ambiguous.
        QTest::newRow("two compressions") << "1::2::3"
                                          << "";
        QTest::newRow("name") << "localhost"
                              << "";
    }

    void parsesOnlyStrictAddresses() {
        QFETCH(QString, text);
        QFETCH(QString, canonical);
        auto ip = parseIp(text.toStdString());
        // A refused address becomes a null QString, which compares equal to the empty text of the
        // column.
        QCOMPARE(ip ? QString::fromStdString(ip->toString()) : QString(), canonical);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestConfigSchema)
#include "test_config_schema.moc"
