// How registry texts read as a proxy state, which setting counts as the runtime's own, the restore
// target of a backup and the proxy rule of the application's own requests.

#include "runtime/windows_proxy_state.h"

#include <QSet>
#include <QTest>

using namespace tavrin;
using namespace tavrin::windows_proxy;

namespace {
// "<null>" in a table stands for an absent value.
std::optional<QString> opt(const QString& text) {
    // Table cells are plain strings and cannot be absent by themselves, hence the marker; any
    // other text, a blank one included, stays a present value.
    return text == QLatin1String("<null>") ? std::nullopt : std::optional<QString>(text);
}
} // namespace

// The functions under test work on texts and values passed in, so the tables need no registry.
// Only the last test touches shared state, the environment of the process.
class WindowsProxyStateTest : public QObject {
    Q_OBJECT
private slots:
    // The first two columns are the raw registry texts. "enabled" and "stateServer" are what
    // interpretRegistryProxy makes of them, "foreign" is what foreignProxyServer returns for the
    // same pair.
    void registryInterpretation_data() {
        QTest::addColumn<QString>("enable");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("stateServer");
        QTest::addColumn<QString>("foreign");

        // A missing switch counts as off, yet the server text is kept in the state, so it is not
        // lost when the state is written back.
        QTest::newRow("no ProxyEnable") << "<null>"
                                        << "proxy.corp:8080" << false << "proxy.corp:8080"
                                        << "<null>";
        QTest::newRow("on") << "0x1"
                            << "proxy.corp:8080" << true << "proxy.corp:8080"
                            << "proxy.corp:8080";
        QTest::newRow("off") << "0x0"
                             << "proxy.corp:8080" << false << "proxy.corp:8080"
                             << "<null>";
        QTest::newRow("off, spaced and upper case") << " 0X0 "
                                                    << "proxy.corp:8080" << false << "proxy.corp:8080"
                                                    << "<null>";
        // Only zero means off; 0x2 is as good as 0x1.
        QTest::newRow("any other enable text is on") << "0x2"
                                                     << "p:1" << true << "p:1"
                                                     << "p:1";
        // The state keeps the blanks, so that it still holds the exact registry text, while the
        // foreign server is meant for use and comes trimmed.
        QTest::newRow("server trimmed only for the foreign text")
            << "0x1"
            << " proxy.corp:8080 " << true << " proxy.corp:8080 "
            << "proxy.corp:8080";
        QTest::newRow("on without a server") << "0x1"
                                             << "<null>" << true << "<null>"
                                             << "<null>";
        // The state still says enabled and keeps the two blanks, but nothing is left after
        // trimming, so there is no foreign server.
        QTest::newRow("on with a blank server") << "0x1"
                                                << "  " << true << "  "
                                                << "<null>";
        // The runtime's own setting reads as no proxy at all: disabled, with the server dropped,
        // although the registry says on.
        QTest::newRow("ours: localhost") << "0x1"
                                         << "localhost:20808" << false << "<null>"
                                         << "<null>";
        QTest::newRow("ours: the own value")
            << "0x1"
            << "http=127.0.0.1:20808;https=127.0.0.1:20808" << false << "<null>"
            << "<null>";
        QTest::newRow("ours: scheme, capitals, trailing slashes")
            << "0x1"
            << "HTTP://LOCALHOST:20808//" << false << "<null>"
            << "<null>";
        // One own entry is enough to make the whole text count as the runtime's; the ftp server
        // beside it is dropped too.
        QTest::newRow("ours among others") << "0x1"
                                           << "ftp=proxy.corp:21; https=127.0.0.1:20808" << false << "<null>"
                                           << "<null>";
        QTest::newRow("ours even when off") << "0x0"
                                            << "127.0.0.1:20808" << false << "<null>"
                                            << "<null>";
        // Loopback alone is not enough: port 20809 may belong to another local program, so this
        // setting is foreign and has to be kept.
        QTest::newRow("another loopback port") << "0x1"
                                               << "127.0.0.1:20809" << true << "127.0.0.1:20809"
                                               << "127.0.0.1:20809";
        // 208080 starts with 20808, so comparing only the beginning of the text would take this
        // entry for an own one.
        QTest::newRow("a longer port") << "0x1"
                                       << "127.0.0.1:208080" << true << "127.0.0.1:208080"
                                       << "127.0.0.1:208080";
        QTest::newRow("another host on the port") << "0x1"
                                                  << "10.0.0.1:20808" << true << "10.0.0.1:20808"
                                                  << "10.0.0.1:20808";
    }
    void registryInterpretation() {
        QFETCH(QString, enable);
        QFETCH(QString, server);
        QFETCH(bool, enabled);
        QFETCH(QString, stateServer);
        QFETCH(QString, foreign);
        // Both functions get the same pair, so a row also shows where they differ, as with a
        // server that is set but switched off.
        const WindowsProxyState state = interpretRegistryProxy(opt(enable), opt(server));
        QCOMPARE(state.enabled, enabled);
        QCOMPARE(state.server, opt(stateServer));
        QCOMPARE(foreignProxyServer(opt(enable), opt(server)), opt(foreign));
    }

    void entriesOfAServerText() {
        QCOMPARE(proxyServerEntries(std::nullopt), QStringList());
        QCOMPARE(proxyServerEntries(QStringLiteral(" HTTP = http://Proxy.Corp:80/ ;; socks=s:1080 ; ")),
                 QStringList({"proxy.corp:80", "s:1080"}));
        // Each of these pieces has nothing left once its key or slashes are gone, and such pieces
        // are dropped, not returned as empty entries.
        QCOMPARE(proxyServerEntries(QStringLiteral("http=;=;:///")), QStringList());
    }

    void loopbackPort_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("port"); // -1: none
        QTest::newRow("one entry") << "127.0.0.1:8888" << 8888;
        // Both entries are loopback, so the port of the first, 3128, is taken and 3129 ignored.
        QTest::newRow("the first of several") << "localhost:3128;https=127.0.0.1:3129" << 3128;
        QTest::newRow("scheme and capitals") << "http://LOCALHOST:8080/" << 8080;
        // A single entry outside loopback rules out the whole text, even though the first entry
        // alone would give 8888.
        QTest::newRow("one entry elsewhere") << "127.0.0.1:8888;proxy.corp:8080" << -1;
        QTest::newRow("no port") << "127.0.0.1" << -1;
        QTest::newRow("port not a number") << "127.0.0.1:abc" << -1;
        QTest::newRow("ipv6 loopback") << "[::1]:8080" << -1;
        QTest::newRow("no entries") << "" << -1;
        QTest::newRow("absent") << "<null>" << -1;
    }
    void loopbackPort() {
        QFETCH(QString, server);
        QFETCH(int, port);
        // -1 can stand for "none" in the table because no port has that number.
        QCOMPARE(loopbackProxyPort(opt(server)).value_or(-1), port);
    }

    void restoreTargets() {
        const WindowsProxyState foreign{true, QStringLiteral("proxy.corp:8080")};
        QCOMPARE(restoreTarget(foreign).poisoned, false);
        QCOMPARE(restoreTarget(foreign).state, foreign);
        // A backup that holds the runtime's own value would, when restored, leave the system
        // pointing at the runtime's local port. It is marked as poisoned and the target becomes
        // the disabled state.
        const ProxyRestoreTarget poisoned = restoreTarget({true, ownProxyValue()});
        QCOMPARE(poisoned.poisoned, true);
        QCOMPARE(poisoned.state, WindowsProxyState::disabled());
        // The same target state as in the poisoned case, so only the flag tells a proxy that
        // really was off from a backup that had to be replaced.
        QCOMPARE(restoreTarget(WindowsProxyState::disabled()).poisoned, false);
    }

    void valueForms() {
        QCOMPARE(ownProxyValue(), QStringLiteral("http=127.0.0.1:20808;https=127.0.0.1:20808"));
        QCOMPARE((WindowsProxyState{true, QStringLiteral("p:1")}).toString(),
                 QStringLiteral("WindowsProxyState(enabled=true, server=p:1)"));
        QCOMPARE(WindowsProxyState::disabled().toString(),
                 QStringLiteral("WindowsProxyState(enabled=false, server=null)"));
        // Five values go in and the repeated first one falls away, leaving 4. This needs equality
        // and hash to agree, and both to take in the flag as well as the server.
        const QSet<WindowsProxyState> set{{true, QStringLiteral("p:1")},
                                          {true, QStringLiteral("p:1")},
                                          {false, QStringLiteral("p:1")},
                                          {false, std::nullopt},
                                          {false, QString()}};
        QCOMPARE(set.size(), 4); // an empty server is not an absent one
    }

    void proxyRuleForTheApplicationsRequests() {
        // Variables set on the machine that runs the test would change the DIRECT answers below,
        // so both spellings of each are cleared first.
        qunsetenv("https_proxy");
        qunsetenv("HTTPS_PROXY");
        qunsetenv("http_proxy");
        qunsetenv("HTTP_PROXY");
        qunsetenv("no_proxy");
        qunsetenv("NO_PROXY");
        // DIRECT comes second as the way out when nothing answers on the local port.
        const QString local = QStringLiteral("PROXY 127.0.0.1:20808; DIRECT");
        QCOMPARE(findProxyForApi(QUrl(QStringLiteral("https://api.tavrin.test/api/user/1"))), local);
        // Host names are compared without regard to case.
        QCOMPARE(findProxyForApi(QUrl(QStringLiteral("https://CDN.Tavrin.Test/api/v2/manifest"))), local);
        QCOMPARE(findProxyForApi(QUrl(QStringLiteral("https://tavrin.test/"))), local);
        // The rule covers particular hosts and not every name below the domain: api, cdn and the
        // bare domain go through the local port, www does not.
        QCOMPARE(findProxyForApi(QUrl(QStringLiteral("https://www.tavrin.test/"))), QStringLiteral("DIRECT"));
        QCOMPARE(findProxyForApi(QUrl(QStringLiteral("https://192.0.2.20/cdn-cgi/trace"))),
                 QStringLiteral("DIRECT"));

        // The variable is picked by the scheme of the request. The two are set in different
        // spellings and forms on purpose: the scheme and the trailing slash are cut off here,
        // while the next value has neither.
        qputenv("https_proxy", "http://corp.example:3128/");
        qputenv("HTTP_PROXY", "plain.example:8080");
        // Entries are separated by commas and trimmed. The one with a leading dot covers the names
        // below it, so a.skip.example goes direct.
        qputenv("no_proxy", "intranet.example, .skip.example");
        QCOMPARE(findProxyForApi(QUrl(QStringLiteral("https://other.example/"))),
                 QStringLiteral("PROXY corp.example:3128"));
        QCOMPARE(findProxyForApi(QUrl(QStringLiteral("http://other.example/"))),
                 QStringLiteral("PROXY plain.example:8080"));
        QCOMPARE(findProxyForApi(QUrl(QStringLiteral("https://intranet.example/"))),
                 QStringLiteral("DIRECT"));
        QCOMPARE(findProxyForApi(QUrl(QStringLiteral("https://a.skip.example/"))), QStringLiteral("DIRECT"));
        // The application's own hosts come before the environment: https_proxy is set here and is
        // still passed over.
        QCOMPARE(findProxyForApi(QUrl(QStringLiteral("https://api.tavrin.test/"))), local);
        // The environment belongs to the whole process, so values left behind would reach whatever
        // runs after this test.
        qunsetenv("https_proxy");
        qunsetenv("HTTP_PROXY");
        qunsetenv("no_proxy");
    }
};

QTEST_GUILESS_MAIN(WindowsProxyStateTest)
#include "test_windows_proxy_state.moc"
