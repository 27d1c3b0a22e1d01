// The stand-in tunnel core on the whole road: real VLESS and Trojan tunnels over WebSocket and TLS
// through v2ray nodes (a server sees the node's own address), the local proxies with and without
// credentials, the probe inbound's confinement, TUN capture of both families, requests by name on the
// local proxy, hijacked DNS, and every document the builder writes.

#include "runtime/windows_sing_box_config_builder.h"
#include "support/core_runner.h"
#include "support/dns_question.h"
#include "support/provider_stub.h"
#include "support/proxy_client.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

using namespace tavrin;
using namespace tavrin::testing;
using OJson = nlohmann::ordered_json;

namespace {

const QString kHome = QString(plan::kHome);
const QString kHome6 = QString(plan::kHome6);
// Goes into the built document and is given again by the probe's clients, so both ends use the
// same value.
const QString kProbePassword = QStringLiteral("0f808e6e0dfc6de01d410fedc8e5d771");

const QString kTrace = QStringLiteral("https://%1/cdn-cgi/trace").arg(QLatin1String(plan::kTrace));
// A URL needs brackets around an IPv6 address, or its colons would be read as the start of a port.
const QString kTrace6 = QStringLiteral("https://[%1]/cdn-cgi/trace").arg(QLatin1String(plan::kTrace6));

// A proxy on this machine's loopback. With user and password left empty, the client has no
// credentials to offer.
QNetworkProxy proxyAt(QNetworkProxy::ProxyType type, quint16 port, const QString& user = {},
                      const QString& password = {}) {
    return QNetworkProxy(type, QStringLiteral("127.0.0.1"), port, user, password);
}

// Runs the application's own builder on a node link, so the tests start the core from documents
// the builder really writes. The domain lists are filled in just for the modes named below; in the
// others they keep their defaults.
OJson build(const QString& link, const QString& kind, RoutingMode mode, bool ads, quint16 probePort) {
    SingBoxConfigInputs inputs;
    inputs.adBlock = ads;
    inputs.mainInboundKind = kind;
    // plan::node(3) has to be in this list: confinesTheProbeInbound() expects the probe to reach
    // it directly, on port 443, although the tunnel goes through another node.
    inputs.nodeAddresses = {plan::node(1), plan::node(3), QStringLiteral("10.0.0.1")};
    inputs.probePassword = kProbePassword;
    inputs.probePort = probePort;
    inputs.routingMode = mode;
    if (mode == RoutingMode::blockedThroughVpn)
        inputs.extraBlockedDomains = {QStringLiteral("blocked.example")};
    if (mode == RoutingMode::blockedThroughVpn || mode == RoutingMode::russianAppsDirect)
        inputs.domesticDirectDomains = {QStringLiteral("domestic.test")};
    Json doc = WindowsSingBoxConfigBuilder().build(link, inputs);
    // Dumping and parsing again converts the builder's JSON type to the ordered one that the tests
    // edit and hand to CoreRunner.
    return OJson::parse(doc.dump());
}

} // namespace

// The tests tell the path of a connection by the address its server saw: the node's address means
// the tunnel, home's means a direct connection. In each test the core is declared after its
// servers, so even when a check returns early the core is destroyed before the servers it is
// talking to.
class TestTunnelCore : public QObject {
    Q_OBJECT

private slots:
    // A skip or failure here keeps all the tests below from running, so they can take the test
    // internet and the core program for granted.
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        QVERIFY2(QFile::exists(CoreRunner::program()), "TAVRIN_CORE_PROGRAM is not set");
    }

    // Four rows instead of all eight combinations: each protocol meets both proxy types and both
    // credential settings once.
    void tunnelsThroughTheNodeWithAndWithoutCredentials_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("proxyType");
        QTest::addColumn<bool>("credentials");
        QTest::newRow("vless, http, open") << int(V2rayNode::Vless) << int(QNetworkProxy::HttpProxy) << false;
        QTest::newRow("vless, socks5, password")
            << int(V2rayNode::Vless) << int(QNetworkProxy::Socks5Proxy) << true;
        QTest::newRow("trojan, http, password")
            << int(V2rayNode::Trojan) << int(QNetworkProxy::HttpProxy) << true;
        QTest::newRow("trojan, socks5, open")
            << int(V2rayNode::Trojan) << int(QNetworkProxy::Socks5Proxy) << false;
    }

    void tunnelsThroughTheNodeWithAndWithoutCredentials() {
        QFETCH(int, protocol);
        QFETCH(int, proxyType);
        QFETCH(bool, credentials);
        // The last octet is the protocol's enum value plus one, so each protocol has a node
        // address of its own; a value of 0 would give 203.0.113.1.
        V2rayNode node(V2rayNode::Protocol(protocol), QStringLiteral("203.0.113.%1").arg(protocol + 1));
        QVERIFY2(node.started(), qPrintable(node.error()));
        TraceProcess trace;
        QVERIFY(trace.started());
        // Chosen before the core starts, because the number has to be in the document and is
        // needed again by the clients below.
        quint16 port = CoreRunner::freePort();
        // A mixed inbound speaks HTTP and SOCKS on the same port, so one document serves both
        // proxy types of the data rows.
        OJson inbound{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
        // Without a users entry the inbound asks for no credentials. The extra braces are needed
        // to make an array that holds one object with two keys.
        if (credentials)
            inbound["users"] = OJson::array({{{"username", "tn"}, {"password", "pw"}}});
        // A minimal document written by hand, so this test depends on the node and the core and
        // not on the builder. The route's final names an outbound by its tag, so the node's
        // outbound has to be tagged "proxy".
        OJson doc{{"log", {{"level", "warn"}}},
                  {"inbounds", OJson::array({inbound})},
                  {"outbounds", OJson::array({OJson::parse(node.outboundJson().toStdString()),
                                              {{"type", "direct"}, {"tag", "direct"}}})},
                  {"route", {{"final", "proxy"}}}};
        CoreRunner core;
        QVERIFY2(core.start(doc), qPrintable(core.output()));
        auto type = QNetworkProxy::ProxyType(proxyType);
        // The control: with the core running, a request without the proxy still shows home. The
        // node's address in the next check is therefore the work of the proxy.
        QCOMPARE(traceExitAddress(kTrace), kHome);
        QCOMPARE(
            traceExitAddress(kTrace, credentials ? proxyAt(type, port, "tn", "pw") : proxyAt(type, port)),
            node.address());
        // Without this a core that ignored credentials altogether would pass the row.
        if (credentials)
            QVERIFY(traceExitAddress(kTrace, proxyAt(type, port, "tn", "wrong")).startsWith("error"));
        // terminate() gives the core's exit code, so a crash during the stop fails the test even
        // though the traffic was right.
        QCOMPARE(core.terminate(), 0);
    }

    // Three servers stand for the three outcomes on the probe port: the captive-check host is seen
    // from the node, another node's address from home, and the trace address not at all.
    void confinesTheProbeInbound() {
        V2rayNode node(V2rayNode::Vless);
        QVERIFY2(node.started(), qPrintable(node.error()));
        TraceProcess trace;
        // Each extra server gets the leaf that fits how it is reached: the captive one by its host
        // name, the other by a node's address.
        TraceProcess captive(QString(plan::kCaptive), QStringLiteral("captive"));
        TraceProcess pingTarget(plan::node(3), QStringLiteral("nodes"));
        QVERIFY(trace.started() && captive.started() && pingTarget.started());
        quint16 probe = CoreRunner::freePort();
        CoreRunner core;
        QVERIFY2(core.start(build(node.link(), "system_proxy", RoutingMode::standard, true, probe)),
                 qPrintable(core.output()));
        QNetworkProxy probeProxy = proxyAt(QNetworkProxy::HttpProxy, probe, "tn", kProbePassword);
        // The captive-check host goes through the tunnel, a node's port 443 directly, nothing else.
        QCOMPARE(traceExitAddress(QStringLiteral("https://captive.tavrin.test/cdn-cgi/trace"), probeProxy),
                 node.address());
        QCOMPARE(traceExitAddress(QStringLiteral("https://%1/cdn-cgi/trace").arg(plan::node(3)), probeProxy),
                 kHome);
        // The trace server is up and the main inbound reaches it further down, so an error here
        // comes from the probe's rules and not from a dead server.
        QVERIFY(traceExitAddress(kTrace, probeProxy).startsWith("error"));
        // In SOCKS5 the reply bytes 05 02 mean version 5, connection not allowed by the ruleset.
        // This tells a refusal by rule from a connection that was tried and failed, which has
        // other codes.
        ProxyResult socks = socksConnect(probe, plan::kTrace, 443, "tn", kProbePassword.toLatin1());
        QCOMPARE(socks.reply.left(2), QByteArray::fromHex("0502"));
        // The counterpart with the same protocol and credentials: SOCKS as such works on this
        // inbound, so the refusal above is due to the destination.
        ProxyResult node443 =
            socksConnect(probe, plan::node(3).toLatin1(), 443, "tn", kProbePassword.toLatin1());
        QVERIFY(node443.ok);
        // The main inbound sends the rest through the tunnel.
        QCOMPARE(traceExitAddress(kTrace, proxyAt(QNetworkProxy::HttpProxy, 20808)), node.address());
        QCOMPARE(core.terminate(), 0);
    }

    // Two kinds, four modes and ad blocking off or on make 16 rows, with names such as "tun
    // killSwitch ads". The mode travels as an int, so the enum needs no metatype registration.
    void startsAndServesEveryBuilderDocument_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("ads");
        for (QString kind : {"system_proxy", "tun"}) {
            for (auto [mode, name] : {std::pair{RoutingMode::standard, "standard"},
                                      {RoutingMode::killSwitch, "killSwitch"},
                                      {RoutingMode::blockedThroughVpn, "blockedThroughVpn"},
                                      {RoutingMode::russianAppsDirect, "russianAppsDirect"}}) {
                for (bool ads : {false, true})
                    QTest::addRow("%s %s%s", qPrintable(kind), name, ads ? " ads" : "")
                        << kind << int(mode) << ads;
            }
        }
    }

    // Each row is a full cycle: start the core, carry one request through the node, stop it, and
    // find the machine as it was.
    void startsAndServesEveryBuilderDocument() {
        QFETCH(QString, kind);
        QFETCH(int, mode);
        QFETCH(bool, ads);
        V2rayNode node(V2rayNode::Trojan);
        QVERIFY2(node.started(), qPrintable(node.error()));
        TraceProcess trace;
        QVERIFY(trace.started());
        CoreRunner core;
        QVERIFY2(core.start(build(node.link(), kind, RoutingMode(mode), ads, CoreRunner::freePort())),
                 qPrintable(core.output()));
        // In TUN mode the test's own direct request is captured; otherwise it goes to the local proxy.
        // Every mode sends the trace address through the tunnel (blockedThroughVpn by its resolver rule).
        QNetworkProxy proxy =
            kind == "tun" ? QNetworkProxy(QNetworkProxy::NoProxy) : proxyAt(QNetworkProxy::HttpProxy, 20808);
        QCOMPARE(traceExitAddress(kTrace, proxy), node.address());
        const int code = core.terminate();
        QVERIFY2(code == 0, qPrintable(QStringLiteral("exit %1\n").arg(code) + core.output()));
        // A stop has to leave no adapter file behind in the work directory; the request below then
        // checks the same for the routes.
        QVERIFY(!QFile::exists(QDir(core.workDir()).filePath("tun-adapter.json")));
        // With the capture gone a direct request shows home again.
        QCOMPARE(traceExitAddress(kTrace), kHome);
    }

    // The node's TLS picks HTTP/2 when offered (v2ray prefers "h2"), and HTTP/2 carries no WebSocket
    // upgrade: a link whose ALPN list holds "h2" is still carried, since only "http/1.1" is offered.
    void carriesALinkWhoseAlpnOffersHttp2() {
        V2rayNode node(V2rayNode::Vless);
        QVERIFY2(node.started(), qPrintable(node.error()));
        TraceProcess trace;
        QVERIFY(trace.started());
        QString link = node.link();
        // Parameters have to stand before the '#', since whatever follows it belongs to the
        // fragment: "...?a=b#name" becomes "...?a=b&alpn=h2,http/1.1#name". The leading & relies
        // on the link already having a query.
        link.insert(link.indexOf(QLatin1Char('#')), QStringLiteral("&alpn=h2,http/1.1"));
        CoreRunner core;
        QVERIFY2(
            core.start(build(link, "system_proxy", RoutingMode::standard, false, CoreRunner::freePort())),
            qPrintable(core.output()));
        // The node's address here shows that the WebSocket upgrade went through, which it could
        // not have done over a connection that had settled on HTTP/2.
        QCOMPARE(traceExitAddress(kTrace, proxyAt(QNetworkProxy::HttpProxy, 20808)), node.address());
        QCOMPARE(core.terminate(), 0);
    }

    // Through the local proxy a request by name is resolved before the IP rules, so they match it; the
    // domain rules still see the name after that.
    void requestsByNameMeetTheIpRules_data() {
        // The rows expect opposite outcomes: one name has to leave through the node, the other
        // from home. A core that sent everything the same way would fail one of them.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("address"); // where the trace service listens, and its leaf
        QTest::addColumn<QString>("leaf");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("throughTheNode");
        QTest::newRow("blocked only, the second resolver by name: its address rule")
            << int(RoutingMode::blockedThroughVpn) << plan::kTrace << "trace" << plan::kTraceHost << true;
        QTest::newRow("domestic direct, a domestic domain: its domain rule")
            << int(RoutingMode::russianAppsDirect) << plan::kAnchorSearch << "anchors"
            << "search.domestic.test" << false;
    }
    // The server's address and leaf change with the row, because each name resolves to its own
    // address and the certificate has to cover the name requested.
    void requestsByNameMeetTheIpRules() {
        QFETCH(int, mode);
        QFETCH(QString, address);
        QFETCH(QString, leaf);
        QFETCH(QString, name);
        QFETCH(bool, throughTheNode);
        V2rayNode node(V2rayNode::Vless);
        QVERIFY2(node.started(), qPrintable(node.error()));
        TraceProcess trace(address, leaf);
        QVERIFY(trace.started());
        CoreRunner core;
        QVERIFY2(
            core.start(build(node.link(), "system_proxy", RoutingMode(mode), false, CoreRunner::freePort())),
            qPrintable(core.output()));
        const QString url = QStringLiteral("https://%1/cdn-cgi/trace").arg(name);
        // The proxy client passes the name on unresolved, so it is the core that has to look it up
        // before its address rules can apply.
        QCOMPARE(traceExitAddress(url, proxyAt(QNetworkProxy::HttpProxy, 20808)),
                 throughTheNode ? node.address() : kHome);
        QCOMPARE(core.terminate(), 0);
    }

    // IPv6 enters the tunnel once the adapter has an IPv6 address, in every TUN mode; with IPv4 alone it
    // leaves from home, outside the tunnel.
    void carriesIpv6WhenTheAdapterHasAnIpv6Address_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("ipv6Address");
        QTest::newRow("standard") << int(RoutingMode::standard) << true;
        QTest::newRow("kill switch") << int(RoutingMode::killSwitch) << true;
        QTest::newRow("domestic direct") << int(RoutingMode::russianAppsDirect) << true;
        QTest::newRow("standard, an adapter with IPv4 alone") << int(RoutingMode::standard) << false;
    }
    // The same request is made before, during and after the core's run, so a change of exit can be
    // put down to the adapter alone.
    void carriesIpv6WhenTheAdapterHasAnIpv6Address() {
        QFETCH(int, mode);
        QFETCH(bool, ipv6Address);
        V2rayNode node(V2rayNode::Trojan);
        QVERIFY2(node.started(), qPrintable(node.error()));
        TraceProcess trace{QString(plan::kTrace6)};
        QVERIFY(trace.started());
        // The baseline, taken before the core starts: IPv6 works from home without a tunnel.
        // Otherwise the IPv4-only row could not tell a direct exit from a broken one.
        QCOMPARE(traceExitAddress(kTrace6), kHome6);
        OJson doc = build(node.link(), "tun", RoutingMode(mode), false, CoreRunner::freePort());
        // Replaces the whole address list, which drops the IPv6 entry. It relies on the TUN
        // inbound being the first one in the builder's document.
        if (!ipv6Address)
            doc["inbounds"][0]["address"] = OJson::array({"172.19.0.1/30"});
        CoreRunner core;
        QVERIFY2(core.start(doc), qPrintable(core.output()));
        // The node sends IPv6 from an exit address of its own, so the expected value is exit6()
        // and not address().
        QCOMPARE(traceExitAddress(kTrace6), ipv6Address ? node.exit6() : kHome6);
        const int code = core.terminate();
        QVERIFY2(code == 0, qPrintable(QStringLiteral("exit %1\n").arg(code) + core.output()));
        QCOMPARE(traceExitAddress(kTrace6), kHome6);
    }

    // In TUN mode a hijacked AAAA question gets an empty answer from the core itself; any other goes
    // on to the DNS server through the tunnel, where none answers in the test internet.
    void answersNoAaaaToHijackedQueries_data() {
        // The numbers are DNS record types: 28 is AAAA and 1 is A.
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("answered");
        QTest::newRow("AAAA") << 28 << true;
        QTest::newRow("A") << 1 << false;
    }
    void answersNoAaaaToHijackedQueries() {
        QFETCH(int, type);
        QFETCH(bool, answered);
        V2rayNode node(V2rayNode::Vless);
        QVERIFY2(node.started(), qPrintable(node.error()));
        CoreRunner core;
        QVERIFY2(core.start(build(node.link(), "tun", RoutingMode::standard, false, CoreRunner::freePort())),
                 qPrintable(core.output()));
        QTcpSocket socket;
        // No proxy is involved: the adapter captures this plain connection to port 53. The connect
        // succeeds even with no DNS server behind the address, since it is the core that accepts
        // it.
        socket.connectToHost(QString(plan::kResolver), 53);
        QVERIFY(socket.waitForConnected(10000));
        // DNS over TCP puts a two-byte length before the message, and the byte positions used
        // further down count from that prefix.
        const QByteArray query = dnsOverTcp(dnsQuestion(0x4a7e, plan::kTraceHost, quint16(type)));
        socket.write(query);
        // An answer is as long as the query: the same id and question, no records.
        QByteArray reply;
        // Ends on a full-length reply or on a closed connection. The A row therefore passes only
        // if the core closes the connection within the 20 s; a connection left hanging fails it.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         reply += socket.readAll();
                         return reply.size() >= query.size() ||
                                socket.state() == QAbstractSocket::UnconnectedState;
                     },
                     20000),
                 qPrintable(core.output()));
        QByteArray expected;
        if (answered) {
            // Bytes 0 and 1 are the length and 2 and 3 the id, so 4 and 5 hold the flags. All
            // other bytes must come back as sent, including the record counts.
            expected = query;
            expected[4] = char(0x81); // a response to a recursive query
            expected[5] = char(0x80); // recursion available, no error
        }
        // For the A row expected stays empty, so any byte received fails it. Hex makes a mismatch
        // readable in the test's output.
        QCOMPARE(reply.toHex(), expected.toHex());
        QCOMPARE(core.terminate(), 0);
    }

    // The proof has two halves: the stored file holds exactly what the stub served, and the stub
    // saw the request come from the node's address.
    void downloadsRuleSetsThroughTheNode() {
        V2rayNode node(V2rayNode::Vless);
        QVERIFY2(node.started(), qPrintable(node.error()));
        ProviderStub stub;
        QVERIFY2(stub.started(), qPrintable(stub.error()));
        // Maps each path to the body served for it. The short texts are no real rule sets; they
        // just have to be recognisable in the stored file.
        stub.seed({{"manifest_files",
                    {{"/rule-set/geosite-ru-blocked.srs", "site-set"},
                     {"/rule-set/geoip-ru-blocked.srs", "ip-set"}}}});
        CoreRunner core;
        QVERIFY2(core.start(build(node.link(), "system_proxy", RoutingMode::blockedThroughVpn, false,
                                  CoreRunner::freePort())),
                 qPrintable(core.output()));
        // The core stores a set under another name than the one in its URL: geosite-ru-blocked.srs
        // is kept as ru-blocked-site.srs.
        QString kept = QDir(core.workDir()).filePath(QStringLiteral("rule-sets/ru-blocked-site.srs"));
        // The download runs after the core has started, hence the wait. The file is read as soon
        // as it exists, so the check relies on it appearing there complete.
        QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(kept); }, 20000), qPrintable(core.output()));
        QFile file(kept);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("site-set"));
        Json request = stub.lastRequest(QStringLiteral("/rule-set/geosite-ru-blocked.srs"));
        QCOMPARE(json::toQString(request.value("peer", std::string())), node.address());
        // For the second set the arrival of its file is enough; content and route were checked on
        // the first.
        QVERIFY(QTest::qWaitFor(
            [&] { return QFile::exists(QDir(core.workDir()).filePath("rule-sets/ru-blocked-ip.srs")); },
            20000));
        const int code = core.terminate();
        QVERIFY2(code == 0, qPrintable(QStringLiteral("exit %1\n").arg(code) + core.output()));
    }

    // A stop never waits for a rule-set download: not for one whose peer takes the connection and never
    // answers, nor for one whose connect never completes, nor for the finished downloads' keep-alive
    // connections.
    void stopsPromptlyWhateverTheDownloadsAreDoing_data() {
        QTest::addColumn<QString>("peer");
        QTest::newRow("peer never answers") << "silent";
        QTest::newRow("connect never completes") << "filtered";
        QTest::newRow("downloads done") << "answering";
    }
    void stopsPromptlyWhateverTheDownloadsAreDoing() {
        QFETCH(QString, peer);
        const QString host = QString(plan::kNowhere);
        // One of the three is filled, depending on the row. They are declared out here because the
        // chosen peer has to outlive the branch that creates it and last until the core has
        // stopped.
        std::unique_ptr<TcpListeners> silent;
        std::unique_ptr<SilentHosts> filtered;
        std::unique_ptr<ProviderStub> stub;
        QString origin = QStringLiteral("https://") + host;
        if (peer == "silent") {
            silent = std::make_unique<TcpListeners>(QStringList{host});
            QVERIFY(silent->ok());
        } else if (peer == "filtered") {
            filtered = std::make_unique<SilentHosts>(QStringList{host});
            QVERIFY(filtered->ok());
        } else {
            stub = std::make_unique<ProviderStub>();
            QVERIFY2(stub->started(), qPrintable(stub->error()));
            stub->seed({{"manifest_files", {{"/rule-set/a.srs", "a-set"}, {"/rule-set/b.srs", "b-set"}}}});
            // The stub is reached by host name, while the two unresponsive peers are addressed by
            // the bare address in host.
            origin = QStringLiteral("https://cdn.tavrin.test");
        }
        // Both sets are fetched through the direct outbound, so no node takes part and nothing but
        // the downloads themselves can hold up the stop.
        OJson sets = OJson::array();
        for (const char* name : {"a", "b"})
            sets.push_back(
                {{"type", "remote"},
                 {"tag", name},
                 {"format", "binary"},
                 {"url",
                  (origin + QStringLiteral("/rule-set/%1.srs").arg(QLatin1String(name))).toStdString()},
                 {"download_detour", "direct"}});
        // The info level matters: the check for "rule-set[" below reads the core's log, and a
        // quieter level could hide a line that it has to notice.
        OJson doc{{"log", {{"level", "info"}}},
                  {"inbounds", OJson::array({{{"type", "mixed"},
                                              {"tag", "mixed-in"},
                                              {"listen", "127.0.0.1"},
                                              {"listen_port", CoreRunner::freePort()}}})},
                  {"outbounds", OJson::array({{{"type", "direct"}, {"tag", "direct"}}})},
                  {"route", {{"rule_set", sets}, {"final", "direct"}}}};
        CoreRunner core;
        QVERIFY2(core.start(doc), qPrintable(core.output()));
        // The answering row has to wait for both files, so that what remains at the stop is
        // finished downloads and their idle connections.
        if (stub) {
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             return QFile::exists(core.workDir() + "/rule-sets/a.srs") &&
                                    QFile::exists(core.workDir() + "/rule-sets/b.srs");
                         },
                         20000),
                     qPrintable(core.output()));
        } else {
            // Both downloads under way, neither able to end by itself for a minute.
            QTest::qWait(1500);
            // No line about a rule set means that neither download has ended or failed yet, so the
            // stop below really does meet them in progress.
            QVERIFY2(!core.hasLine("rule-set["), qPrintable(core.output()));
        }
        QElapsedTimer stopping;
        stopping.start();
        // The limit of 30 s lies above the 20 s allowed below, so a stop that takes, say, 25 s is
        // still measured and reported with its time.
        const int code = core.terminate(30000);
        const qint64 took = stopping.elapsed();
        QVERIFY2(code == 0, qPrintable(QStringLiteral("exit %1\n").arg(code) + core.output()));
        // The core's own drain of ended connections is bounded by 2 s; without that bound the stop
        // would wait for the downloads, a minute.
        QVERIFY2(took < 20000, qPrintable(QStringLiteral("the stop took %1 ms\n").arg(took) + core.output()));
    }

    // A rule set that can't be fetched must cost no more than a warning: the core keeps carrying
    // traffic through the node and still exits with 0.
    void keepsRunningWhenARuleSetDownloadFails() {
        V2rayNode node(V2rayNode::Vless);
        QVERIFY2(node.started(), qPrintable(node.error()));
        TraceProcess trace;
        QVERIFY(trace.started());
        // No provider: nothing listens on the rule-set host.
        CoreRunner core;
        QVERIFY(core.start(build(node.link(), "system_proxy", RoutingMode::russianAppsDirect, false,
                                 CoreRunner::freePort())));
        // Waiting for the warning puts the request below after the failure; without it the request
        // could pass while the download was still being tried. The text also pins down that the
        // download went through the "proxy" outbound.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return core.hasLine(
                             "WARN rule-set[ru-ip]: download of "
                             "https://cdn.tavrin.test/rule-set/geoip-ru.srs through proxy failed");
                     },
                     20000),
                 qPrintable(core.output()));
        QCOMPARE(traceExitAddress(kTrace, proxyAt(QNetworkProxy::HttpProxy, 20808)), node.address());
        QCOMPARE(core.terminate(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTunnelCore)
#include "test_tunnel_core.moc"
