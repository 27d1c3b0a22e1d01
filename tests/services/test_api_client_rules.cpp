// The API client's pure rules: accepted origins, the masked device id, path builders and the text form
// of ApiException. The error envelopes are tested over HTTPS in tests/e2e/test_api_client.cpp.

#include "services/api_client.h"

#include <QTest>

using namespace tavrin;

// Qt Test runs a test that has a _data partner once for each of that partner's rows, and the
// others once.
class ApiClientRulesTest : public QObject {
    Q_OBJECT
private slots:
    void origins_data() {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("https") << "https://api.tavrin.test" << true;
        QTest::newRow("https with port") << "https://192.0.2.10:8443" << true;
        QTest::newRow("http remote") << "http://api.tavrin.test" << false;
        QTest::newRow("http loopback v4") << "http://127.0.0.1:8080" << true;
        QTest::newRow("http loopback range") << "http://127.3.4.5" << true;
        QTest::newRow("http loopback v6") << "http://[::1]:8080" << true;
        // Host names have no case, so LocalHost must count as localhost.
        QTest::newRow("http localhost") << "http://LocalHost:9000" << true;
        // The host has to equal localhost as a whole; a test of its beginning would let this
        // remote name through over plain HTTP.
        QTest::newRow("http localhost lookalike") << "http://localhost.evil.test" << false;
        QTest::newRow("other scheme") << "ftp://api.tavrin.test" << false;
        // An https scheme is not enough by itself: the origin must also name a host.
        QTest::newRow("no host") << "https://" << false;
        QTest::newRow("garbage") << "not a url" << false;
    }
    void origins() {
        QFETCH(QString, origin);
        QFETCH(bool, accepted);
        QCOMPARE(ApiClient::isAcceptableOrigin(origin), accepted);
    }

    void maskedDeviceIds_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("masked");
        QTest::newRow("empty") << ""
                               << "-";
        QTest::newRow("one char") << "a"
                                  << "a***";
        // Ten characters is the longest id that still gets the short form, its first two
        // characters and three asterisks.
        QTest::newRow("ten chars") << "abcdefghij"
                                   << "ab***";
        // From eleven characters the form is the first eight, an ellipsis and the last four. Here
        // 8 + 4 is one more than 11, so the h stands on both sides.
        QTest::newRow("eleven chars") << "abcdefghijk" << QStringLiteral("abcdefgh\u2026hijk");
    }
    void maskedDeviceIds() {
        QFETCH(QString, id);
        QFETCH(QString, masked);
        QCOMPARE(ApiClient::maskDeviceId(id), masked);
    }

    void pathBuilders() {
        // Version and build are literals here, so this text has to change together with the values
        // config() sends.
        QCOMPARE(ApiEndpoints::config(QStringLiteral("42")),
                 QStringLiteral("/api/config/42?platform=windows&app_version=1.1.13&app_build=64"));
        QCOMPARE(ApiEndpoints::user(QStringLiteral("42")), QStringLiteral("/api/user/42"));
        QCOMPARE(ApiEndpoints::userDevices(QStringLiteral("42")), QStringLiteral("/api/user/42/devices"));
        QCOMPARE(ApiEndpoints::recoveryCodeIssue(QStringLiteral("42")),
                 QStringLiteral("/api/user/42/recovery-code/issue"));
        QCOMPARE(ApiEndpoints::recoveryCode(QStringLiteral("42")),
                 QStringLiteral("/api/user/42/recovery-code"));
        // With 0 the after member is left out; with 7 it is added behind the device id.
        QCOMPARE(ApiEndpoints::supportThread(QStringLiteral("dev_1"), 0),
                 QStringLiteral("/api/support/thread?device_id=dev_1"));
        QCOMPARE(ApiEndpoints::supportThread(QStringLiteral("dev_1"), 7),
                 QStringLiteral("/api/support/thread?device_id=dev_1&after=7"));
        // Identifiers from outside cannot change the path or add query members.
        QCOMPARE(ApiEndpoints::user(QStringLiteral("../admin?x=1#f")),
                 QStringLiteral("/api/user/..%2Fadmin%3Fx%3D1%23f"));
    }

    void exceptionText() {
        QCOMPARE(
            ApiException(404, QStringLiteral("User not found"), QStringLiteral("USER_NOT_FOUND")).toString(),
            QStringLiteral("ApiException(404, USER_NOT_FOUND): User not found"));
        // An exception made without a code prints the word null in its place.
        QCOMPARE(ApiException(500, QStringLiteral("API error: 500")).toString(),
                 QStringLiteral("ApiException(500, null): API error: 500"));
    }
};

QTEST_GUILESS_MAIN(ApiClientRulesTest)
#include "test_api_client_rules.moc"
