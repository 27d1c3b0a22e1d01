/*
 * Checks how stored texts and flags become a protocol choice, a routing mode and a region, and
 * what is written back. Before each test or table row, init makes a new folder and store; put and
 * putFlag then plant the starting values, and a service built on that store is asked or told
 * something. Results are often compared in the raw store as well as through the getters, because
 * some reads rewrite what they find. SettingsService and RegionService share the store, so a
 * location selected through one changes the routing mode read through the other.
 */
#include "services/region_service.h"
#include "services/settings_service.h"

#include "base/json.h"
#include "models/split_app.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tavrin;

namespace {

using OptText = std::optional<QString>;
// Stands for a key that is not stored at all, which the tables keep apart from an empty text.
const OptText kAbsent;
OptText text(const char* s) {
    return QString::fromUtf8(s);
}

// -1 absent, 0 false, 1 true
std::optional<bool> flag(int v) {
    return v < 0 ? std::nullopt : std::optional<bool>(v == 1);
}

} // namespace

class SettingsServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    // Declared after the folder, so on destruction the store goes first, while its folder still
    // exists.
    std::unique_ptr<PreferenceStore> _store;

    // An absent value removes the key instead of writing an empty text, so a table row can
    // describe a missing key.
    void put(const char* key, const OptText& value) {
        if (value)
            _store->setString(QLatin1String(key), *value);
        else
            _store->remove(QLatin1String(key));
    }
    // Takes the same coding as flag: below 0 removes the key, 1 stores true, other values store
    // false.
    void putFlag(const char* key, int value) {
        if (value < 0)
            _store->remove(QLatin1String(key));
        else
            _store->setBool(QLatin1String(key), value == 1);
    }
    // Reads past the services, so it shows what a call left in the store and not how a getter
    // would interpret it.
    OptText storedText(const char* key) { return _store->getString(QLatin1String(key)); }

private slots:
    // Qt Test calls this before each test function and again for each row of a table, so no key
    // carries over from one row to the next.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        _store = std::make_unique<PreferenceStore>(_dir->filePath(PreferenceStore::kFileName));
    }

    void selectedProtocol_data() {
        QTest::addColumn<OptText>("stored");
        QTest::addColumn<OptText>("endpointId");
        QTest::addColumn<QString>("result");
        QTest::addColumn<OptText>("storedAfter");
        // "hysteria2" is not a current choice, so the endpoint id is searched: "fi-hy2-1" contains
        // "hy2", which is returned and also replaces the stored text.
        QTest::newRow("old value, id decides")
            << text("hysteria2") << text("fi-hy2-1") << "hy2" << text("hy2");
        // Falling back to "auto" writes nothing, so the key stays absent.
        QTest::newRow("nothing stored") << kAbsent << kAbsent << "auto" << kAbsent;
        // A known choice is kept although the id points to another protocol.
        QTest::newRow("known choice")
            << text("vless_ws") << text("fi-hy2-1") << "vless_ws" << text("vless_ws");
        QTest::newRow("auto") << text("auto") << text("fi-hy2-1") << "auto" << text("auto");
        QTest::newRow("unknown, reality id")
            << text("xtls") << text("nl-vless-reality") << "vless_reality" << text("vless_reality");
        // "de-1" names no protocol, so the answer is "auto" while the unknown text stays in the
        // store. It is replaced only when the id yields a choice.
        QTest::newRow("unknown, no usable id") << text("xtls") << text("de-1") << "auto" << text("xtls");
    }
    void selectedProtocol() {
        QFETCH(OptText, stored);
        QFETCH(OptText, endpointId);
        QFETCH(QString, result);
        QFETCH(OptText, storedAfter);
        put(SettingsService::kSelectedProtocolKey, stored);
        put(SettingsService::kSelectedEndpointIdKey, endpointId);
        SettingsService settings(*_store);
        // The getter has to run before the stored text is compared, since it is the getter that
        // replaces an old value.
        QCOMPARE(settings.getSelectedProtocol(), result);
        QCOMPARE(storedText(SettingsService::kSelectedProtocolKey), storedAfter);
    }

    void setSelectedProtocolKeepsOnlyKnownChoices() {
        SettingsService settings(*_store);
        for (const QString& choice : SettingsService::supportedProtocols()) {
            settings.setSelectedProtocol(choice);
            QCOMPARE(storedText(SettingsService::kSelectedProtocolKey), OptText(choice));
        }
        // An unsupported name is not refused or stored as it is: the setter writes "auto" in its
        // place.
        settings.setSelectedProtocol(QStringLiteral("wireguard"));
        QCOMPARE(storedText(SettingsService::kSelectedProtocolKey), text("auto"));
        // Pins the number of choices, so adding or dropping one has to be reflected here.
        QCOMPARE(SettingsService::supportedProtocols().size(), 7);
    }

    void resetRunsOnce() {
        put(SettingsService::kSelectedProtocolKey, text("vless_ws"));
        SettingsService settings(*_store);
        // The first call overwrites even a valid choice with "auto" and stores a mark that it has
        // run.
        settings.migrateProtocolPreferenceOnce();
        QCOMPARE(storedText(SettingsService::kSelectedProtocolKey), text("auto"));
        QCOMPARE(_store->getBool(QLatin1String(SettingsService::kProtocolResetKey)),
                 std::optional<bool>(true));
        settings.setSelectedProtocol(QStringLiteral("tuic"));
        // The mark is now set, so the "tuic" chosen after the reset survives the second call.
        settings.migrateProtocolPreferenceOnce();
        QCOMPARE(storedText(SettingsService::kSelectedProtocolKey), text("tuic"));
    }

    void migrateFromEndpoint_data() {
        QTest::addColumn<OptText>("stored");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<OptText>("storedAfter");
        const QString reality =
            QStringLiteral("vless://u@203.0.113.5:443?security=reality&sni=a.example.com#nl");
        // Only the presence of a text counts, not whether it is a known choice: "nonsense" is left
        // for getSelectedProtocol to deal with.
        QTest::newRow("anything stored wins") << text("nonsense") << reality << "nl-1"
                                              << "vless" << text("nonsense");
        // The link and protocol are tried first. The link has security=reality, so the id "nl-1",
        // which names nothing, does not matter.
        QTest::newRow("from the link") << kAbsent << reality << "nl-1"
                                       << "vless" << text("vless_reality");
        // "wireguard" gives no choice, so the id is searched next and "trojan" is found in it.
        QTest::newRow("from the id") << kAbsent << QString() << "de-trojan-ws"
                                     << "wireguard" << text("trojan_ws");
        // An id that is present but names no protocol settles the matter as "auto", which is
        // written.
        QTest::newRow("id gives none") << kAbsent << QString() << "de-1"
                                       << "wireguard" << text("auto");
        // A blank id counts as no id, so nothing is written, unlike in the row before.
        QTest::newRow("nothing to go by") << kAbsent << QString() << "  "
                                          << "wireguard" << kAbsent;
        // Without a protocol the link is not enough, even one that would otherwise give
        // "vless_reality".
        QTest::newRow("no protocol, no id") << kAbsent << reality << QString() << QString() << kAbsent;
    }
    void migrateFromEndpoint() {
        QFETCH(OptText, stored);
        QFETCH(QString, link);
        QFETCH(QString, id);
        QFETCH(QString, protocol);
        QFETCH(OptText, storedAfter);
        put(SettingsService::kSelectedProtocolKey, stored);
        // The service object is discarded at once; its only lasting effect is in the store, which
        // is checked next.
        SettingsService(*_store).migrateSelectedProtocolFromEndpoint(link, id, protocol);
        QCOMPARE(storedText(SettingsService::kSelectedProtocolKey), storedAfter);
    }

    void protocolFromEndpoint_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<OptText>("choice");
        // Ends with the question mark, so each row adds nothing but the query.
        const QString base = QStringLiteral("vless://8f3c1e52-4b7a-4d1e-9c2f-6a5b4c3d2e1f@203.0.113.5:443?");
        QTest::newRow("reality in capitals") << base + "security=REALITY&type=tcp"
                                             << "vless" << text("vless_reality");
        // The protocol name is trimmed and compared without regard to case, so " VLESS " is taken
        // as "vless".
        QTest::newRow("httpupgrade") << base + "security=tls&type=httpupgrade"
                                     << " VLESS " << text("vless_httpupgrade");
        // "transport" is used when "type" is missing, and the spelling with an underscore means
        // the same as the one without.
        QTest::newRow("transport when type is missing") << base + "transport=Http_Upgrade"
                                                        << "vless" << text("vless_httpupgrade");
        QTest::newRow("type wins over transport") << base + "type=ws&transport=httpupgrade"
                                                  << "vless" << text("vless_ws");
        QTest::newRow("plain vless") << base + "type=ws&path=%2F"
                                     << "vless" << text("vless_ws");
        // Read as validation and merge read the link: the last of repeated parameters, '+' a blank.
        QTest::newRow("repeated security, the last counts") << base + "security=reality&security=tls&type=ws"
                                                            << "vless" << text("vless_ws");
        QTest::newRow("repeated type, the last counts") << base + "security=tls&type=ws&type=httpupgrade"
                                                        << "vless" << text("vless_httpupgrade");
        QTest::newRow("plus is a blank") << base + "security=tls&type=httpupgrade+"
                                         << "vless" << text("vless_httpupgrade");
        // %52 is "R", so the value decodes to "Reality" and then matches regardless of case.
        // Comparing before decoding would miss it.
        QTest::newRow("percent escapes") << base + "security=%52eality&type=tcp"
                                         << "vless" << text("vless_reality");
        // A vless link that tells nothing still gives a choice, "vless_ws", and not an absent one.
        QTest::newRow("unparsable link") << "::not a link::"
                                         << "vless" << text("vless_ws");
        // From here on the link is empty, and the protocol name alone decides.
        QTest::newRow("hysteria2") << QString() << "Hysteria2" << text("hy2");
        QTest::newRow("hy2") << QString() << "hy2" << text("hy2");
        QTest::newRow("anytls") << QString() << "anytls" << text("anytls");
        QTest::newRow("tuic") << QString() << "TUIC" << text("tuic");
        QTest::newRow("trojan") << QString() << "trojan" << text("trojan_ws");
        // An absent choice, not "auto", lets the migration see that it must go on to the id.
        QTest::newRow("wireguard") << QString() << "wireguard" << kAbsent;
        QTest::newRow("none") << QString() << QString() << kAbsent;
    }
    void protocolFromEndpoint() {
        QFETCH(QString, link);
        QFETCH(QString, protocol);
        QFETCH(OptText, choice);
        QCOMPARE(SettingsService::protocolFromEndpoint(link, protocol), choice);
    }

    void protocolFromEndpointId_data() {
        QTest::addColumn<OptText>("id");
        QTest::addColumn<OptText>("choice");
        // Ids are searched for parts of names, and one id can hold several, so the order of the
        // search decides. Looking for "vless" first would turn this one into "vless_ws".
        QTest::newRow("reality before vless") << text("nl-vless-reality") << text("vless_reality");
        QTest::newRow("trojan before ws") << text("DE-Trojan-WS") << text("trojan_ws");
        QTest::newRow("httpupgrade") << text("fi-vless-httpupgrade-2") << text("vless_httpupgrade");
        QTest::newRow("http_upgrade") << text("x_http_upgrade") << text("vless_httpupgrade");
        QTest::newRow("anytls") << text("se-anytls") << text("anytls");
        QTest::newRow("tuic before vless") << text("jp-tuic-vless") << text("tuic");
        // The place in the id does not matter: "hy2" stands first, but "ws" is looked for earlier.
        QTest::newRow("ws before hy2") << text("hy2-ws") << text("vless_ws");
        // Blanks around the id do not prevent a match.
        QTest::newRow("hy2") << text(" fi-hy2-1 ") << text("hy2");
        QTest::newRow("hysteria") << text("old-hysteria") << text("hy2");
        QTest::newRow("nothing fits") << text("de-1") << kAbsent;
        QTest::newRow("blank") << text("  ") << kAbsent;
        QTest::newRow("none") << kAbsent << kAbsent;
    }
    void protocolFromEndpointId() {
        QFETCH(OptText, id);
        QFETCH(OptText, choice);
        QCOMPARE(SettingsService::protocolFromEndpointId(id), choice);
    }

    void routingModeFromStore_data() {
        QTest::addColumn<OptText>("stored");
        QTest::addColumn<int>("killSwitchEnabled");
        QTest::addColumn<int>("killSwitch");
        // Carried as a number so that -1 can stand for no mode; the test turns it back into an
        // optional.
        QTest::addColumn<int>("mode"); // -1: no mode
        const int kill = int(RoutingMode::killSwitch);
        // A stored text outranks both flags: "none" means no mode even with both of them on.
        QTest::newRow("none") << text("none") << 1 << 1 << -1;
        QTest::newRow("standard") << text("standard") << 1 << -1 << int(RoutingMode::standard);
        QTest::newRow("blocked_vpn") << text("blocked_vpn") << -1 << -1
                                     << int(RoutingMode::blockedThroughVpn);
        QTest::newRow("ru_direct") << text("ru_direct") << 1 << 1 << int(RoutingMode::russianAppsDirect);
        QTest::newRow("kill_switch") << text("kill_switch") << 0 << 0 << kill;
        // "blocked" is not "blocked_vpn". An unknown text leads to the kill switch, even with both
        // flags off, and not to the default for a missing key.
        QTest::newRow("unrecognised") << text("blocked") << 0 << 0 << kill;
        // An empty text is treated as unrecognised, not as absent, so it gives the kill switch
        // where the last row, without a key, gives russianAppsDirect.
        QTest::newRow("empty text") << text("") << -1 << -1 << kill;
        QTest::newRow("absent, only the older flag") << kAbsent << -1 << 1 << kill;
        QTest::newRow("absent, current flag") << kAbsent << 1 << 0 << kill;
        // The older flag is consulted only when the current one is missing. Here the current one
        // is false, so the older true has no effect.
        QTest::newRow("absent, current flag off wins")
            << kAbsent << 0 << 1 << int(RoutingMode::russianAppsDirect);
        QTest::newRow("absent, no flags") << kAbsent << -1 << -1 << int(RoutingMode::russianAppsDirect);
    }
    void routingModeFromStore() {
        QFETCH(OptText, stored);
        QFETCH(int, killSwitchEnabled);
        QFETCH(int, killSwitch);
        QFETCH(int, mode);
        put(SettingsService::kRoutingModeKey, stored);
        putFlag(SettingsService::kKillSwitchEnabledKey, killSwitchEnabled);
        putFlag(SettingsService::kKillSwitchLegacyKey, killSwitch);
        const auto got = SettingsService(*_store).getRoutingMode();
        QCOMPARE(got, mode < 0 ? std::nullopt : std::optional<RoutingMode>(RoutingMode(mode)));
    }

    void setRoutingModeWritesTextAndBothFlags_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("text");
        QTest::newRow("standard") << int(RoutingMode::standard) << "standard";
        QTest::newRow("blocked") << int(RoutingMode::blockedThroughVpn) << "blocked_vpn";
        QTest::newRow("domestic direct") << int(RoutingMode::russianAppsDirect) << "ru_direct";
        QTest::newRow("kill switch") << int(RoutingMode::killSwitch) << "kill_switch";
        QTest::newRow("no mode") << -1 << "none";
    }
    void setRoutingModeWritesTextAndBothFlags() {
        QFETCH(int, mode);
        // Hides the helper function text inside this test, which is why the expected value is
        // built with OptText.
        QFETCH(QString, text);
        // Starts the flag at the opposite of the expected value, so a setter that left it alone
        // would fail. For "standard" it begins as true and must end as false.
        putFlag(SettingsService::kKillSwitchEnabledKey, mode == int(RoutingMode::killSwitch) ? 0 : 1);
        SettingsService settings(*_store);
        const auto wanted = mode < 0 ? std::nullopt : std::optional<RoutingMode>(RoutingMode(mode));
        settings.setRoutingMode(wanted);
        QCOMPARE(storedText(SettingsService::kRoutingModeKey), OptText(text));
        // Both flags are true for the kill switch alone and are stored as false, not removed, for
        // the other modes and for no mode.
        const auto on = flag(mode == int(RoutingMode::killSwitch) ? 1 : 0);
        QCOMPARE(_store->getBool(QLatin1String(SettingsService::kKillSwitchEnabledKey)), on);
        QCOMPARE(_store->getBool(QLatin1String(SettingsService::kKillSwitchLegacyKey)), on);
        QCOMPARE(settings.getRoutingMode(), wanted);
    }

    void regionWithoutLocationIsRussia() {
        RegionService region(*_store);
        QVERIFY(!region.hasSelectedLocation());
        QVERIFY(!region.getSelectedLocationCode());
        QVERIFY(region.isRussiaRegion());
        // The region object was made before this change and still sees it, so it reads the store
        // on each question. An unknown code counts as a selected location but leaves the region as
        // Russia.
        put(RegionService::kSelectedLocationKey, text("xx"));
        QVERIFY(region.hasSelectedLocation());
        QVERIFY(region.isRussiaRegion());
    }

    void selectingLocationAppliesPolicyAndSeedsAppsOnce() {
        RegionService region(*_store);
        SettingsService settings(*_store);
        // A mode that neither selection below leads to, so the change can be put down to
        // selectLocation.
        settings.setRoutingMode(RoutingMode::standard);
        region.selectLocation(QStringLiteral("de"), false);
        QCOMPARE(region.getSelectedLocationCode(), text("de"));
        QVERIFY(!region.isRussiaRegion());
        QCOMPARE(settings.getRoutingMode(), std::optional<RoutingMode>(RoutingMode::killSwitch));
        QVERIFY(settings.getKillSwitchEnabled());

        // The text is dereferenced directly, so this relies on the selection above having stored
        // the apps.
        const Json seeded = json::parse(storedText(RegionService::kSplitAppsStateKey)->toUtf8());
        QCOMPARE(seeded.size(), defaultSplitApps().size());
        QCOMPARE(seeded.size(), std::size_t(95));
        // First and last key together check that the order of the list is kept: sorted by name,
        // "polyus_space" would come before "yandex_browser".
        QCOMPARE(json::toQString(seeded.begin().key()), QStringLiteral("yandex_browser"));
        QCOMPARE(json::toQString((--seeded.end()).key()), QStringLiteral("polyus_space"));
        // The compact text is compared, so the order of the two fields counts as well as their
        // values.
        for (const auto& entry : seeded)
            QCOMPARE(json::dump(entry), QByteArray("{\"enabled\":true,\"custom\":false}"));

        // Replaces the seeded list with a single changed app, as a user's own edit would look to
        // the next selection.
        put(RegionService::kSplitAppsStateKey, text("{\"vk\":{\"enabled\":false,\"custom\":true}}"));
        region.selectLocation(QStringLiteral("ru"), true);
        QVERIFY(region.isRussiaRegion());
        QCOMPARE(settings.getRoutingMode(), std::optional<RoutingMode>(RoutingMode::blockedThroughVpn));
        QVERIFY(!settings.getKillSwitchEnabled());
        // The second selection changes the policy but must not seed again: the text has to be the
        // very same, with neither the default apps added nor "vk" turned back on.
        QCOMPARE(storedText(RegionService::kSplitAppsStateKey),
                 text("{\"vk\":{\"enabled\":false,\"custom\":true}}"));
    }
};

QTEST_GUILESS_MAIN(SettingsServiceTest)
#include "test_settings_service.moc"
