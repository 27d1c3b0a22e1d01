// The API override: while installed, every client from the application's factory sends requests to
// the provider's hosts through the local proxy; it chains to the hook it replaced and puts it back.

#include "base/http_clients.h"
#include "runtime/api_through_proxy_overrides.h"
#include "runtime/windows_proxy_guard.h"
#include "support/await_task.h"

#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

namespace {
// Gives an empty list when the client has no proxy factory at all, which differs from a factory
// that answers with a NoProxy entry. The check after the overrides are removed relies on that
// difference: a plain default client must yield an empty list.
QList<QNetworkProxy> proxiesOf(QNetworkAccessManager& client, const QString& url) {
    QNetworkProxyFactory* factory = client.proxyFactory();
    return factory ? factory->queryProxy(QNetworkProxyQuery(QUrl(url))) : QList<QNetworkProxy>{};
}

// A plain HTTP server on loopback that answers every request with its own request line and body, and
// serves as an HTTP proxy as well (a proxied request line carries the whole URL).
class EchoHttp {
public:
    EchoHttp() {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket* peer = server.nextPendingConnection()) {
                // Data may arrive in pieces, so each connection gets its own buffer, kept alive by
                // the readyRead handler that holds the shared pointer. The loop around it takes
                // several connections that one signal may announce.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(peer, &QIODevice::readyRead, peer, [this, peer, buffer] {
                    *buffer += peer->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QByteArray head = buffer->left(end);
                    const qsizetype at = head.toLower().indexOf("content-length:");
                    // 15 is the length of "content-length:". Lowering the case keeps positions, so
                    // an index found in the lowered copy is valid in head as well. Without the
                    // header the length is 0, as for a GET.
                    const qsizetype length =
                        at < 0 ? 0 : head.mid(at + 15).split('\r').value(0).trimmed().toInt();
                    // The head, the 4 bytes that end it and the whole body must be here before the
                    // answer; for the 7-byte body {"a":1} that is end + 11 bytes. Answering sooner
                    // would record a cut-off body.
                    if (buffer->size() < end + 4 + length)
                        return;
                    const QByteArray line = head.left(head.indexOf("\r\n"));
                    requests << line + ' ' + buffer->mid(end + 4, length);
                    const QByteArray body = requests.last();
                    peer->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    // Closes only after the pending data is written, in keeping with the
                    // "Connection: close" header; the socket is deleted once it is disconnected.
                    peer->disconnectFromHost();
                });
                QObject::connect(peer, &QAbstractSocket::disconnected, peer, &QObject::deleteLater);
            }
        });
        server.listen(QHostAddress::LocalHost, 0);
    }
    QTcpServer server;
    QList<QByteArray> requests;
};

// Answers every request with the proxies of a fixed rule.
class FixedRule final : public QNetworkProxyFactory {
public:
    explicit FixedRule(QString rule) : _rule(std::move(rule)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery&) override {
        return ApiProxySelector::proxiesForRule(_rule);
    }

private:
    QString _rule;
};

// A client takes ownership of the factory it is given, so the wrapper and the proxied client each
// get their own FixedRule. The second client passed to the wrapper gets no rule and is the one for
// the direct attempt.
std::unique_ptr<ProxyFallbackClient> clientWithRule(const QString& rule) {
    auto proxied = defaultHttpClient();
    proxied->setProxyFactory(new FixedRule(rule));
    auto client = std::make_unique<ProxyFallbackClient>(std::move(proxied), defaultHttpClient());
    client->setProxyFactory(new FixedRule(rule));
    return client;
}

// Binding to port 0 lets the system pick a free port, and nothing listens there after the return.
// A connection to it is then refused at once, so the tests need not wait for a timeout.
quint16 deadPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when it goes
}

struct Answer {
    QNetworkReply::NetworkError error;
    int status;
    QByteArray body;
};

// An empty body selects GET, a non-empty one POST. If the reply does not finish in 10 seconds the
// result is TimeoutError with status 0; a reply that never got an HTTP status also shows 0, since
// the missing attribute converts to that.
Answer send(QNetworkAccessManager& client, const QUrl& url, const QByteArray& postBody) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
    QNetworkReply* reply = postBody.isEmpty() ? client.get(request) : client.post(request, postBody);
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000))
        return {QNetworkReply::TimeoutError, 0, {}};
    Answer answer{reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                  reply->readAll()};
    reply->deleteLater();
    return answer;
}
} // namespace

class ApiOverridesTest : public QObject {
    Q_OBJECT
private slots:
    // These variables are inherited from the shell that started the tests; clearing them once,
    // before the first test, keeps a proxy set there from shaping the results.
    void initTestCase() {
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
    }
    // Runs after each test, also a failed one, so a hook left by one test never creates the
    // clients of the next.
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
        // A missing port, a port above 65535 and a SOCKS entry all end as a direct connection.
        // value(0) of an empty list would be a default proxy, whose type is not NoProxy, so each
        // rule must yield an actual entry.
        for (const char* rule : {"DIRECT", "", "PROXY nowhere", "PROXY host:99999", "SOCKS h:1"})
            QCOMPARE(ApiProxySelector::proxiesForRule(QString::fromLatin1(rule)).value(0).type(),
                     QNetworkProxy::NoProxy);
    }

    // Qt takes only the first proxy of a list: "DIRECT" after a proxy that does not answer needs the
    // fallback client, and the request reaches the server exactly once.
    void proxyThenDirectFallsBackWhileTheProxyIsDead_data() {
        QTest::addColumn<QString>("rule"); // {dead} or {live}: the proxy's port
        QTest::addColumn<QByteArray>("postBody");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("viaProxy");
        QTest::newRow("dead proxy, then direct: GET")
            << "PROXY 127.0.0.1:{dead}; DIRECT" << QByteArray() << true << false;
        QTest::newRow("dead proxy, then direct: POST keeps its body")
            << "PROXY 127.0.0.1:{dead}; DIRECT" << QByteArray("{\"a\":1}") << true << false;
        QTest::newRow("live proxy is used")
            << "PROXY 127.0.0.1:{live}; DIRECT" << QByteArray("x") << true << true;
        QTest::newRow("dead proxy without DIRECT fails")
            << "PROXY 127.0.0.1:{dead}" << QByteArray() << false << false;
    }
    void proxyThenDirectFallsBackWhileTheProxyIsDead() {
        QFETCH(QString, rule);
        QFETCH(QByteArray, postBody);
        QFETCH(bool, answered);
        QFETCH(bool, viaProxy);
        EchoHttp server;
        QVERIFY(server.server.isListening());
        const QString port = QString::number(server.server.serverPort());
        rule.replace("{dead}", QString::number(deadPort())).replace("{live}", port);
        auto client = clientWithRule(rule);
        const QUrl url("http://127.0.0.1:" + port + "/api/x");
        const Answer answer = send(*client, url, postBody);
        if (!answered) {
            QCOMPARE(answer.error, QNetworkReply::ConnectionRefusedError);
            // No request may arrive at all: a rule without DIRECT must not reach the target by
            // going around the proxy.
            QVERIFY(server.requests.isEmpty());
            return;
        }
        QCOMPARE(answer.error, QNetworkReply::NoError);
        QCOMPARE(answer.status, 200);
        QCOMPARE(server.requests.size(), 1);
        // The target and the live proxy are the same EchoHttp, so only the request line tells the
        // routes apart: /api/x when sent directly, the full URL when sent through the proxy. The
        // expected GET text still ends in a space, because the recorder puts one before the empty
        // body.
        const QByteArray target = viaProxy ? url.toEncoded() : QByteArray("/api/x");
        const QByteArray expected =
            (postBody.isEmpty() ? "GET " : "POST ") + target + " HTTP/1.1 " + postBody;
        QCOMPARE(server.requests.first(), expected);
        QCOMPARE(answer.body, expected);
    }

    void installChainsAndRemoveRestores() {
        QTemporaryDir dir;
        QStringList lines;
        WindowsProxyGuard::Options options;
        options.runtimeDir = dir.path();
        WindowsProxyGuard guard(
            systemScheduler(), [&](const QString& line) { lines.append(line); }, options);

        // The object name travels with the client, so finding it on a client made later shows that
        // this hook was called beneath the override.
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
        // Two install calls leave a single "installed" line, which shows that the second one did
        // nothing further.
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
