/*
 * Checks two rule sets through tables of examples: which server errors count as a revoked session,
 * and how typed recovery text is normalized and recognized. A row supplies an ApiException's parts
 * or a typed string, which goes to static AuthService functions whose answer is compared. The rows
 * share no state, so their order does not matter.
 */
#include "services/auth_service.h"

#include <QTest>

using namespace tavrin;

class AuthRulesTest : public QObject {
    Q_OBJECT
private slots:
    void revokedByServer_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code"); // "-": none
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("revoked");
        // A 401 is enough by itself: neither a missing code nor an unrelated one such as
        // RATE_LIMITED changes the answer.
        QTest::newRow("401 without code") << 401 << "-"
                                          << "x" << true;
        QTest::newRow("401 any code") << 401 << "RATE_LIMITED"
                                      << "x" << true;
        QTest::newRow("400 user not found") << 400 << "USER_NOT_FOUND"
                                            << "x" << true;
        // The code is compared without its outer blanks and without regard to case, so this one
        // equals DEVICE_REVOKED.
        QTest::newRow("402 code trimmed, any case") << 402 << " device_revoked "
                                                    << "x" << true;
        QTest::newRow("428 expired") << 428 << "INVALID_OR_EXPIRED_SESSION"
                                     << "x" << true;
        QTest::newRow("430 session not found") << 430 << "SESSION_NOT_FOUND"
                                               << "x" << true;
        // 499 is the last status at which a revoking code counts; 500 with the same code leaves
        // the session alone.
        QTest::newRow("499 session not found") << 499 << "SESSION_NOT_FOUND"
                                               << "x" << true;
        // 429 is taken out of the 4xx range, so being rate limited does not end a session even
        // when a revoking code comes with it.
        QTest::newRow("429 with revoking code") << 429 << "DEVICE_REVOKED"
                                                << "x" << false;
        QTest::newRow("0 with revoking code") << 0 << "SESSION_NOT_FOUND"
                                              << "x" << false;
        QTest::newRow("500 with revoking code") << 500 << "SESSION_NOT_FOUND"
                                                << "x" << false;
        QTest::newRow("404 other code") << 404 << "NOT_LINKED"
                                        << "x" << false;
        // Without a code, a 403 is judged by its message, matched in part and in any case. Such
        // words under a 404 do not count.
        QTest::newRow("403 foreign session") << 403 << "-"
                                             << "Session Does Not Belong to this user" << true;
        QTest::newRow("404 foreign-session text") << 404 << "-"
                                                  << "session does not belong" << false;
        QTest::newRow("403 other") << 403 << "FORBIDDEN"
                                   << "Forbidden" << false;
    }
    void revokedByServer() {
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(bool, revoked);
        const ApiException e(status, message, code == "-" ? std::nullopt : std::optional<QString>(code));
        QCOMPARE(AuthService::isSessionRevokedByServer(e), revoked);
    }

    void phrases_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("normal");
        QTest::addColumn<bool>("looksLikePhrase");
        // Runs of blanks and punctuation become one blank and capitals become small letters. Five
        // words make a phrase; the rows with four and six words do not.
        QTest::newRow("capitals, commas, double blanks") << "  Apple, BANANA  cherry;date--Elder "
                                                         << "apple banana cherry date elder" << true;
        QTest::newRow("four words") << "a b c d"
                                    << "a b c d" << false;
        QTest::newRow("six words") << "a b c d e f"
                                   << "a b c d e f" << false;
        QTest::newRow("sixteen digits") << " 1234-5678 9012 3456 "
                                        << "1234 5678 9012 3456" << false;
        // Sixteen digits count when they are one unbroken word. Split by blanks or hyphens they
        // are four words and fail, as do fifteen digits or sixteen letters.
        QTest::newRow("sixteen digits in one word") << "1234567890123456"
                                                    << "1234567890123456" << true;
        QTest::newRow("fifteen digits") << "123456789012345"
                                        << "123456789012345" << false;
        QTest::newRow("sixteen letters") << "abcdefghijklmnop"
                                         << "abcdefghijklmnop" << false;
        QTest::newRow("non-Latin letters are separators") << "Привет мир"
                                                          << "" << false;
        QTest::newRow("empty") << "   "
                               << "" << false;
    }
    void phrases() {
        QFETCH(QString, typed);
        QFETCH(QString, normal);
        QFETCH(bool, looksLikePhrase);
        // Both functions get the text as typed, so looksLikeRecoveryPhrase has to cope with
        // capitals and commas itself.
        QCOMPARE(AuthService::normalizePhrase(typed), normal);
        QCOMPARE(AuthService::looksLikeRecoveryPhrase(typed), looksLikePhrase);
    }
};

QTEST_GUILESS_MAIN(AuthRulesTest)
#include "test_auth_rules.moc"
