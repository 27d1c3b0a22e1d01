// What each settings change stores, re-reads and re-applies, without a window.

#include "services/preference_store.h"
#include "services/region_service.h"
#include "support/fake_engine.h"
#include "ui/controls/snack_bar.h"
#include "ui/screens/settings_view_model.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// Drives SettingsViewModel over a real preference file in a temporary folder and a fake engine
// that records the calls it gets. The usual path is to seed the store, open a model on it, make a
// change through the model, then compare the model's getters, the stored keys and the engine's
// call list. Seeding comes before opening, so the getters show what was read from the store. The
// numbers here are mode values as the model takes and returns them: 0 goes with the stored word
// standard, 1 with blocked_vpn and 3 with kill_switch.
constexpr int kStandard = 0;
constexpr int kBlocked = 1;
constexpr int kKillSwitch = 3;

// Member order matters: dir must exist before store takes a path inside it, and it is removed only
// after store is gone. The models from open() work on these members, so a test declares its
// Fixture first and its model after, which destroys the model first.
struct Fixture {
    QTemporaryDir dir;
    PreferenceStore store{dir.filePath("p.json")};
    FakeShellEngine engine;
    AppSnackBar snackBar;

    // A second call builds a new model over the same store, which is how a test stands in for the
    // next start of the app.
    std::unique_ptr<SettingsViewModel> open() {
        auto model = std::make_unique<SettingsViewModel>(store);
        // setProperty finds the property by name at run time, so a misspelt name still compiles
        // and only adds a dynamic property. The cast makes the variant carry a ShellEngine* rather
        // than the fake's own pointer type.
        model->setProperty("engine", QVariant::fromValue(static_cast<ShellEngine*>(&engine)));
        model->setProperty("snackBar", QVariant::fromValue(&snackBar));
        return model;
    }
};

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with its rows by name:
// loadedValues_data feeds loadedValues, so the two must be renamed together. The class has no
// fields, so a test gets its state only from its own locals.
class SettingsRulesTest : public QObject {
    Q_OBJECT

private slots:
    void loadedValues_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("shownProtocol");
        QTest::addColumn<int>("shownMode");
        QTest::newRow("known") << "hy2"
                               << "standard"
                               << "hy2" << kStandard;
        // An unrecognised protocol falls back to auto on its own; the mode stored beside it is
        // still read, so blocked_vpn shows as 1.
        QTest::newRow("unknown protocol") << "wireguard"
                                          << "blocked_vpn"
                                          << "auto" << kBlocked;
        QTest::newRow("no mode") << ""
                                 << "none"
                                 << "auto" << SettingsViewModel::kNoMode;
    }
    void loadedValues() {
        QFETCH(QString, protocol);
        QFETCH(QString, mode);
        QFETCH(QString, shownProtocol);
        QFETCH(int, shownMode);
        Fixture f;
        // An empty column means the key is left out of the store, so the "no mode" row covers a
        // missing protocol and not a stored empty string.
        if (!protocol.isEmpty())
            f.store.setString("selected_protocol", protocol);
        f.store.setString("routing_mode", mode);
        auto model = f.open();
        QCOMPARE(model->selectedProtocol(), shownProtocol);
        QCOMPARE(model->routingMode(), shownMode);
        // No row stores a location, so ru here is the default.
        QCOMPARE(model->locationCode(), QStringLiteral("ru"));
    }

    // The switch rows: one per mode in mode order, named by the stored word, the stored mode's row the
    // only one on; a row's own mode picked through it is the mode stored.
    void modeRows_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("selectedRow");
        QTest::newRow("standard") << "standard" << 0;
        QTest::newRow("blocked") << "blocked_vpn" << 1;
        QTest::newRow("domestic direct") << "ru_direct" << 2;
        QTest::newRow("kill switch") << "kill_switch" << 3;
        // -1 equals no row index, so the loop expects all four switches to be off.
        QTest::newRow("none") << "none" << -1;
    }
    void modeRows() {
        QFETCH(QString, stored);
        QFETCH(int, selectedRow);
        const QStringList names = {"standard", "blocked_vpn", "ru_direct", "kill_switch"};
        Fixture f;
        f.store.setString("routing_mode", stored);
        auto model = f.open();
        const QVariantList rows = model->modeOptions();
        QCOMPARE(rows.size(), names.size());
        for (int i = 0; i < rows.size(); ++i) {
            const QVariantMap row = rows[i].toMap();
            QCOMPARE(row.value("name").toString(), names[i]);
            QCOMPARE(row.value("selected").toBool(), i == selectedRow);
            // No language state: the texts are their keys.
            QCOMPARE(row.value("title").toString(), "mode_" + names[i]);
            QCOMPARE(row.value("hint").toString(), "mode_" + names[i] + "_hint");
        }
        // Picks a row other than the selected one, wrapping at the end: 3 gives (3 + 1) % 4 = 0,
        // and -1 for no mode also gives 0.
        const int next = (selectedRow + 1) % int(rows.size());
        const QVariantMap other = rows[next].toMap();
        model->setModeSwitch(other.value("mode").toInt(), true);
        QCOMPARE(f.store.getString("routing_mode"), std::optional<QString>(other.value("name").toString()));
        // The options are asked for again because rows is a copy taken before the switch and still
        // shows the old selection.
        QVERIFY(model->modeOptions()[next].toMap().value("selected").toBool());
    }

    // Each change is stored and read back by a new screen (the next start).
    void changesSurviveARestart() {
        Fixture f;
        {
            // The inner scope destroys the first model, so the second can't get its values from
            // it.
            auto model = f.open();
            model->saveProtocol("trojan_ws");
            model->setAdBlock(true);
            model->setModeSwitch(kStandard, true);
        }
        auto again = f.open();
        QCOMPARE(again->selectedProtocol(), QStringLiteral("trojan_ws"));
        QVERIFY(again->adBlock());
        QCOMPARE(again->routingMode(), kStandard);
        // The whole list is compared: of the three changes only the protocol reaches the engine
        // here, and opening the second model adds no call.
        QCOMPARE(f.engine.calls, QStringList{"setSelectedProtocol trojan_ws"});
    }

    void killSwitchOnThenOffStoresNone() {
        Fixture f;
        f.store.setString("routing_mode", "none");
        auto model = f.open();
        model->setModeSwitch(kKillSwitch, true);
        QCOMPARE(f.store.getBool("kill_switch_enabled"), std::optional<bool>(true));
        model->setModeSwitch(kStandard, false); // not the switch that is on: nothing
        QCOMPARE(model->routingMode(), kKillSwitch);
        // Turning the active switch off leaves no mode at all; it does not pick another one, such
        // as standard.
        model->setModeSwitch(kKillSwitch, false);
        QCOMPARE(model->routingMode(), SettingsViewModel::kNoMode);
        QCOMPARE(f.store.getString("routing_mode"), std::optional<QString>("none"));
        // The kill switch flag is stored under two keys; the step that turns it on checks
        // kill_switch_enabled and this one checks kill_switch.
        QCOMPARE(f.store.getBool("kill_switch"), std::optional<bool>(false));
    }

    void locationDialog_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("mode");
        QTest::newRow("to norway") << "ru"
                                   << "no" << kKillSwitch;
        QTest::newRow("to russia") << "no"
                                   << "ru" << kBlocked;
    }
    void locationDialog() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, mode);
        Fixture f;
        f.store.setString(RegionService::kSelectedLocationKey, from);
        // The seeded mode differs from both expected results, so the new mode must come from the
        // location: no gives 3 and ru gives 1.
        f.store.setString("routing_mode", "standard");
        auto model = f.open();
        model->selectLocation(to);
        QCOMPARE(model->locationCode(), to);
        QCOMPARE(model->routingMode(), mode);
        QCOMPARE(f.store.getString(RegionService::kSelectedLocationKey), std::optional<QString>(to));
        // The test doesn't seed this key, so a value found here was written by the code under
        // test.
        QVERIFY(f.store.getString(RegionService::kSplitAppsStateKey).has_value());
    }

    void reapply_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("applied");
        QTest::newRow("connected") << int(VpnState::connected) << true;
        QTest::newRow("connecting") << int(VpnState::connecting) << false;
        QTest::newRow("disconnected") << int(VpnState::disconnected) << false;
    }
    // Every kind of change re-applies once to a connected tunnel with one notice; else nothing.
    void reapply() {
        QFETCH(int, state);
        QFETCH(bool, applied);
        const QList<std::function<void(SettingsViewModel&)>> changes = {
            [](SettingsViewModel& m) { m.saveProtocol("vless_ws"); },
            [](SettingsViewModel& m) { m.setModeSwitch(kStandard, true); },
            [](SettingsViewModel& m) { m.setAdBlock(true); },
            [](SettingsViewModel& m) { m.selectLocation("de"); },
        };
        for (const auto& change : changes) {
            // A fresh fixture for each change keeps the call count and the snack bar from carrying
            // over to the next one.
            Fixture f;
            f.engine.vpnState = VpnState(state);
            auto model = f.open();
            change(*model);
            // Counts one call name instead of comparing the list, because saveProtocol also
            // records setSelectedProtocol.
            QCOMPARE(f.engine.calls.count("reapplyIfConnected"), applied ? 1 : 0);
            QCOMPARE(f.snackBar.isShown(), applied);
            if (applied) {
                QCOMPARE(f.snackBar.text(), QStringLiteral("applying_settings"));
                QVERIFY(!f.snackBar.isError());
            }
        }
    }

    // A store that fails is logged and the controls show the stored values again; nothing re-applies.
    void failedStoreShowsStoredValue() {
        QTemporaryDir dir;
        // A file where the store's folder should be: reads find nothing, every write fails.
        QFile blocker(dir.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        PreferenceStore store(dir.filePath("blocker/p.json"));
        FakeShellEngine engine;
        // The engine must be connected: in another state no change re-applies, and the empty call
        // list at the end would prove nothing about failed writes.
        engine.vpnState = VpnState::connected;
        SettingsViewModel model(store);
        model.setProperty("engine", QVariant::fromValue(static_cast<ShellEngine*>(&engine)));
        const int before = model.routingMode();
        model.setModeSwitch(kStandard, true);
        QCOMPARE(model.routingMode(), before);
        model.setAdBlock(true);
        QVERIFY(!model.adBlock());
        // A stored protocol is passed on with setSelectedProtocol, so the empty call list also
        // shows that a failed write stops before the engine is told.
        model.saveProtocol("tuic");
        QCOMPARE(model.selectedProtocol(), QStringLiteral("auto"));
        model.selectLocation("no");
        QCOMPARE(model.locationCode(), QStringLiteral("ru"));
        QVERIFY(engine.calls.isEmpty());
    }

    void logoutGoesToSignInAtOnce() {
        Fixture f;
        AppRouter router;
        router.start();
        auto model = f.open();
        model->setProperty("router", QVariant::fromValue(&router));
        // No event loop runs between this call and the checks, so both the route and the engine
        // call must be in place when logout returns.
        model->logout();
        QCOMPARE(router.routes(), QStringList{"/login"});
        QCOMPARE(f.engine.calls, QStringList{"logout"});
    }

    void aboutTextsReadLeftToRight() {
        // U+2066 opens a left-to-right isolate and U+2069 closes it. Without the pair, dots and
        // slashes could change places inside a right-to-left paragraph.
        QVERIFY(SettingsViewModel::siteText().startsWith(QChar(0x2066)));
        QVERIFY(SettingsViewModel::siteText().endsWith(QChar(0x2069)));
        QVERIFY(SettingsViewModel::channelText().contains(QStringLiteral("@")));
        // The version is compared with a literal, so a version change has to be made here as well.
        QCOMPARE(SettingsViewModel::version(), QStringLiteral("v1.1.13"));
    }
};

// Starts a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(SettingsRulesTest)
#include "test_settings_rules.moc"
