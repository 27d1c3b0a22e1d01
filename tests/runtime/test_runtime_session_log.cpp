// The runtime's session log: masking (and the forms of a core's lines that both logs mask), line form,
// the ring and the file across sessions and resets, error kinds and protocol labels.

#include "base/errors.h"
#include "base/log_masking.h"
#include "runtime/runtime_session_log.h"
#include "support/virtual_time.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tavrin;

namespace {

QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    if (text.endsWith(u'\n'))
        text.chop(1);
    return text.split(u'\n');
}

// The text of a line without its time stamp.
QString textOf(const QString& line) {
    return line.section(u' ', 1);
}

struct AnErrorClassWhoseNameIsFarLongerThanEightyCharactersSoThatTheLogCutsItShortRatherThanKeepingItAll
    : std::runtime_error {
    AnErrorClassWhoseNameIsFarLongerThanEightyCharactersSoThatTheLogCutsItShortRatherThanKeepingItAll()
        : std::runtime_error("secret message") {}
};

} // namespace

class RuntimeSessionLogTest : public QObject {
    Q_OBJECT

private slots:
    void sanitize_data();
    void sanitize();
    void bothLogsMask_data();
    void bothLogsMask();
    void lineForm();
    void ringKeepsLastLinesFileKeepsAll();
    void sessionsAndReset();
    void unopenableFolderKeepsRingOnly();
    void coreLines();
    void realCoreLines_data();
    void realCoreLines();
    void safeError();
    void protocolFromLink_data();
    void protocolFromLink();
};

void RuntimeSessionLogTest::sanitize_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain step lines stay") << "routing_mode=blockedThroughVpn ad_block=true blocked_extra=3 "
                                              "ru_direct=0 protocol_selected=VLESS WS"
                                           << "routing_mode=blockedThroughVpn ad_block=true blocked_extra=3 "
                                              "ru_direct=0 protocol_selected=VLESS WS";
    QTest::newRow("wait_ip line stays") << "wait_ip attempt=2 use_proxy=true got=203.0.113.5 allowed=true"
                                        << "wait_ip attempt=2 use_proxy=true got=203.0.113.5 allowed=true";
    QTest::newRow("share link keeps its scheme only")
        << "link=vless://2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21@203.0.113.5:443?type=ws&sni=n.test#Node rest"
        << "link=vless://[MASKED] rest";
    QTest::newRow("every scheme the client reads, in any case")
        << "hy2://pw@h:1 HYSTERIA2://pw@h tuic://id:pw@h anytls://pw@h trojan://pw@h vmess://eyJ2Ijoi "
           "ss://YWVz@h"
        << "hy2://[MASKED] HYSTERIA2://[MASKED] tuic://[MASKED] anytls://[MASKED] trojan://[MASKED] "
           "vmess://[MASKED] ss://[MASKED]";
    // The value reaches to the next "," or ";" or the end of the line: a further word may be the
    // secret's own.
    QTest::newRow("auth, colon, blank, value, then a further word") << "auth: s3cr3t more"
                                                                    << "auth=[MASKED]";
    QTest::newRow("a value ends at a comma, a semicolon or a line break")
        << "auth: two words, next=1; token=a b\nmore"
        << "auth=[MASKED], next=1; token=[MASKED] more";
    QTest::newRow("upper-case key keeps its case") << "AUTH=abc, PassWord:xyz"
                                                   << "AUTH=[MASKED], PassWord=[MASKED]";
    QTest::newRow("token, uuid, session_token, secret, key")
        << "token=t1; uuid=u1; session_token=s1; client_secret = c1; public_key: k1"
        << "token=[MASKED]; uuid=[MASKED]; session_token=[MASKED]; client_secret=[MASKED]; "
           "public_key=[MASKED]";
    QTest::newRow("quoted JSON secrets")
        << R"(body={"password":"p\"w d","user":"ann","session_token": "abc"})"
        << R"(body={"password":"[MASKED]","user":"ann","session_token": "[MASKED]"})";
    QTest::newRow("bearer token, also behind an auth key")
        << "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig auth: Bearer abc.def"
        << "Authorization: Bearer [MASKED] auth=[MASKED]";
    QTest::newRow("basic credentials of a proxy request")
        << "core=INFO inbound/mixed[probe-in]: Proxy-Authorization: Basic dG46c2VjcmV0 peer=127.0.0.1"
        << "core=INFO inbound/mixed[probe-in]: Proxy-Authorization: Basic [MASKED] peer=127.0.0.1";
    QTest::newRow("line breaks become one blank, ends trimmed") << "  first\r\nsecond\n\n\rthird \n"
                                                                << "first second third";
    QTest::newRow("a line over the limit is cut, and the cut marked")
        << QString(masking::kMaxLineChars - 4, u'w') + " 123 vless://pw@h:1"
        << QString(masking::kMaxLineChars - 4, u'w') + " 123 [CUT]";
}

void RuntimeSessionLogTest::sanitize() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(RuntimeSessionLog::sanitize(text), expected);
}

// Forms a core's own error lines carry, each as the diagnostic log and this log store it.
void RuntimeSessionLogTest::bothLogsMask_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("diagnostic");
    QTest::addColumn<QString>("session");
    auto row = [](const char* name, const char* text, const char* diagnostic, const char* session) {
        QTest::newRow(name) << QString::fromUtf8(text) << QString::fromUtf8(diagnostic)
                            << QString::fromUtf8(session);
    };
    row("bare uuid", "ERROR vless: user 2B7C1C56-3f0e-4a77-9d5e-8a1f0c3b9e21 rejected",
        "ERROR vless: user <uuid> rejected", "ERROR vless: user [MASKED] rejected");
    row("bare reality public key",
        "reality: verify failed for Zk3u9Qm2xT7vR1pL0aB5cD8eF4gH6iJkLmNoPqRsTuV sni=n.test",
        "reality: verify failed for <blob> sni=n.test", "reality: verify failed for [MASKED] sni=n.test");
    row("short id with an index", "invalid short_id[0]: 0123abcd", "invalid short_id=<redacted>",
        "invalid short_id=[MASKED]");
    row("short id in json and camel case", R"({"short_id":"0123abcd"} shortId=ab12)",
        R"({"short_id":"<redacted>"} shortId=<redacted>)", R"({"short_id":"[MASKED]"} shortId=[MASKED])");
    row("http proxy with user and password", "dial http://tv:Pr0xyPass@127.0.0.1:2080/probe: refused",
        "dial http://<redacted>@127.0.0.1:2080/probe: refused",
        "dial http://[MASKED]@127.0.0.1:2080/probe: refused");
    row("socks proxies, any letter case", "socks5://u:pw@127.0.0.1:2080 SOCKS5H://u:pw@h:1 socks://tok@h",
        "socks5://<redacted>@127.0.0.1:2080 SOCKS5H://<redacted>@h:1 socks://<redacted>@h",
        "socks5://[MASKED]@127.0.0.1:2080 SOCKS5H://[MASKED]@h:1 socks://[MASKED]@h");
    row("an @ after the host stays", "GET https://api.tavrin.test/u@x?a=b@c 200",
        "GET https://api.tavrin.test/u@x?a=b@c 200", "GET https://api.tavrin.test/u@x?a=b@c 200");
    row("single-quoted pair", "{'password': 'two \\'words', 'user': 'ann'}",
        "{'password': '<redacted>', 'user': 'ann'}", "{'password': '[MASKED]', 'user': 'ann'}");
    row("quoted value after a key", "password='two words' token=\"a b\" next",
        "password=<redacted> token=<redacted> next", "password=[MASKED] token=[MASKED] next");
    row("quotes without a key word stay", "can't read 'config.json': not found",
        "can't read 'config.json': not found", "can't read 'config.json': not found");
    row("the engine's has_sid stays", "has_pbk=true has_sid=true", "has_pbk=true has_sid=true",
        "has_pbk=true has_sid=true");
    row("user information of any scheme", "dial ws://u:pw@h:80/x, tls://tok@h and tcp://a:b@10.0.0.1:53",
        "dial ws://<redacted>@h:80/x, tls://<redacted>@h and tcp://<redacted>@10.0.0.1:53",
        "dial ws://[MASKED]@h:80/x, tls://[MASKED]@h and tcp://[MASKED]@10.0.0.1:53");
    row("a 32-digit hex run", "psk 9f86d081884c7d659a2feaa0c55ad015 set", "psk <blob> set",
        "psk [MASKED] set");
    row("an identifier too malformed for the UUID rule", "user 2b7c1c563f0e4a779d5e8a1f0c3b9e21-x rejected",
        "user <blob> rejected", "user [MASKED] rejected");
    row("a percent-encoded key joins its run", "pbk%3DZk3u9Qm2xT7vR1pL0aB5cD8eF4gH6iJkLmNoPqRsTuV&sid=1",
        "pbk%<blob>&sid=1", "pbk%[MASKED]&sid=1");
}

void RuntimeSessionLogTest::bothLogsMask() {
    QFETCH(QString, text);
    QFETCH(QString, diagnostic);
    QFETCH(QString, session);
    QCOMPARE(masking::scrub(text), diagnostic);
    QCOMPARE(RuntimeSessionLog::sanitize(text), session);
}

void RuntimeSessionLogTest::lineForm() {
    const QDateTime start(QDate(2026, 3, 1), QTime(9, 30, 0), Qt::UTC);
    testing::VirtualTime time(start);
    time.advance(Millis(1234));
    QTemporaryDir dir;
    RuntimeSessionLog log(dir.path() + QStringLiteral("/vpn"), time);
    log.log(QStringLiteral("platform=windows"));
    const QString stamp =
        start.addMSecs(1234).toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    QCOMPARE(log.lines(), QStringList{stamp + QStringLiteral(" platform=windows")});
    QVERIFY(!log.lines().first().contains(u'Z'));
}

void RuntimeSessionLogTest::ringKeepsLastLinesFileKeepsAll() {
    testing::VirtualTime time;
    QTemporaryDir dir;
    RuntimeSessionLog log(dir.path() + QStringLiteral("/vpn"), time);
    log.log(QStringLiteral("before_opening=true")); // ring only
    log.ensureDiagFile();
    QVERIFY(log.fileOpen());
    for (int i = 1; i <= 121; ++i)
        log.log(QStringLiteral("line=%1").arg(i));

    QCOMPARE(log.lines().size(), RuntimeSessionLog::kRingLimit);
    QCOMPARE(textOf(log.lines().first()), QStringLiteral("line=2"));
    QCOMPARE(textOf(log.lines().last()), QStringLiteral("line=121"));

    const QStringList file = fileLines(log.filePath());
    QCOMPARE(file.size(), 122);
    QVERIFY(file.first().startsWith(QStringLiteral("=== session ")) &&
            file.first().endsWith(QStringLiteral(" ===")));
    QCOMPARE(textOf(file[1]), QStringLiteral("line=1"));
    QCOMPARE(textOf(file.last()), QStringLiteral("line=121"));
    QCOMPARE(QFile(log.filePath()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());
}

void RuntimeSessionLogTest::sessionsAndReset() {
    testing::VirtualTime time;
    QTemporaryDir dir;
    RuntimeSessionLog log(dir.path() + QStringLiteral("/vpn"), time);
    log.ensureDiagFile();
    log.ensureDiagFile(); // every start cascade waits for the same opening: one header
    log.log(QStringLiteral("start=1"));

    log.reset();
    QCOMPARE(log.lines().size(), 1);
    QCOMPARE(textOf(log.lines().first()), QStringLiteral("windows_vpn_reset=true"));
    QVERIFY(!log.fileOpen());
    log.log(QStringLiteral("between=true")); // no file until the next opening

    log.ensureDiagFile();
    log.log(QStringLiteral("start=2"));
    QStringList texts;
    for (const QString& line : fileLines(log.filePath()))
        texts << (line.startsWith(QStringLiteral("===")) ? QStringLiteral("header") : textOf(line));
    QCOMPARE(texts, (QStringList{"header", "start=1", "header", "start=2"}));
}

void RuntimeSessionLogTest::unopenableFolderKeepsRingOnly() {
    testing::VirtualTime time;
    QTemporaryDir dir;
    QFile blocker(dir.path() + QStringLiteral("/vpn"));
    QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    RuntimeSessionLog log(blocker.fileName(), time);
    log.ensureDiagFile();
    QVERIFY(!log.fileOpen());
    log.log(QStringLiteral("still=logged"));
    QCOMPARE(textOf(log.lines().last()), QStringLiteral("still=logged"));
}

void RuntimeSessionLogTest::coreLines() {
    testing::VirtualTime time;
    QTemporaryDir dir;
    RuntimeSessionLog log(dir.path(), time);
    log.logCoreLine(QStringLiteral("INFO outbound/vless[proxy]: dial trojan://pw@203.0.113.8:443?sni=x\n"));
    QCOMPARE(textOf(log.lines().last()),
             QStringLiteral("core=INFO outbound/vless[proxy]: dial trojan://[MASKED]"));
}

// Lines the real core printed, colour codes and all: a refusal at start, and a connection line that
// holds a share link and a password.
void RuntimeSessionLogTest::realCoreLines_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("kept");
    QTest::newRow("refusal at start") << "start_refusal.txt"
                                      << "core=FATAL[0000] create service: initialize outbound[0]: create "
                                         "client transport: ws: parse path: invalid URL escape \"%zz\"";
    QTest::newRow("connection line")
        << "connection_error.txt"
        << "ERROR [2671365244 0ms] inbound/mixed[probe-in]: process connection from 127.0.0.1:50960: socks5: "
           "authentication failed, username=vless://[MASKED]";
}

void RuntimeSessionLogTest::realCoreLines() {
    QFETCH(QString, file);
    QFETCH(QString, kept);
    QFile lines(QStringLiteral(TAVRIN_CORE_LINES_DIR "/") + file);
    QVERIFY(lines.open(QIODevice::ReadOnly));
    const QString line = QString::fromUtf8(lines.readAll()).trimmed();
    QVERIFY(line.contains(u'\x1b'));

    testing::VirtualTime time;
    QTemporaryDir dir;
    RuntimeSessionLog log(dir.path(), time);
    log.ensureDiagFile();
    log.logCoreLine(line);
    const QString diag = fileLines(log.filePath()).last();
    for (const QString& logged : {textOf(log.lines().last()), textOf(diag)}) {
        QVERIFY2(logged.contains(kept), qPrintable(logged));
        for (const char* secret : {"\x1b", "hunter2", "2b7c1c56", "n1.nodes.tavrin.test"})
            QVERIFY2(!logged.contains(QLatin1String(secret)), qPrintable(logged));
    }
}

void RuntimeSessionLogTest::safeError() {
    QCOMPARE(RuntimeSessionLog::safeError(std::make_exception_ptr(FormatError(QStringLiteral("password=x")))),
             QStringLiteral("FormatError"));
    QCOMPARE(RuntimeSessionLog::safeError(ArgumentError(QStringLiteral("m"))),
             QStringLiteral("ArgumentError"));
    QCOMPARE(RuntimeSessionLog::safeError(std::make_exception_ptr(std::runtime_error("m"))),
             QStringLiteral("runtime_error"));
    const QString longName = RuntimeSessionLog::safeError(
        AnErrorClassWhoseNameIsFarLongerThanEightyCharactersSoThatTheLogCutsItShortRatherThanKeepingItAll());
    QCOMPARE(
        longName,
        QStringLiteral("AnErrorClassWhoseNameIsFarLongerThanEightyCharactersSoThatTheLogCutsItShortRathe"));
    QCOMPARE(RuntimeSessionLog::safeError(std::make_exception_ptr(42)), QStringLiteral("int"));
    QCOMPARE(RuntimeSessionLog::safeError(std::exception_ptr()), QStringLiteral("unknown"));
}

void RuntimeSessionLogTest::protocolFromLink_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("label"); // null: no label

    QTest::newRow("hy2") << " hy2://pw@h:1 "
                         << "HY2";
    QTest::newRow("hysteria2") << "hysteria2://pw@h:1"
                               << "HY2";
    QTest::newRow("anytls") << "anytls://pw@h:1"
                            << "AnyTLS";
    QTest::newRow("tuic") << "tuic://id:pw@h:1"
                          << "TUIC";
    QTest::newRow("vless grpc with tls") << "vless://id@h:443?type=grpc&security=tls"
                                         << "VLESS gRPC";
    QTest::newRow("vless REALITY in capitals") << "vless://id@h:443?security=REALITY&type=tcp"
                                               << "VLESS Reality";
    QTest::newRow("vless websocket") << "vless://id@h:443?type=websocket"
                                     << "VLESS WS";
    QTest::newRow("vless http_upgrade") << "vless://id@h:443?type=http_upgrade"
                                        << "VLESS HTTPUpgrade";
    QTest::newRow("vless tcp") << "vless://id@h:443?type=tcp"
                               << "VLESS";
    QTest::newRow("trojan ws") << "trojan://pw@h:443?type=WS"
                               << "Trojan WS";
    QTest::newRow("trojan reality is no reality label") << "trojan://pw@h:443?security=reality"
                                                        << "Trojan";
    QTest::newRow("vless that does not parse has no parameters") << "vless://id@h:4x3?type=ws"
                                                                 << "VLESS";
    QTest::newRow("unknown scheme") << "vmess://abc" << QString();
    QTest::newRow("upper-case scheme") << "VLESS://id@h:443" << QString();
}

void RuntimeSessionLogTest::protocolFromLink() {
    QFETCH(QString, link);
    QFETCH(QString, label);
    const std::optional<QString> got = RuntimeSessionLog::protocolFromLink(link);
    QCOMPARE(got.has_value(), !label.isNull());
    if (got)
        QCOMPARE(*got, label);
}

QTEST_GUILESS_MAIN(RuntimeSessionLogTest)
#include "test_runtime_session_log.moc"
