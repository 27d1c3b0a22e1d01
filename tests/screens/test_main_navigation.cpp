// The signed-in frame in the real window over the real engine (fake runtime and account): the home
// texts for each engine state, the layouts at the width threshold, a server tap, the latency column
// and the announcement's dismissal across a restart.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "support/engine_harness.h"
#include "support/view_model_fixture.h"
#include "ui/screens/main_navigation_view_model.h"
#include "ui/screens/servers_view_model.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using Access = VpnProviderTestAccess;

Q_DECLARE_METATYPE(tavrin::VpnState)

class MainNavigationTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        harness = std::make_unique<EngineHarness>();
        harness->account->signedIn = User(QStringLiteral("42"));
        Access::applyProfile(harness->engine(), profileOf({serverNode("203.0.113.1", "Finland", 0),
                                                           serverNode("203.0.113.2", "Netherlands", 1)}));
        selections.clear();
        ServersViewModel::Backend servers;
        servers.scheduler = &harness->time;
        firstPing = 37;
        servers.directPing = [this](QString host, int) -> QCoro::Task<std::optional<int>> {
            co_return host == QLatin1String("203.0.113.1") ? std::optional<int>(firstPing) : std::nullopt;
        };
        ServersViewModel::setBackendForTests(servers);
        shell = std::make_unique<SelectionScriptedEngine>(harness->engine());
        shell->selectScript = [this](QString ip) -> QCoro::Task<bool> {
            selections << ip;
            co_return true;
        };
        MainNavigationViewModel::Backend nav;
        nav.fetch = [this]() -> QCoro::Task<std::optional<Announcement>> { co_return provided; };
        nav.scheduler = &harness->time;
        MainNavigationViewModel::setBackendForTests(nav);
        ScreenFixture::Options options;
        options.shellEngine = shell.get();
        options.locationChosen = true;
        fixture = std::make_unique<ScreenFixture>(options);
        QVERIFY(fixture->waitFor(QStringLiteral("main_navigation_screen")));
    }
    void cleanup() {
        fixture.reset();
        shell.reset();
        harness.reset();
        ServersViewModel::setBackendForTests(std::nullopt);
        MainNavigationViewModel::setBackendForTests(std::nullopt);
        provided.reset();
    }

    void homeTexts_data() {
        QTest::addColumn<VpnState>("state");
        QTest::addColumn<QString>("messageKey");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("address");
        QTest::newRow("disconnected") << VpnState::disconnected << ""
                                      << "home_button_disconnected"
                                      << "\u2014";
        QTest::newRow("switching") << VpnState::connecting << "status_switching_server"
                                   << "home_button_switching"
                                   << "\u2014";
        QTest::newRow("connected") << VpnState::connected << ""
                                   << "home_button_connected"
                                   << "203.0.113.1";
        QTest::newRow("recovering") << VpnState::recovering << ""
                                    << "home_button_switching"
                                    << "\u2014";
    }
    void homeTexts() {
        QFETCH(VpnState, state);
        QFETCH(QString, messageKey);
        QFETCH(QString, label);
        QFETCH(QString, address);
        VpnProvider& engine = harness->engine();
        Access::setMessageKey(engine,
                              messageKey.isEmpty() ? std::nullopt : std::optional<QString>(messageKey));
        if (state == VpnState::connected || state == VpnState::recovering)
            Access::setActive(engine, engine.endpoints().first());
        Access::setState(engine, state);
        QTRY_COMPARE(textOf(fixture->find(QStringLiteral("home_status_label"))), fixture->language->t(label));
        // The window is wide (826): the large card shows the address on its second line.
        QTRY_COMPARE(textOf(fixture->find(QStringLiteral("home_large_card_line_1"))), address);
    }

    // The home cards and the navigation switch at 600 pixels of the item's width.
    void layoutThreshold_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        QTest::newRow("599") << 599 << false;
        QTest::newRow("600") << 600 << true;
    }
    void layoutThreshold() {
        QFETCH(int, width);
        QFETCH(bool, wide);
        QQuickItem* frame = fixture->find(QStringLiteral("main_navigation_screen"));
        QQuickItem* home = fixture->find(QStringLiteral("home_screen"));
        QVERIFY(frame && home);
        frame->setWidth(width);
        home->setWidth(width);
        QTRY_COMPARE(fixture->find(QStringLiteral("home_large_card")) != nullptr, wide);
        QCOMPARE(fixture->find(QStringLiteral("home_cards")) != nullptr, !wide);
        QCOMPARE(fixture->find(QStringLiteral("nav_rail")) != nullptr, wide);
        QCOMPARE(fixture->find(QStringLiteral("nav_bottom_bar")) != nullptr, !wide);
    }

    // The servers tab: the latency column fills in, an unreachable server is marked, and a tap calls
    // the selection once.
    void serversTab() {
        // A row's elevation (its shadow) comes and goes with its mark without a QML error.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("PremiumCard")));
        VpnProvider& engine = harness->engine();
        fixture->click(QStringLiteral("nav_rail_1"));
        QVERIFY(fixture->waitFor(QStringLiteral("servers_screen")));
        QTRY_COMPARE(textOf(fixture->find(QStringLiteral("server_row_ping_0"))),
                     QStringLiteral("Ping \u00B7 37 ") + fixture->language->t(QStringLiteral("unit_ms")));
        // Its failed ping marks the second node unreachable in the engine's book.
        QTRY_COMPARE(textOf(fixture->find(QStringLiteral("server_row_ping_1"))),
                     fixture->language->t(QStringLiteral("servers_node_unreachable")));
        QVERIFY(engine.isNodeUnreachable(QStringLiteral("203.0.113.2")));
        fixture->click(QStringLiteral("server_row_1"));
        QTRY_COMPARE(selections, QStringList{QStringLiteral("203.0.113.2")});
        QTest::qWait(100);
        QCOMPARE(selections.size(), 1);
    }

    // A measurement that arrives while a row is held down changes the row in place: the row stays the
    // same object, and the release still selects its server.
    void pressSurvivesMeasurement() {
        fixture->click(QStringLiteral("nav_rail_1"));
        QVERIFY(fixture->waitFor(QStringLiteral("servers_screen")));
        const QString unit = fixture->language->t(QStringLiteral("unit_ms"));
        QTRY_COMPARE(textOf(fixture->find(QStringLiteral("server_row_ping_0"))),
                     QStringLiteral("Ping \u00B7 37 ") + unit);
        QPointer<QQuickItem> row = fixture->find(QStringLiteral("server_row_0"));
        QVERIFY(row);
        const QPoint at = fixture->centreOf(row).toPoint();
        QTest::mousePress(fixture->window(), Qt::LeftButton, {}, at);
        QTRY_VERIFY(row->property("pressed").toBool());
        firstPing = 41;
        harness->time.advance(ServersViewModel::kPassInterval);
        QTRY_COMPARE(textOf(fixture->find(QStringLiteral("server_row_ping_0"))),
                     QStringLiteral("Ping \u00B7 41 ") + unit);
        QVERIFY(row);
        QCOMPARE(fixture->find(QStringLiteral("server_row_0")), row.data());
        QVERIFY(row->property("pressed").toBool());
        QTest::mouseRelease(fixture->window(), Qt::LeftButton, {}, at);
        QTRY_COMPARE(selections, QStringList{QStringLiteral("203.0.113.1")});
    }

    // Shown over every tab, dismissed with the close button, still dismissed after a restart; a new id
    // shows again.
    void announcement() {
        provided = Announcement{1, QStringLiteral("Notice"), QStringLiteral("Body"), std::nullopt};
        restart();
        QVERIFY(fixture->waitFor(QStringLiteral("announcement_overlay")));
        QCOMPARE(textOf(fixture->find(QStringLiteral("announcement_title"))), QStringLiteral("Notice"));
        QVERIFY(!fixture->find(QStringLiteral("announcement_open")));
        fixture->click(QStringLiteral("nav_rail_1"));
        QVERIFY(fixture->waitFor(QStringLiteral("servers_screen")));
        QVERIFY(fixture->find(QStringLiteral("announcement_overlay")));
        fixture->click(QStringLiteral("announcement_close"));
        QTRY_VERIFY(!fixture->find(QStringLiteral("announcement_overlay")));
        restart();
        QTest::qWait(300);
        QVERIFY(!fixture->find(QStringLiteral("announcement_overlay")));
        provided->id = 2;
        restart();
        QVERIFY(fixture->waitFor(QStringLiteral("announcement_overlay")));
    }

private:
    // The window made anew over the same preferences.
    void restart() {
        fixture->view.reset();
        fixture->open();
        QVERIFY(fixture->waitFor(QStringLiteral("main_navigation_screen")));
    }

    std::unique_ptr<EngineHarness> harness;
    // The harness's engine as the screens see it, with the selection recorded.
    std::unique_ptr<SelectionScriptedEngine> shell;
    std::unique_ptr<ScreenFixture> fixture;
    QStringList selections;
    std::optional<Announcement> provided;
    // What a direct ping of the first node measures.
    int firstPing = 37;
};

TAVRIN_SCREEN_TEST_MAIN(MainNavigationTest)
#include "test_main_navigation.moc"
