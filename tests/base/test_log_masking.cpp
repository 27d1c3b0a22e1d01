#include "base/log_masking.h"

#include <QTest>

#include <cstdint>
#include <vector>

using namespace tavrin;

class LogMaskingTest : public QObject {
    Q_OBJECT
private slots:
    void scrub_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        auto row = [](const char* name, const char* text, const char* masked) {
            QTest::newRow(name) << QString::fromUtf8(text) << QString::fromUtf8(masked);
        };
        // Share links, every scheme, up to the next blank.
        row("vless reality",
            "pick "
            "vless://"
            "8f3c1e52-4b7a-4d1e-9c2f-6a5b4c3d2e1f@203.0.113.5:443?security=reality&sni=www.example.com"
            "&fp=chrome&pbk=Zk3u9Qm2xT7vR1pL0aB5cD8eF4gH6iJ#nl-1 ok",
            "pick <link> ok");
        row("vmess", "vmess://eyJ2IjoiMiIsInBzIjoiZGUtMSIsImFkZCI6IjIwMy4wLjExMy42In0=", "<link>");
        row("trojan ws", "link=trojan://Tr0jan-Pass@203.0.113.7:443?type=ws&path=%2Fws#de", "link=<link>");
        row("hysteria2", "hysteria2://s3cr3t@203.0.113.8:8443?sni=h2.example.com&obfs=none#fi", "<link>");
        row("hysteria", "old hysteria://auth@203.0.113.8:8443 end", "old <link> end");
        row("hy2", "try hy2://Pa55word@203.0.113.9:443?insecure=0#fi-hy2-1 next", "try <link> next");
        row("anytls", "anytls://c0ffee-pass@203.0.113.10:443?sni=a.example.com#se", "<link>");
        row("tuic", "tuic://0b9d2a44-1c3e-4f5a-8b7c-6d5e4f3a2b1c:tuicpw@203.0.113.11:443?alpn=h3#jp",
            "<link>");
        row("shadowsocks", "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@203.0.113.12:8388#pl", "<link>");
        row("scheme in capitals", "VLESS://x@203.0.113.5:443 and Hy2://y@h:1", "<link> and <link>");
        row("web address stays", "GET https://api.tavrin.test/v1/config 200",
            "GET https://api.tavrin.test/v1/config 200");
        // User information of any scheme.
        row("user information of any scheme",
            "ws://u:pw@h:80/x tls://tok@h TCP://a:b@10.0.0.1:53 ftp://ann:s3cret@files.test/f",
            "ws://<redacted>@h:80/x tls://<redacted>@h TCP://<redacted>@10.0.0.1:53 "
            "ftp://<redacted>@files.test/f");
        row("an @ in the path stays", "see mailto:x and https://h.test/a@b",
            "see mailto:x and https://h.test/a@b");
        // Identifiers in either letter case.
        row("uuid lower", "device 8f3c1e52-4b7a-4d1e-9c2f-6a5b4c3d2e1f ready", "device <uuid> ready");
        row("uuid upper", "id=8F3C1E52-4B7A-4D1E-9C2F-6A5B4C3D2E1F", "id=<uuid>");
        // Key pairs keep the key word as written and lose separator, blanks and value; an unquoted value
        // reaches to the next "," or ";" or the end of the line, its blanks included.
        row("colon and blanks", "Password :  hunter2, next", "Password=<redacted>, next");
        row("equals", "token=9a8b7c6d", "token=<redacted>");
        row("key as tail of a word", "apikey: x-123; rest", "apikey=<redacted>; rest");
        row("upper case auth", "AUTH:value", "AUTH=<redacted>");
        row("uuid key after uuid rule", "uuid=8f3c1e52-4b7a-4d1e-9c2f-6a5b4c3d2e1f", "uuid=<redacted>");
        row("secret and pwd", "secret = a; pwd=b", "secret=<redacted>; pwd=<redacted>");
        row("a value of several words", "password: correct horse battery\nnext=1",
            "password=<redacted>\nnext=1");
        row("blanks before the comma stay", "token=a b , user=ann", "token=<redacted> , user=ann");
        // Quoted JSON secrets, which the key-pair rule cannot see past the quote.
        row("json token", "{\"session_token\":\"tk_live_9f8e7d6c5b4a\",\"user\":\"alice\"}",
            "{\"session_token\":\"<redacted>\",\"user\":\"alice\"}");
        row("json password with blanks and escapes",
            "{\"password\" : \"two words \\\"and\\\" quote\", \"n\": 1}",
            "{\"password\" : \"<redacted>\", \"n\": 1}");
        row("json key in capitals", "\"Private_Key\": \"abc def\"", "\"Private_Key\": \"<redacted>\"");
        row("json other fields stay", "{\"city\":\"Helsinki\",\"priority\":0}",
            "{\"city\":\"Helsinki\",\"priority\":0}");
        // Bearer tokens, also a JWT whose dots would break the blob rule's runs.
        row("bearer jwt",
            "Authorization: Bearer "
            "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
            "Authorization: Bearer <redacted>");
        row("bearer lower case", "header bearer abc.def== sent", "header bearer <redacted> sent");
        row("bearer after a secret key name", "auth: Bearer abc.def-123 ok", "auth=<redacted>");
        // Basic credentials: always in an authorization header, elsewhere when they decode to a pair.
        row("proxy authorization basic", "Proxy-Authorization: Basic dG46c2VjcmV0\r\nHost: x",
            "Proxy-Authorization: Basic <redacted>\r\nHost: x");
        row("authorization basic, any token",
            "authorization:basic Zm9vYmFy=", "authorization:basic <redacted>");
        row("basic pair outside a header", "sent BASIC dXNlcjpwYXNzd29yZA== ok", "sent BASIC <redacted> ok");
        row("basic pair behind a secret key name", "auth: Basic dG46c2VjcmV0", "auth=<redacted>");
        row("basic as a word stays", "basic mode on, basic settings", "basic mode on, basic settings");
        // Long opaque runs with an upper-case letter or a digit.
        row("blob", "sig AbCdEfGhIjKlMnOpQrStUvWxYz012345 end", "sig <blob> end");
        row("blob with hyphen and underscore", "x a1b2c3d4e5f6a7b8c9d0-e1f2a3b4_c5d6e7f8 y", "x <blob> y");
        row("lower-case run stays", "abcdefghijklmnopqrstuvwxyzabcdefgh",
            "abcdefghijklmnopqrstuvwxyzabcdefgh");
        row("31 characters stay", "A234567890123456789012345678901", "A234567890123456789012345678901");
        row("leading hyphens stay outside", "x --A234567890123456789012345678901x", "x --<blob>");
        row("trailing hyphens stay outside", "A234567890123456789012345678901x-- y", "<blob>-- y");
        row("hyphenated words of lower case stay", "a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q-r",
            "a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q-r");
        row("plain text stays", "connect state=connected node=n2/Helsinki ms=83 подключено",
            "connect state=connected node=n2/Helsinki ms=83 подключено");
    }
    void scrub() {
        QFETCH(QString, text);
        QFETCH(QString, masked);
        QCOMPARE(masking::scrub(text), masked);
    }

    // The long-run rule matches as the plain form of the pattern (a run between word boundaries with an
    // upper-case letter or a digit), which tries every boundary and is quadratic in a hyphenated run.
    void longRunsMatchThePlainPattern() {
        const QRegularExpression plain(
            QStringLiteral("\\b(?=[A-Za-z0-9_\\-]*[A-Z0-9])[A-Za-z0-9_\\-]{32,}\\b"));
        const std::vector<masking::Rule> rules = {masking::longRuns(QStringLiteral("#"))};
        // Runs built of the characters the rule weighs, around blanks and other marks.
        const QString alphabet = QStringLiteral("aaaaZ9_--- .%é");
        std::uint32_t seed = 12345;
        for (int i = 0; i < 3000; ++i) {
            QString text;
            const int length = 20 + int(seed % 100);
            for (int j = 0; j < length; ++j) {
                seed = seed * 1103515245u + 12345u;
                text += alphabet.at(qsizetype((seed >> 16) % std::uint32_t(alphabet.size())));
            }
            QString expected = text;
            expected.replace(plain, QStringLiteral("#"));
            QCOMPARE(masking::applyRules(text, rules), expected);
        }
    }

    // A line over the limit is cut before it is masked; a run the cut goes through goes whole, so no
    // part of a value is kept that its rule would no longer see.
    void longLinesAreCutBeforeMasking_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        const QString filler = QString(masking::kMaxLineChars - 10, QLatin1Char('w'));
        QTest::newRow("at the limit")
            << filler + QStringLiteral(" 123456789") << filler + QStringLiteral(" 123456789");
        QTest::newRow("cut at a blank")
            << filler + QStringLiteral(" 123456789 more") << filler + QStringLiteral(" 123456789 <cut>");
        QTest::newRow("a blob through the cut goes whole")
            << filler + QStringLiteral(" AbCdEfGhIjKlMnOpQrStUvWxYz012345")
            << filler + QStringLiteral(" <cut>");
        QTest::newRow("one run longer than the limit")
            << QString(masking::kMaxLineChars * 2, QLatin1Char('A')) << QStringLiteral("<cut>");
        QTest::newRow("a quoted text the cut leaves open goes")
            << filler.left(40) + QStringLiteral(" {\"a\":\"x\\\"y\", \"password\": \"two ") + filler
            << filler.left(40) + QStringLiteral(" {\"a\":\"x\\\"y\", \"password\": <cut>");
        QTest::newRow("masked before the cut too")
            << QStringLiteral("token=abc, ") + filler << QStringLiteral("token=<redacted>, <cut>");
    }
    void longLinesAreCutBeforeMasking() {
        QFETCH(QString, text);
        QFETCH(QString, masked);
        QCOMPARE(masking::scrub(text), masked);
    }

    void looksSecret_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("secret");
        QTest::newRow("user and password") << QStringLiteral("dial user:hunter22@203.0.113.5") << true;
        QTest::newRow("short password") << QStringLiteral("dial user:abc@203.0.113.5") << false;
        QTest::newRow("hex run") << QStringLiteral("psk 0123456789ABCDEF0 set") << true;
        QTest::newRow("base64 run") << QStringLiteral("key material dGhpcyBpcyBhIHNlY3JldCBr") << true;
        QTest::newRow("ordinary core line")
            << QStringLiteral("INFO [1234 0ms] outbound/vless[proxy]: connected to 203.0.113.5:443") << false;
        QTest::newRow("time and address")
            << QStringLiteral("12:30:01 dns: exchanged ya.ru A 1.2.3.4") << false;
    }
    void looksSecret() {
        QFETCH(QString, text);
        QFETCH(bool, secret);
        QCOMPARE(masking::looksSecret(text), secret);
    }

    void stripAnsi() {
        QCOMPARE(masking::stripAnsi(QStringLiteral("\x1B[36mINFO\x1B[0m [\x1B[1;31m42\x1B[0m] up")),
                 QStringLiteral("INFO [42] up"));
    }

    // The pieces another log builds its own rules from: its own markers, the shared scheme list.
    void rulesComposeWithOtherMarkers() {
        const std::vector<masking::Rule> rules = {
            masking::shareLinks(masking::kLinkSchemes, {},
                                [](const QRegularExpressionMatch& m) {
                                    return m.captured(1) + QStringLiteral("://[MASKED]");
                                }),
            masking::quotedSecrets({QStringLiteral("token")}, QStringLiteral("[MASKED]")),
            masking::bearerTokens(QStringLiteral("[MASKED]")),
            masking::basicCredentials(QStringLiteral("[MASKED]")),
        };
        QCOMPARE(
            masking::applyRules(
                QStringLiteral("core=tuic://u:p@h:1 {\"token\":\"t\"} Bearer abc Basic dG46c2VjcmV0"), rules),
            QStringLiteral("core=tuic://[MASKED] {\"token\":\"[MASKED]\"} Bearer [MASKED] Basic [MASKED]"));
    }
};

QTEST_GUILESS_MAIN(LogMaskingTest)
#include "test_log_masking.moc"
