// The home screen's rules over the real engine (fake runtime and account, virtual time): the status
// label and button state for each engine state, the cards for the shown endpoint, the transport titles.

#include "support/profile_builder.h"
#include "support/view_model_fixture.h"
#include "ui/controls/power_button_state.h"
#include "ui/country_flag.h"
#include "ui/screens/home_view_model.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using Access = VpnProviderTestAccess;
using Button = PowerButtonState::State;

// Test cases force a state, profile or active node into the harness's engine through the test
// access class, then read the outcome from a HomeViewModel attached to the fixture's shell. The
// two connect cases go through the model's own power tap instead and let virtual time run the
// attempt out. Slots ending in _data supply rows for the slot of the same name. Fixture and model
// are rebuilt around every row, so no row sees another's state. The transport and layout cases
// call static functions and need no engine state.
Q_DECLARE_METATYPE(tavrin::VpnState)

namespace {

// The id is derived from the address, so nodes with different addresses get different ids, for
// example e-203.0.113.2. Title key, location and flag are the same for every node, so a test that
// needs nodes to differ must do it by address, link or protocol.
VpnEndpoint endpointWith(const QString& protocol, const QString& link,
                         const QString& ip = QStringLiteral("203.0.113.1"),
                         std::optional<QString> exitIp = std::nullopt) {
    VpnEndpoint::Fields f;
    f.id = QStringLiteral("e-") + ip;
    f.titleKey = QStringLiteral("servers_server_1");
    f.location = QStringLiteral("Finland");
    f.serverIp = ip;
    f.expectedExitIp = std::move(exitIp);
    f.configLink = link;
    f.protocol = protocol;
    f.enabled = true;
    // These are the regional indicator letters F and I, which together form the Finnish flag; the
    // cards test turns them back into FI.
    f.flagEmoji = QStringLiteral("\U0001F1EB\U0001F1EE");
    return VpnEndpoint(std::move(f));
}

} // namespace

// QObject has to stay the first base, because moc requires it under multiple inheritance.
class HomeViewModelTest : public QObject, ViewModelFixture {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row. The fixture
    // comes first, since the model takes its language and shell from it.
    void init() {
        setUp();
        model = std::make_unique<HomeViewModel>();
        model->setLanguage(language.get());
        model->setEngine(shell.get());
    }
    // The model was given raw pointers to fixture objects, so it goes before the fixture is torn
    // down.
    void cleanup() {
        model.reset();
        tearDown();
    }

    void statusLabel_data() {
        QTest::addColumn<VpnState>("state");
        // An empty string in this column means that the engine has no message key.
        QTest::addColumn<QString>("messageKey");
        // The column holds an int because QCOMPARE needs both sides to have one type, and the
        // result is compared with buttonState() directly.
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("label");
        const auto d = int(Button::Disconnected), c = int(Button::Connecting), k = int(Button::Connected),
                   e = int(Button::Error);
        QTest::newRow("disconnected") << VpnState::disconnected << "" << d << "home_button_disconnected";
        QTest::newRow("connecting") << VpnState::connecting << "status_connecting" << c
                                    << "home_button_connecting";
        // Same engine state as the row above; only the message key changes the label, while the
        // button keeps its connecting look.
        QTest::newRow("switching server")
            << VpnState::connecting << "status_switching_server" << c << "home_button_switching";
        QTest::newRow("switching reserve")
            << VpnState::connecting << "status_switching_reserve" << c << "home_button_switching";
        QTest::newRow("connected") << VpnState::connected << "" << k << "home_button_connected";
        QTest::newRow("disconnecting") << VpnState::disconnecting << "" << d << "home_button_disconnected";
        // Recovering gets the switching label without any message key, unlike the two switching
        // rows above.
        QTest::newRow("recovering") << VpnState::recovering << "" << c << "home_button_switching";
        // The label is the short error text, not the message key the engine carries.
        QTest::newRow("error") << VpnState::error << "error_connection_failed" << e
                               << "home_status_error_short";
    }
    void statusLabel() {
        QFETCH(VpnState, state);
        QFETCH(QString, messageKey);
        QFETCH(int, button);
        QFETCH(QString, label);
        VpnProvider& engine = harness->engine();
        // The explicit optional gives both branches a common type; nullopt and a plain QString
        // have none. Key and state are both in place before the model is read.
        Access::setMessageKey(engine,
                              messageKey.isEmpty() ? std::nullopt : std::optional<QString>(messageKey));
        Access::setState(engine, state);
        QCOMPARE(model->buttonState(), button);
        QCOMPARE(model->statusKey(), label);
        const QString text = language->t(label);
        // Only the error text is shown in capitals; the other states show the translation
        // unchanged.
        QCOMPARE(model->statusText(), state == VpnState::error ? text.toUpper() : text);
    }

    // A tap on connect reads connecting at once, before the engine moves; once the connect has
    // returned with the engine disconnected or failed, the label falls back.
    void connectRequested() {
        QStringList seen;
        connect(model.get(), &HomeViewModel::changed, this, [&] { seen << model->statusKey(); });
        VpnProvider& engine = harness->engine();
        model->tapPower();
        // No virtual time has passed since the tap, so the change signal must have been sent from
        // within tapPower() itself.
        QVERIFY(!seen.isEmpty());
        QCOMPARE(seen.first(), QStringLiteral("home_button_connecting"));
        // The wait is in virtual time, so the 40 seconds do not slow the run.
        QVERIFY(harness->time.advanceUntil([&] { return !model->connectRequested(); },
                                           std::chrono::seconds(40), Millis(50)));
        // Either ending is accepted, since the rule under test is only that the label lets go of
        // connecting.
        const VpnState state = engine.status().state();
        QVERIFY2(state == VpnState::disconnected || state == VpnState::error,
                 qPrintable(vpnStateName(state)));
        QVERIFY(model->statusKey() != QStringLiteral("home_button_connecting"));
    }

    // A state past connecting clears the flag without a connect returning.
    void connectRequestedClearedByState() {
        model->tapPower();
        Access::setState(harness->engine(), VpnState::connected);
        QVERIFY(!model->connectRequested());
        // Going back to disconnected shows that the flag is really cleared: if the connected state
        // had merely hidden it, the label could read connecting again.
        Access::setState(harness->engine(), VpnState::disconnected);
        QCOMPARE(model->statusKey(), QStringLiteral("home_button_disconnected"));
        // The connect started by the tap runs to its end.
        harness->time.advance(std::chrono::seconds(40));
    }

    void cards_data() {
        QTest::addColumn<bool>("withProfile");
        QTest::addColumn<VpnState>("state");
        // Input for the node's expected exit address; the columns after it are expected results.
        QTest::addColumn<QString>("exitIp");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("transport");
        QTest::newRow("no profile") << false << VpnState::disconnected << ""
                                    << "Server 1"
                                    << "Finland"
                                    << "FI"
                                    << "\u2014"
                                    << "";
        // The exit address is known here, yet the card shows a dash and no transport until the
        // engine is connected.
        QTest::newRow("disconnected") << true << VpnState::disconnected << "198.51.100.9"
                                      << "Server 1"
                                      << "Finland"
                                      << "FI"
                                      << "\u2014"
                                      << "";
        // The spaces around the address are deliberate: the card must show it trimmed.
        QTest::newRow("connected, exit address") << true << VpnState::connected << " 198.51.100.9 "
                                                 << "Server 1"
                                                 << "Finland"
                                                 << "FI"
                                                 << "198.51.100.9"
                                                 << "VLESS WS";
        // An exit address of spaces counts as missing, so the card falls back to the node's own
        // server address, 203.0.113.1.
        QTest::newRow("connected, blank exit address") << true << VpnState::connected << "  "
                                                       << "Server 1"
                                                       << "Finland"
                                                       << "FI"
                                                       << "203.0.113.1"
                                                       << "VLESS WS";
        QTest::newRow("error") << true << VpnState::error << "198.51.100.9"
                               << "Server 1"
                               << "Finland"
                               << "FI"
                               << "\u2014"
                               << "";
    }
    void cards() {
        QFETCH(bool, withProfile);
        QFETCH(VpnState, state);
        QFETCH(QString, exitIp);
        VpnProvider& engine = harness->engine();
        if (withProfile) {
            // The exit address is passed as a present value even when it is blank, which is a
            // different case from the helper's default of none.
            const VpnEndpoint e =
                endpointWith(QStringLiteral("vless"), QStringLiteral("vless://id@203.0.113.1:443?type=ws#a"),
                             QStringLiteral("203.0.113.1"), exitIp);
            Access::applyProfile(engine, profileOf({e}));
            if (state == VpnState::connected)
                Access::setActive(engine, e);
        }
        Access::setState(engine, state);
        // QTEST compares with the named column of the current row, so the expected values need no
        // QFETCH.
        QTEST(model->serverTitle(), "title");
        QTEST(model->locationText(), "location");
        // The emoji is compared as a country code, in capitals so that the case codeFromEmoji()
        // returns does not matter.
        QTEST(CountryFlag::codeFromEmoji(model->flag()).toUpper(), "flag");
        QTEST(model->address(), "address");
        QTEST(model->transportTitle(), "transport");
        // Without a measured latency there is no ping line, and the large card shows the title alone.
        QCOMPARE(model->pingLine(), QString());
        QCOMPARE(model->largeTransportLine(), model->transportTitle());
    }

    // The second node of the catalogue is titled by its ordinal, in the language's digits.
    void ordinalTitle() {
        VpnProvider& engine = harness->engine();
        const VpnEndpoint a =
            endpointWith(QStringLiteral("vless"), QStringLiteral("vless://id@203.0.113.1:443#a"));
        // Both nodes carry the title key servers_server_1, so the 2 expected below cannot come
        // from the key.
        const VpnEndpoint b =
            endpointWith(QStringLiteral("vless"), QStringLiteral("vless://id@203.0.113.2:443#b"),
                         QStringLiteral("203.0.113.2"));
        Access::applyProfile(engine, profileOf({a, b}));
        Access::setActive(engine, b);
        Access::setState(engine, VpnState::connected);
        QCOMPARE(model->serverTitle(), language->localizedServerName(2));
        language->setLanguage(QStringLiteral("fa"));
        // The same model must follow a language change made after it was set up.
        QCOMPARE(model->serverTitle(), language->localizedServerName(2));
        // U+06F2 is the Persian digit two. The comparison above has localizedServerName() on one
        // side, so it would still pass if that function returned Latin digits; this check would
        // not.
        QVERIFY(model->serverTitle().contains(QChar(0x06F2)));
    }

    void transportTitle_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("title");
        QTest::newRow("hysteria2") << "Hysteria2"
                                   << "hysteria2://x@h:443"
                                   << "Hysteria2";
        QTest::newRow("trojan") << "trojan"
                                << "trojan://x@h:443?type=ws"
                                << "Trojan WS";
        QTest::newRow("vless ws") << "vless"
                                  << "vless://x@h:443?type=ws"
                                  << "VLESS WS";
        QTest::newRow("vless httpupgrade") << "vless"
                                           << "vless://x@h:443?type=httpupgrade"
                                           << "VLESS HTTPUpgrade";
        // Neither the protocol name nor the type value is case-sensitive.
        QTest::newRow("vless HTTPUPGRADE") << "VLESS"
                                           << "vless://x@h:443?type=HTTPUpgrade"
                                           << "VLESS HTTPUpgrade";
        QTest::newRow("vless transport=") << "vless"
                                          << "vless://x@h:443?transport=httpupgrade"
                                          << "VLESS HTTPUpgrade";
        QTest::newRow("vless http_upgrade") << "vless"
                                            << "vless://x@h:443?type=http_upgrade"
                                            << "VLESS HTTPUpgrade";
        // For vless, only the HTTPUpgrade spellings above change the title; a reality link over
        // tcp is still titled WS, as is a link that cannot be parsed.
        QTest::newRow("vless reality") << "vless"
                                       << "vless://x@h:443?security=reality&type=tcp"
                                       << "VLESS WS";
        QTest::newRow("vless unreadable link") << "vless"
                                               << "not a link"
                                               << "VLESS WS";
        // A protocol without a title of its own is shown as it was given.
        QTest::newRow("other") << "tuic"
                               << "tuic://x@h:443"
                               << "tuic";
    }
    void transportTitle() {
        QFETCH(QString, protocol);
        QFETCH(QString, link);
        QTEST(HomeViewModel::transportTitleFor(endpointWith(protocol, link)), "title");
    }

    void layout_data() {
        QTest::addColumn<qreal>("width");
        QTest::addColumn<qreal>("height");
        QTest::addColumn<bool>("wide");
        QTest::addColumn<qreal>("scale");
        // The rows at 599 and 600 pin the wide layout's threshold from both sides. Height 1674
        // does not limit the scale here, so width decides: 599 / 853 is about 0.70.
        QTest::newRow("599 narrow") << 599.0 << 1674.0 << false << 599.0 / 853;
        QTest::newRow("600 wide") << 600.0 << 1674.0 << true << 600.0 / 853;
        // Width alone would give 2000 / 853, about 2.34, but the height gives 837 / 1674 = 0.5,
        // and the smaller one wins.
        QTest::newRow("wide and short: height decides") << 2000.0 << 837.0 << true << 0.5;
    }
    void layout() {
        QFETCH(qreal, width);
        QFETCH(qreal, height);
        QTEST(HomeViewModel::isWide(width), "wide");
        QFETCH(qreal, scale);
        // The scales are quotients of doubles, so they are compared with a relative tolerance.
        // qFuzzyCompare is unsuitable near zero, but the values here are 0.5 or more.
        QVERIFY(qFuzzyCompare(HomeViewModel::scaleFor(width, height), scale));
    }

private:
    std::unique_ptr<HomeViewModel> model;
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(HomeViewModelTest)
#include "test_home_view_model.moc"
