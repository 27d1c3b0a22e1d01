// Share-link values the real tunnel core refuses at start: the link reader and the outbound builder
// refuse each with the same reason, and take its neighbour, whose document then passes the core's check.

#include "base/errors.h"
#include "core_config_check/config_schema.h"
#include "runtime/windows_sing_box_config_builder.h"
#include "support/link_reading.h"
#include "support/real_core.h"

#include <QtTest>

using namespace tavrin;

namespace {

// Rows below that need another spelling of this id (capitals, no dashes, a digit short) write it
// out by hand, so they do not follow a change made here.
const QString kUuid = QStringLiteral("2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21");
// 43 characters of unpadded URL-safe base64 carry 258 bits: 32 whole bytes and two spare bits. The
// rows on key length add or drop one character of this text by hand.
const QString kKey = QStringLiteral("Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw");

// UUID and KEY in text become the ones above.
QString filled(const char* text) {
    // Matching is case-sensitive, so parameter names such as publicKey keep their "Key" while KEY
    // is replaced.
    return QString::fromUtf8(text)
        .replace(QStringLiteral("UUID"), kUuid)
        .replace(QStringLiteral("KEY"), kKey);
}

// The base link carries no public key: each REALITY row brings its own, so that the value under
// test is the one thing wrong with a refused link.
QString reality(const char* query) {
    return filled("vless://UUID@203.0.113.9:443?security=reality&type=tcp&sni=r.test&") + filled(query);
}
QString vlessWs(const char* query) {
    return filled("vless://UUID@203.0.113.11:443?security=tls&type=ws&sni=w.test&") + filled(query);
}
QString vlessUpgrade(const char* query) {
    return filled("vless://UUID@203.0.113.12:443?security=tls&type=httpupgrade&") + filled(query);
}
QString trojan(const char* query) {
    return QStringLiteral("trojan://pw@203.0.113.8:443?security=tls&type=ws&") + filled(query);
}
// One arg() call does not scan the text it inserts, so an id that holds a percent sign reaches the
// link as written. The query is joined afterwards and takes no part in the substitution.
QString tuic(const char* id, const char* query = "") {
    return QStringLiteral("tuic://%1:pw@203.0.113.14:443?sni=t.test&").arg(filled(id)) + filled(query);
}

} // namespace

// Qt Test fills the table from the _data slot and then runs the other slot once per row. Each row
// is a whole link and the reason expected for it, which goes through the reader first, then the
// builder, and for accepted links through the two core checks.
class CoreLinkValuesTest : public QObject {
    Q_OBJECT

private slots:
    void readerAndBuilderAgree_data();
    void readerAndBuilderAgree();
};

// Reasons are compared as whole strings, so a new row should hold a single bad value: with two,
// the result would depend on which one is looked at first.
void CoreLinkValuesTest::readerAndBuilderAgree_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("reason"); // empty: taken

    const QString fingerprint = QStringLiteral("Unsupported uTLS fingerprint");
    QTest::newRow("fingerprint chrome_pq") << trojan("fp=chrome_pq") << "";
    QTest::newRow("fingerprint in capitals") << trojan("fp=Chrome") << fingerprint;
    QTest::newRow("fingerprint empty, meaning chrome") << vlessWs("fp=") << "";
    // The plus sign in a query reads as a blank, so the value is "chrome " and is refused:
    // fingerprints are not trimmed, while a blank flow or short id below counts as none.
    QTest::newRow("fingerprint with a trailing blank") << vlessWs("fp=chrome+") << fingerprint;
    QTest::newRow("fingerprint key without fp") << vlessUpgrade("fingerprint=randomized") << "";
    QTest::newRow("fingerprint key without fp, unknown") << vlessUpgrade("fingerprint=okhttp") << fingerprint;
    // Presence decides, not content: fp is there, though empty, so okhttp, which the row above
    // refuses, is not looked at.
    QTest::newRow("an empty fp comes before the fingerprint key")
        << vlessUpgrade("fp=&fingerprint=okhttp") << "";
    QTest::newRow("REALITY fingerprint ios") << reality("pbk=KEY&fp=ios") << "";
    QTest::newRow("REALITY fingerprint IOS") << reality("pbk=KEY&fp=IOS") << fingerprint;

    const QString flow = QStringLiteral("Unsupported VLESS flow");
    QTest::newRow("REALITY flow xtls-rprx-vision") << reality("pbk=KEY&flow=xtls-rprx-vision") << "";
    QTest::newRow("REALITY flow blank") << reality("pbk=KEY&flow=+") << "";
    QTest::newRow("REALITY flow xtls-rprx-vision-udp443")
        << reality("pbk=KEY&flow=xtls-rprx-vision-udp443") << flow;
    QTest::newRow("REALITY flow xtls-rprx-direct") << reality("pbk=KEY&flow=xtls-rprx-direct") << flow;

    const QString key = QStringLiteral("Malformed VLESS REALITY public key");
    QTest::newRow("public key with blanks around") << reality("pbk=%20KEY%20") << "";
    // The last character also sets one of the two spare bits, so this row shows that such a key is
    // taken as well.
    QTest::newRow("public key with - and _")
        << reality("pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqn_-") << "";
    // %3D is "=". The 32 bytes would be the same, but padding is refused.
    QTest::newRow("public key padded") << reality("pbk=KEY%3D") << key;
    // "+" and "/" have to be written as %2B and %2F here, since a bare plus sign would arrive as a
    // blank.
    QTest::newRow("public key in standard base64")
        << reality("pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqn%2B%2F") << key;
    // 42 characters give 252 bits, which is 31 whole bytes; the next row has 44 characters, 264
    // bits and so 33 bytes.
    QTest::newRow("public key of 31 bytes")
        << reality("pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnA") << key;
    QTest::newRow("public key of 33 bytes")
        << reality("pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAwA") << key;
    QTest::newRow("publicKey without pbk, malformed") << reality("publicKey=not-a-key") << key;

    const QString shortId = QStringLiteral("Malformed VLESS REALITY short id");
    // 16 digits make 8 bytes, the longest id taken: the row with 18 digits is refused.
    QTest::newRow("short id of 8 bytes") << reality("pbk=KEY&sid=6ba85179e30d4fc2") << "";
    QTest::newRow("short id in capitals, shortId key") << reality("pbk=KEY&shortId=AB12") << "";
    QTest::newRow("short id blank") << reality("pbk=KEY&sid=+") << "";
    QTest::newRow("short id of 9 bytes") << reality("pbk=KEY&sid=6ba85179e30d4fc201") << shortId;
    QTest::newRow("short id of odd length") << reality("pbk=KEY&sid=abc") << shortId;
    QTest::newRow("short id not hexadecimal") << reality("pbk=KEY&short_id=zz") << shortId;

    const QString uuid = QStringLiteral("Malformed TUIC UUID");
    QTest::newRow("TUIC id") << tuic("UUID") << "";
    QTest::newRow("TUIC id in capitals") << tuic("2B7C1C56-3F0E-4A77-9D5E-8A1F0C3B9E21") << "";
    QTest::newRow("TUIC id without dashes") << tuic("2b7c1c563f0e4a779d5e8a1f0c3b9e21") << "";
    QTest::newRow("TUIC id in braces") << tuic("{UUID}") << "";
    QTest::newRow("TUIC id a digit short") << tuic("2b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e2") << uuid;
    // Still 32 digits and four dashes, but in groups of 7-5-4-4-12, so counting characters would
    // not be enough to refuse it.
    QTest::newRow("TUIC id with a dash moved") << tuic("2b7c1c5-63f0e-4a77-9d5e-8a1f0c3b9e21") << uuid;
    // %32 is the digit 2: decoded, this would be the valid id, so the refusal shows that the user
    // part is read as written.
    QTest::newRow("TUIC id percent-encoded, not decoded")
        << tuic("%32b7c1c56-3f0e-4a77-9d5e-8a1f0c3b9e21") << uuid;
    QTest::newRow("TUIC id a word") << tuic("id") << uuid;

    const QString congestion = QStringLiteral("Unsupported TUIC congestion control");
    QTest::newRow("congestion control new_reno") << tuic("UUID", "congestion_control=new_reno") << "";
    QTest::newRow("congestion control empty, meaning cubic") << tuic("UUID", "congestion_control=") << "";
    QTest::newRow("congestion control BBR") << tuic("UUID", "congestion_control=BBR") << congestion;
    QTest::newRow("congestion control reno") << tuic("UUID", "congestion_control=reno") << congestion;

    const QString path = QStringLiteral("Malformed transport path");
    // The query is decoded once, which leaves /ws%20x%2f. The path must then hold complete escapes
    // of its own, in either letter case.
    QTest::newRow("WebSocket path with whole escapes") << vlessWs("path=%2Fws%2520x%252f") << "";
    QTest::newRow("WebSocket path of a bare percent") << vlessWs("path=%25") << path;
    QTest::newRow("WebSocket path with a cut escape") << vlessWs("path=%2Fa%252") << path;
    // "%2" is no complete escape, so decoding the query leaves it alone and the path check meets
    // it unchanged.
    QTest::newRow("WebSocket path with a malformed escape left as written") << vlessWs("path=%2") << path;
    QTest::newRow("HTTP-upgrade path with a bad escape") << vlessUpgrade("path=/up%25zz") << path;
    QTest::newRow("HTTP-upgrade path with an escape") << vlessUpgrade("path=/up%2541") << "";
    QTest::newRow("Trojan path with a bare percent") << trojan("path=/t%25") << path;
    QTest::newRow("Trojan path with an escape") << trojan("path=/t%2541") << "";
    // Only the part before "?" is written as the path: what follows is no path to the core.
    QTest::newRow("WebSocket path with a bare percent after the query mark")
        << vlessWs("path=%2Fws%3Fq%3D%25zz") << "";
    QTest::newRow("HTTP-upgrade path with a bad escape before the query mark")
        << vlessUpgrade("path=/up%25zz%3Fq") << path;
}

void CoreLinkValuesTest::readerAndBuilderAgree() {
    QFETCH(QString, link);
    QFETCH(QString, reason);

    // An accepted link gives an empty refusal, which is why an empty reason stands for "taken" in
    // the table.
    QCOMPARE(testing::linkReaderRefusal(link), reason);

    const WindowsSingBoxConfigBuilder builder;
    QString builderReason;
    Json document;
    // Just ArgumentError counts as a refusal; another exception type leaves the function instead
    // of being compared with the reason.
    try {
        document = builder.build(link, SingBoxConfigInputs{});
    } catch (const ArgumentError& e) {
        builderReason = e.message();
    }
    // This catches both mistakes: a refusal of a good link, and a bad link that was built, which
    // leaves builderReason empty.
    QCOMPARE(builderReason, reason);
    // The document is filled only when build() returned, so the core checks are limited to
    // accepted links.
    if (reason.isEmpty()) {
        const QByteArray text = json::dump(document);
        const auto coreError = coreconfig::configError(text.toStdString());
        // coreError is empty on success, so the message has to test it before reading its text.
        QVERIFY2(!coreError, coreError ? coreError->c_str() : "");
        TAVRIN_VERIFY_REAL_CORE(text);
    }
}

QTEST_GUILESS_MAIN(CoreLinkValuesTest)
#include "test_core_link_values.moc"
