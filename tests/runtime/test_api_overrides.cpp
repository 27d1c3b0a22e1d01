// The API override: while installed, every client from the application's factory sends requests to
// the provider's hosts through the local proxy; it chains to the hook it replaced and puts it back.

#include "core/http_clients.h"
#include "services/runtime/api_through_proxy_overrides.h"
#include "services/runtime/windows_proxy_guard.h"
#include "support/await_task.h"

#include <QNetworkProxyFactory>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

namespace {
QList<QNetworkProxy> proxiesOf(QNetworkAccessManager& client, const QString& url) {
    QNetworkProxyFactory* factory = client.proxyFactory();
    return factory ? factory->queryProxy(QNetworkProxyQuery(QUrl(url))) : QList<QNetworkProxy>{};
}
} // namespace

class ApiOverridesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
    }
    void cleanup() { setHttpClientHook({}); }

    void rulesBecomeQtProxies() {
        const auto local = ApiProxySelector::proxiesForRule(QStringLiteral("PROXY 127.0.0.1:20808; DIRECT"));
        QCOMPARE(local.size(), 2);
        QCOMPARE(local[0].type(), QNetworkProxy::HttpProxy);
        QCOMPARE(local[0].hostName(), QStringLiteral("127.0.0.1"));
        QCOMPARE(local[0].port(), quint16(20808));
        QCOMPARE(local[1].type(), QNetworkProxy::NoProxy);
        const auto withUser = ApiProxySelector::proxiesForRule(QStringLiteral("PROXY u:p@corp.example:3128"));
        QCOMPARE(withUser.size(), 1);
        QCOMPARE(withUser[0].user(), QStringLiteral("u"));
        QCOMPARE(withUser[0].password(), QStringLiteral("p"));
        QCOMPARE(withUser[0].hostName(), QStringLiteral("corp.example"));
        for (const char* rule : {"DIRECT", "", "PROXY nowhere", "PROXY host:99999", "SOCKS h:1"})
            QCOMPARE(ApiProxySelector::proxiesForRule(QString::fromLatin1(rule)).value(0).type(),
                     QNetworkProxy::NoProxy);
    }

    void installChainsAndRemoveRestores() {
        QTemporaryDir dir;
        QStringList lines;
        WindowsProxyGuard::Options options;
        options.runtimeDir = dir.path();
        WindowsProxyGuard guard(
            systemScheduler(), [&](const QString& line) { lines.append(line); }, options);

        setHttpClientHook([] {
            auto client = defaultHttpClient();
            client->setObjectName(QStringLiteral("previous"));
            return client;
        });
        guard.installApiOverrides();
        guard.installApiOverrides(); // once is enough
        QVERIFY(guard.apiOverridesInstalled());
        auto client = newHttpClient();
        QCOMPARE(client->objectName(), QStringLiteral("previous"));
        const auto api = proxiesOf(*client, QStringLiteral("https://api.tavrin.test/api/user/1"));
        QCOMPARE(api.value(0).type(), QNetworkProxy::HttpProxy);
        QCOMPARE(api.value(0).port(), quint16(20808));
        QCOMPARE(api.value(1).type(), QNetworkProxy::NoProxy);
        QCOMPARE(proxiesOf(*client, QStringLiteral("https://search.domestic.test/")).value(0).type(),
                 QNetworkProxy::NoProxy);

        // Every restore removes it first, even with no backup to restore.
        QVERIFY(resultOf(guard.restoreSystemProxy()));
        QVERIFY(!guard.apiOverridesInstalled());
        client = newHttpClient();
        QCOMPARE(client->objectName(), QStringLiteral("previous"));
        QVERIFY(proxiesOf(*client, QStringLiteral("https://api.tavrin.test/")).isEmpty());
        QCOMPARE(lines, QStringList({"api_http_overrides=installed", "api_http_overrides=removed"}));

        // A hook installed over ours by someone else stays when ours is removed.
        guard.installApiOverrides();
        setHttpClientHook([] {
            auto other = defaultHttpClient();
            other->setObjectName(QStringLiteral("later"));
            return other;
        });
        guard.removeApiOverrides();
        QCOMPARE(newHttpClient()->objectName(), QStringLiteral("later"));
    }
};

QTEST_GUILESS_MAIN(ApiOverridesTest)
#include "test_api_overrides.moc"
