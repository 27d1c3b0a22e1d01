// The API reachability verdicts inside the test internet, with real listeners on the API address and the
// domestic anchors' addresses.

#include "services/api_reachability.h"
#include "support/await.h"
#include "support/test_internet.h"

#include <QTcpServer>
#include <QTest>

#include <memory>
#include <vector>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(tavrin::ApiReachability)

namespace {

// Listeners on port 443 of the given addresses for the life of the object.
class Listeners {
public:
    explicit Listeners(const QStringList& addresses) {
        for (const QString& address : addresses) {
            auto server = std::make_unique<QTcpServer>();
            ok = server->listen(QHostAddress(address), 443) && ok;
            _servers.push_back(std::move(server));
        }
    }
    bool ok = true;

private:
    std::vector<std::unique_ptr<QTcpServer>> _servers;
};

// The verdict's name; "unfinished" when the check did not end in time.
QString verdictOf(ApiReachabilityProbe& probe) {
    const auto done = awaitTask(probe.check(), 20000);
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
            << "api.tavrin.test" << QStringList{"192.0.2.10"} << ApiReachability::reachable;
        QTest::newRow("api refuses, an anchor answers")
            << "api.tavrin.test" << QStringList{"198.51.100.12"} << ApiReachability::serverUnreachable;
        QTest::newRow("api refuses, nothing answers")
            << "api.tavrin.test" << QStringList{} << ApiReachability::noInternet;
        QTest::newRow("api name unknown, nothing answers")
            << "nowhere.invalid.test" << QStringList{} << ApiReachability::noInternet;
        QTest::newRow("api name unknown, anchors answer")
            << "nowhere.invalid.test" << QStringList{"198.51.100.10", "198.51.100.13"}
            << ApiReachability::serverUnreachable;
    }
    void verdicts() {
        QFETCH(QString, apiHost);
        QFETCH(QStringList, listening);
        QFETCH(ApiReachability, verdict);
        Listeners servers(listening);
        QVERIFY(servers.ok);
        ApiReachabilityProbe probe(apiHost);
        QCOMPARE(verdictOf(probe), toString(verdict));
    }

    void anUndecidedResolutionIsUnknown() {
        Listeners anchors({QStringLiteral("198.51.100.10")});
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
