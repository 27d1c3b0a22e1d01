// The API reachability verdicts inside the test internet, with real listeners on the API address and the
// domestic anchors' addresses.

#include "services/api_reachability.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/virtual_time.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(tavrin::ApiReachability)

namespace {

// The verdict's name; "unfinished" when the check did not end in time.
QString verdictOf(ApiReachabilityProbe& probe) {
    const auto done = runUntilDone(probe.check(), 20000);
    return done->value ? toString(*done->value) : QStringLiteral("unfinished");
}

} // namespace

class ApiReachabilityTest : public QObject {
    Q_OBJECT
private slots:
    void init() { TAVRIN_REQUIRE_TEST_INTERNET(); }

    void defaultsComeFromTheBuild() {
        const ApiReachabilityProbe probe(QStringLiteral("api.tavrin.test"));
        QCOMPARE(probe.port(), 443);
        QCOMPARE(probe.internetAnchors(), QStringList({"search.domestic.test", "social.domestic.test",
                                                       "gov.domestic.test", "mail.domestic.test"}));
    }

    void verdicts_data() {
        QTest::addColumn<QString>("apiHost");
        QTest::addColumn<QStringList>("listening");
        QTest::addColumn<ApiReachability>("verdict");
        QTest::newRow("api up, anchors down")
            << "api.tavrin.test" << QStringList{plan::kApi} << ApiReachability::reachable;
        QTest::newRow("api refuses, an anchor answers")
            << "api.tavrin.test" << QStringList{plan::kAnchorGov} << ApiReachability::serverUnreachable;
        QTest::newRow("api refuses, nothing answers")
            << "api.tavrin.test" << QStringList{} << ApiReachability::noInternet;
        QTest::newRow("api name unknown, nothing answers")
            << "nowhere.invalid.test" << QStringList{} << ApiReachability::noInternet;
        QTest::newRow("api name unknown, anchors answer")
            << "nowhere.invalid.test" << QStringList{plan::kAnchorSearch, plan::kAnchorMail}
            << ApiReachability::serverUnreachable;
    }
    void verdicts() {
        QFETCH(QString, apiHost);
        QFETCH(QStringList, listening);
        QFETCH(ApiReachability, verdict);
        TcpListeners servers(listening);
        QVERIFY(servers.ok());
        ApiReachabilityProbe probe(apiHost);
        QCOMPARE(verdictOf(probe), toString(verdict));
    }

    void silentHostsWaitForTheConnectLimit() {
        // The API host and every anchor drop connection attempts: the verdict comes at the 4-second
        // limit of the API check, by which time the anchors have run out too.
        SilentHosts silent(QStringList{plan::kApi} + plan::anchors());
        QVERIFY(silent.ok());
        VirtualTime time;
        ApiReachabilityProbe probe(QStringLiteral("api.tavrin.test"), time);
        auto run = capture(probe.check());
        QTest::qWait(500); // names resolved, connection attempts under way
        time.advance(3999ms);
        QVERIFY(!run->done);
        time.advance(1ms);
        QVERIFY(QTest::qWaitFor([&] { return run->done; }, 2000));
        QCOMPARE(toString(*run->value), "noInternet");
    }

    void aReachableApiDoesNotWaitForSilentAnchors() {
        TcpListeners api({plan::kApi});
        QVERIFY(api.ok());
        SilentHost anchor(QHostAddress(QString(plan::kAnchorSearch)), 443);
        QVERIFY(anchor.ok());
        VirtualTime time; // never advanced: the anchors' limit cannot pass
        ApiReachabilityProbe probe(QStringLiteral("api.tavrin.test"), time);
        auto run = capture(probe.check());
        QVERIFY(QTest::qWaitFor([&] { return run->done; }, 5000));
        QCOMPARE(toString(*run->value), "reachable");
        // Let the anchors' attempts, still waiting on this clock, run out before it goes away.
        time.advance(10s);
        QTest::qWait(50);
    }

    void anUndecidedResolutionIsUnknown() {
        TcpListeners anchors({plan::kAnchorSearch});
        QVERIFY(anchors.ok());
        ApiReachabilityProbe probe(QStringLiteral("api.tavrin.test"), systemScheduler(), 443,
                                   ApiReachabilityProbe::defaultInternetAnchors(),
                                   [](QString) -> QCoro::Task<ApiReachabilityProbe::Resolution> {
                                       co_return ApiReachabilityProbe::Resolution{};
                                   });
        QCOMPARE(verdictOf(probe), "unknown");
    }
};

QTEST_GUILESS_MAIN(ApiReachabilityTest)
#include "test_api_reachability.moc"
