/*
 * Checks how the last working transport is remembered per network and node, at three levels: the
 * naming of the network, the JSON text kept in a preference store, and the engine's in-memory
 * copy. The static functions of WorkingTransportMemory take the store and the clock as arguments,
 * so a test can plant raw text, move virtual time and read the result back without an engine.
 * RememberedTransports sits on top: refresh names the network, hands that name to the reachability
 * book and loads the network's entries, after which remember, forServer and forgetIfFailed work on
 * them. Tests of that copy therefore call refresh first, and compare it with the storage through
 * load.
 */
#include "engine/working_transport_memory.h"

#include "base/app_data.h"
#include "base/json.h"
#include "engine/node_reachability_book.h"
#include "services/diagnostic_log.h"
#include "support/await_task.h"
#include "support/virtual_time.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <stdexcept>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

using Transports = QHash<QString, QString>;

// A memory key is the network's name with a suffix; memoryNetworkKey gives "cellular" the same
// one. The bare "wifi" is a different key, and entries stored under one are not found under the
// other.
const QString kWifi = QStringLiteral("wifi#w-hy2first");
const QString kNodeA = QStringLiteral("198.51.100.1");
const QString kNodeB = QStringLiteral("198.51.100.2");
// Apart from the process-wide store, which the diagnostic log uses.
const QString kStoreFile = QStringLiteral("memory-store.json");
// 604,800,000 ms. Tests use it as the last age that still counts and add 1 to step past it.
constexpr qint64 kWeekMs = 7LL * 24 * 3600 * 1000;

VpnEndpoint endpoint(const QString& serverIp, const char* protocol, const char* link) {
    VpnEndpoint::Fields f;
    f.id = serverIp + QLatin1Char('/') + QLatin1String(protocol);
    f.serverIp = serverIp;
    f.protocol = QLatin1String(protocol);
    f.configLink = QLatin1String(link);
    f.enabled = true;
    return VpnEndpoint(std::move(f));
}

// Must stay below kNodeA: constants of one source file are initialised from top to bottom, and
// this one copies the address. Its transport is remembered under the name "hy2", not under the
// protocol name "hysteria2".
const VpnEndpoint kHy2OnA = endpoint(kNodeA, "hysteria2", "hysteria2://p@198.51.100.1:443");
// Same node, other transport: this one is remembered as "vless_reality", so a test can tell a
// failure of the node's remembered transport from a failure of another one.
const VpnEndpoint kRealityOnA =
    endpoint(kNodeA, "vless", "vless://u@198.51.100.1:443?security=reality&type=tcp");

// Gives the expected name the optional type that forServer's result is compared in, since QCOMPARE
// wants both sides alike.
std::optional<QString> remembered(const char* key) {
    return QString::fromLatin1(key);
}

QStringList interfaces(std::initializer_list<const char*> names) {
    QStringList out;
    for (const char* name : names)
        out << QLatin1String(name);
    return out;
}

// "name kind state, ..." with kind wireless, mobile or other and state up or down.
QList<NetworkInterfaceInfo> listing(const QString& spec) {
    // Splitting at commas leaves a space before the later entries; the inner split skips empty
    // parts, so " wlan0 other up" still gives three words. value() returns an empty string for a
    // missing word, so a bare "eth0" becomes an interface of kind other that is down. A misspelt
    // kind also ends up as other, without an error.
    QList<NetworkInterfaceInfo> out;
    for (const QString& entry : spec.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = entry.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const NetworkInterfaceKind kind = parts.value(1) == u"wireless" ? NetworkInterfaceKind::wireless
                                          : parts.value(1) == u"mobile"
                                              ? NetworkInterfaceKind::mobileBroadband
                                              : NetworkInterfaceKind::other;
        out.append({parts.value(0), kind, parts.value(2) == u"up"});
    }
    return out;
}

} // namespace

// QTest runs init before and cleanup after each test function and each data row, so a row starts
// with a folder, clock and store of its own and rows do not depend on their order.
class WorkingTransportMemoryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<VirtualTime> _time;
    std::unique_ptr<PreferenceStore> _store;

    qint64 nowMs() const { return _time->now().toMSecsSinceEpoch(); }
    // Empty when nothing was ever written, which tests tell apart from a written but empty object,
    // "{}".
    std::optional<QString> stored() const {
        return _store->getString(QLatin1String(WorkingTransportMemory::kStorageKey));
    }
    Json storedJson() const { return json::parse(stored().value_or(QString()).toUtf8()); }
    // Goes round record, so that a test can plant text, ages and member types that record would
    // not produce.
    void store(const QByteArray& text) {
        _store->setString(QLatin1String(WorkingTransportMemory::kStorageKey), QString::fromUtf8(text));
    }
    // Reads the storage itself. Next to RememberedTransports this shows what was persisted, while
    // forServer and transports show the copy in memory.
    Transports load(const QString& key = kWifi) {
        return WorkingTransportMemory::loadForNetwork(key, *_store, *_time);
    }
    void record(const QString& node, const QString& transport, const QString& key = kWifi) {
        WorkingTransportMemory::record(key, node, transport, *_store, *_time);
    }
    // One stored entry under wifi for kNodeA, the rest of its value as JSON text.
    QByteArray entryWith(const QByteArray& value) {
        return "{\"" + kWifi.toUtf8() + "|" + kNodeA.toUtf8() + "\":" + value + "}";
    }
    // The messages of the log's transport lines, in the order written. The cut is at the first "]
    // " of a line, so "[transport] forgot network=..." gives "forgot network=...".
    QStringList recordedLines() {
        QStringList out;
        for (const QString& line :
             resultOf(DiagnosticLog::read()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.contains(QLatin1String("[transport]")))
                out << line.section(QStringLiteral("] "), 1);
        }
        return out;
    }

private slots:
    // The log and the application data folder are process-wide, so they are moved to this row's
    // clock and folder before the log's init runs. The folder comes first of all, as the store's
    // path is built from it.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        _time = std::make_unique<VirtualTime>();
        _store = std::make_unique<PreferenceStore>(_dir->filePath(kStoreFile));
        DiagnosticLog::resetForTests(*_time);
        setAppDataDirectory(_dir->path());
        PreferenceStore::useDirectory(_dir->path());
        resultOf(DiagnosticLog::init());
        DiagnosticLog::setEnabled(true);
    }
    // The flush is waited for while the data folder still points at this row's directory;
    // resetting either one first could lose or misplace lines still pending.
    void cleanup() {
        resultOf(DiagnosticLog::flush());
        DiagnosticLog::resetForTests(*_time);
        setAppDataDirectory(QString());
    }

    // Names alone decide here. A wireless name wins over a mobile one wherever it stands in the
    // list, and when no name matches, even with an empty list, the answer is "other" and not an
    // empty key.
    void networkKey_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("key");
        QTest::newRow("wireless first") << interfaces({"wlan0", "wwan0"}) << "wifi";
        QTest::newRow("wireless after mobile") << interfaces({"wwan0", "wlan0"}) << "wifi";
        QTest::newRow("any letter case") << interfaces({"lo", "WiFi-2"}) << "wifi";
        QTest::newRow("mobile only") << interfaces({"lo", "wwan0"}) << "cellular";
        QTest::newRow("other mobile names") << interfaces({"rmnet_data0", "ccmni1", "pdp_ip0"}) << "cellular";
        QTest::newRow("wired") << interfaces({"lo", "eth0"}) << "other";
        QTest::newRow("a word inside a name does not count") << interfaces({"ethwlan"}) << "other";
        QTest::newRow("no interfaces") << QStringList() << "other";
    }
    void networkKey() {
        QFETCH(QStringList, names);
        QFETCH(QString, key);
        // The return type of the lambda chooses the overload: a list of strings takes the path
        // that has only names to go by.
        QCOMPARE(WorkingTransportMemory::currentNetworkKey([&] { return names; }), key);
    }

    // Windows names its interfaces "wireless_32768", "ethernet_32769" and the like: the kind tells the
    // network apart, the name rules stay for interfaces whose kind says nothing.
    void networkKeyByKind_data() {
        // Only interfaces that are up take part, both by kind and by name: a wlan0 that is down
        // leaves "other", just as a wireless adapter that is down does.
        QTest::addColumn<QString>("interfaces");
        QTest::addColumn<QString>("key");
        QTest::newRow("wi-fi by its kind") << "ethernet_32769 other up, wireless_32768 wireless up"
                                           << "wifi";
        QTest::newRow("mobile broadband by its kind") << "ethernet_32769 other up, mobile_32768 mobile up"
                                                      << "cellular";
        QTest::newRow("wi-fi wins over mobile broadband")
            << "mobile_32768 mobile up, wireless_32768 wireless up"
            << "wifi";
        QTest::newRow("wi-fi adapter switched off") << "wireless_32768 wireless down, ethernet_32769 other up"
                                                    << "other";
        QTest::newRow("mobile adapter not connected") << "mobile_32768 mobile down, ethernet_32769 other up"
                                                      << "other";
        QTest::newRow("names when the kind says nothing") << "eth0 other up, wlan0 other up"
                                                          << "wifi";
        QTest::newRow("mobile name when the kind says nothing") << "rmnet_data0 other up"
                                                                << "cellular";
        QTest::newRow("a name of an interface that is down") << "wlan0 other down, eth0 other up"
                                                             << "other";
        QTest::newRow("nothing up") << "wireless_32768 wireless down"
                                    << "other";
    }
    // Checks the same listing twice: through the static function, and through refresh, which must
    // give the book the plain network name without the memory's suffix.
    void networkKeyByKind() {
        QFETCH(QString, interfaces);
        QFETCH(QString, key);
        const QList<NetworkInterfaceInfo> listed = listing(interfaces);
        QCOMPARE(WorkingTransportMemory::currentNetworkKey([&] { return listed; }), key);
        NodeReachabilityBook book(*_time);
        RememberedTransports memory(*_store, *_time, [&] { return listed; });
        memory.refresh(book);
        QCOMPARE(book.networkKey(), key);
    }

    // A listing that throws gives an empty key, not "other": an unknown network must not share
    // entries with a wired one. memoryNetworkKey passes the empty key on without a suffix, so that
    // load and record can recognise it and do nothing.
    void networkKeyOfAFailingListing() {
        QCOMPARE(WorkingTransportMemory::currentNetworkKey(
                     []() -> QStringList { throw std::runtime_error("no interface listing"); }),
                 QString());
        // The return type is spelled out because a lambda that only throws would be deduced to
        // return void and could not select an overload.
        QCOMPARE(WorkingTransportMemory::currentNetworkKey([]() -> QList<NetworkInterfaceInfo> {
                     throw std::runtime_error("no interface listing");
                 }),
                 QString());
        QCOMPARE(WorkingTransportMemory::memoryNetworkKey(QStringLiteral("cellular")),
                 QStringLiteral("cellular#w-hy2first"));
        QCOMPARE(WorkingTransportMemory::memoryNetworkKey(QString()), QString());
    }

    void roundTripAcrossRestart() {
        record(kNodeA, QStringLiteral("hy2"));
        // Separates the first record from the later ones, so that the expected time also proves
        // that replacing an entry renews its time: it moves on by 5000 ms with the new transport.
        _time->advance(5s);
        record(kNodeB, QStringLiteral("vless_reality"));
        record(kNodeA, QStringLiteral("tuic"), QStringLiteral("cellular#w-hy2first"));
        record(kNodeA, QStringLiteral("trojan_ws")); // replaces the first
        const qint64 at = nowMs();
        // The whole text is compared, order included. The replaced entry keeps its first place,
        // and the cellular one stays last, where sorted members would have put it first.
        QCOMPARE(stored(),
                 QString::fromUtf8("{\"wifi#w-hy2first|198.51.100.1\":{\"transport\":\"trojan_ws\",\"at\":" +
                                   QByteArray::number(at) +
                                   "},\"wifi#w-hy2first|198.51.100.2\":{\"transport\":\"vless_reality\","
                                   "\"at\":" +
                                   QByteArray::number(at) +
                                   "},\"cellular#w-hy2first|198.51.100.1\":{\"transport\":\"tuic\",\"at\":" +
                                   QByteArray::number(at) + "}}"));

        // A second store on the same file plays the restart. make_unique builds it before the
        // assignment destroys the old one.
        _store = std::make_unique<PreferenceStore>(_dir->filePath(kStoreFile));
        QCOMPARE(load(), (Transports{{kNodeA, "trojan_ws"}, {kNodeB, "vless_reality"}}));
        QCOMPARE(load(QStringLiteral("cellular#w-hy2first")), (Transports{{kNodeA, "tuic"}}));
        // Keys are matched whole: "wifi" is a prefix of the stored "wifi#w-hy2first" and must
        // still find nothing.
        QCOMPARE(load(QStringLiteral("wifi")), Transports());
        QCOMPARE(load(QString()), Transports());
    }

    // An empty node, transport or network key makes the call do nothing at all; not even an empty
    // object is written.
    void emptyPartsRecordNothing() {
        record(QString(), QStringLiteral("hy2"));
        record(kNodeA, QString());
        record(kNodeA, QStringLiteral("hy2"), QString());
        WorkingTransportMemory::forget(kWifi, QString(), *_store, *_time);
        QVERIFY(!stored());
    }

    // An entry counts for seven days, both ends included, and never from the future; an entry that
    // does not count is dropped at the next write.
    void entryLifetime_data() {
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<bool>("counts");
        QTest::newRow("just written") << qint64(0) << true;
        QTest::newRow("exactly seven days") << kWeekMs << true;
        QTest::newRow("a millisecond older") << kWeekMs + 1 << false;
        QTest::newRow("a millisecond in the future") << qint64(-1) << false;
    }
    // The stored time is now minus the age, so an age of -1 lies one millisecond ahead of the
    // clock. The second half records another node, because it is that write, not the load before
    // it, that removes an entry past its time.
    void entryLifetime() {
        QFETCH(qint64, ageMs);
        QFETCH(bool, counts);
        store(entryWith("{\"transport\":\"hy2\",\"at\":" + QByteArray::number(nowMs() - ageMs) + "}"));
        QCOMPARE(load(), counts ? (Transports{{kNodeA, "hy2"}}) : Transports());
        const QString before = *stored();
        (void)load();
        QCOMPARE(*stored(), before); // reading writes nothing

        record(kNodeB, QStringLiteral("tuic"));
        const Json after = storedJson();
        QCOMPARE(after.contains(json::toStd(WorkingTransportMemory::entryKey(kWifi, kNodeA))), counts);
        QVERIFY(after.contains(json::toStd(WorkingTransportMemory::entryKey(kWifi, kNodeB))));
    }

    // Unreadable storage reads as empty and is replaced by the next record; bad members go with it.
    void damagedStorage_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("a JSON array") << QByteArray("[]");
        QTest::newRow("not JSON") << QByteArray("x");
        QTest::newRow("empty text") << QByteArray("");
        QTest::newRow("truncated") << QByteArray("{\"wifi#w-hy2first|198.51.100.1\":{\"transport\":\"hy");
        QTest::newRow("member not an object") << entryWith("5");
        QTest::newRow("empty transport") << entryWith("{\"transport\":\"\",\"at\":1767268800000}");
        QTest::newRow("transport not a string") << entryWith("{\"transport\":7,\"at\":1767268800000}");
        QTest::newRow("time as text") << entryWith("{\"transport\":\"hy2\",\"at\":\"1767268800000\"}");
        QTest::newRow("time as a fraction") << entryWith("{\"transport\":\"hy2\",\"at\":1767268800000.5}");
        QTest::newRow("time missing") << entryWith("{\"transport\":\"hy2\"}");
        // This is 2 to the power of 64 minus 1, which no signed 64-bit time can hold; it must be
        // refused and not wrap round to -1.
        QTest::newRow("time beyond 64 bits")
            << entryWith("{\"transport\":\"hy2\",\"at\":18446744073709551615}");
        // This one does fit 64 bits, but now minus it does not: a plain subtraction would
        // overflow, and a wrapped negative age could slip under the seven-day limit.
        QTest::newRow("earliest 64-bit time")
            << entryWith("{\"transport\":\"hy2\",\"at\":-9223372036854775808}");
    }
    void damagedStorage() {
        QFETCH(QByteArray, text);
        store(text);
        QCOMPARE(load(), Transports());
        record(kNodeB, QStringLiteral("hy2"));
        // Comparing the full text shows that nothing of the damaged content was carried over next
        // to the new entry.
        QCOMPARE(*stored(),
                 QStringLiteral("{\"wifi#w-hy2first|198.51.100.2\":{\"transport\":\"hy2\",\"at\":%1}}")
                     .arg(nowMs()));
        QCOMPARE(load(), (Transports{{kNodeB, "hy2"}}));
    }

    // The storage key holds a number instead of text. It reads as no entries, and the next record
    // replaces it with text.
    void storedUnderAnotherType() {
        _store->setInt(QLatin1String(WorkingTransportMemory::kStorageKey), 42);
        QCOMPARE(load(), Transports());
        record(kNodeA, QStringLiteral("hy2"));
        QCOMPARE(load(), (Transports{{kNodeA, "hy2"}}));
    }

    // Entries of another network key are invisible to a load for wifi, yet a write for wifi must
    // carry them along. Only age removes them: after the jump the two planted entries and the one
    // recorded for kNodeA are all 604,800,001 ms old, so the last record leaves just its own.
    void membersOfOtherKeysStayUntilTheyExpire() {
        const QByteArray at = QByteArray::number(nowMs());
        store("{\"wifi|198.51.100.1\":{\"transport\":\"vless_ws\",\"at\":" + at +
              "},\"cellular#w-hy2first|198.51.100.1\":{\"transport\":\"tuic\",\"at\":" + at + "}}");
        QCOMPARE(load(), Transports());
        record(kNodeA, QStringLiteral("hy2"));
        QCOMPARE(load(QStringLiteral("wifi")), (Transports{{kNodeA, "vless_ws"}}));
        QCOMPARE(load(QStringLiteral("cellular#w-hy2first")), (Transports{{kNodeA, "tuic"}}));
        _time->advance(Millis(kWeekMs + 1));
        record(kNodeB, QStringLiteral("hy2"));
        QCOMPARE(storedJson().size(), std::size_t(1));
    }

    void forgetWritesOnlyWhatItRemoves() {
        // An expired member shows whether a write happened: every write drops it.
        store("{\"wifi#w-hy2first|198.51.100.1\":{\"transport\":\"hy2\",\"at\":" +
              QByteArray::number(nowMs()) + "},\"old|198.51.100.9\":{\"transport\":\"hy2\",\"at\":0}}");
        const QString before = *stored();
        // Nothing is stored for kNodeB, so there is nothing to remove and no write: the expired
        // member is still there. Forgetting kNodeA does write, which takes both members away and
        // leaves "{}", not a missing value.
        WorkingTransportMemory::forget(kWifi, kNodeB, *_store, *_time);
        QCOMPARE(*stored(), before);
        WorkingTransportMemory::forget(kWifi, kNodeA, *_store, *_time);
        QCOMPARE(*stored(), QStringLiteral("{}"));
    }

    void aStoreThatCannotWriteIsAbsorbed() {
        // A plain file stands where the store's folder should be, so no file can be created below
        // it. Unlike folder permissions, this also holds when the tests run as root.
        QFile blocker(_dir->filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        PreferenceStore broken(_dir->filePath(QStringLiteral("not-a-folder/") + PreferenceStore::kFileName));
        WorkingTransportMemory::record(kWifi, kNodeA, QStringLiteral("hy2"), broken, *_time);
        WorkingTransportMemory::forget(kWifi, kNodeA, broken, *_time);
        QCOMPARE(WorkingTransportMemory::loadForNetwork(kWifi, broken, *_time), Transports());

        // The engine's copy still holds what was confirmed in this run.
        NodeReachabilityBook book(*_time);
        RememberedTransports memory(broken, *_time, [] { return interfaces({"wlan0"}); });
        memory.refresh(book);
        memory.remember(kHy2OnA);
        QCOMPARE(memory.forServer(kNodeA, QStringLiteral("auto")), remembered("hy2"));
    }

    // Each step is checked on both sides: forServer for the copy in memory, load for the storage.
    // The entry of kNodeB, recorded before the refresh, must survive whatever happens to kNodeA.
    void engineCopyFollowsConfirmationsAndFailures() {
        record(kNodeB, QStringLiteral("vless_reality"));
        NodeReachabilityBook book(*_time);
        RememberedTransports memory(*_store, *_time, [] { return interfaces({"eth0", "wlan0"}); });
        memory.refresh(book);
        QCOMPARE(book.networkKey(), QStringLiteral("wifi"));
        QCOMPARE(memory.memoryNetworkKey(), kWifi);
        QCOMPARE(memory.transports(), (Transports{{kNodeB, "vless_reality"}}));

        memory.remember(kHy2OnA);
        QCOMPARE(load(), (Transports{{kNodeA, "hy2"}, {kNodeB, "vless_reality"}}));
        QCOMPARE(memory.forServer(kNodeA, QStringLiteral("auto")), remembered("hy2"));
        // Recorded whatever the user chose, used only when the engine chooses.
        QVERIFY(!memory.forServer(kNodeA, QStringLiteral("hy2")));
        QVERIFY(!memory.forServer(QStringLiteral("203.0.113.1"), QStringLiteral("auto")));

        // Another transport failing on the node leaves the remembered one.
        memory.forgetIfFailed(kRealityOnA);
        QCOMPARE(memory.forServer(kNodeA, QStringLiteral("auto")), remembered("hy2"));
        memory.forgetIfFailed(kHy2OnA);
        QVERIFY(!memory.forServer(kNodeA, QStringLiteral("auto")));
        QCOMPARE(load(), (Transports{{kNodeB, "vless_reality"}}));

        // Exactly two lines: neither the direct record for kNodeB nor the failure of the transport
        // that was not remembered leaves one.
        QCOMPARE(recordedLines(),
                 QStringList(
                     {QStringLiteral("remembered network=wifi#w-hy2first server=198.51.100.1 transport=hy2"),
                      QStringLiteral("forgot network=wifi#w-hy2first server=198.51.100.1 transport=hy2")}));
    }

    void engineCopyFollowsTheNetwork() {
        record(kNodeA, QStringLiteral("hy2"));
        // The lambda below captures these two by reference, so changing them alters what the next
        // refresh sees; until that call the memory stays on the old network.
        QStringList names = interfaces({"wlan0"});
        bool listingFails = false;
        NodeReachabilityBook book(*_time);
        RememberedTransports memory(*_store, *_time, [&] {
            if (listingFails)
                throw std::runtime_error("listing failed");
            return names;
        });
        memory.refresh(book);
        book.markManualFresh(kNodeA);
        QCOMPARE(memory.forServer(kNodeA, QStringLiteral("auto")), remembered("hy2"));

        names = interfaces({"wwan0"});
        memory.refresh(book);
        QCOMPARE(book.networkKey(), QStringLiteral("cellular"));
        // Changing network clears the manual mark in the book, and the wifi entry of the same node
        // is not offered on cellular.
        QVERIFY(!book.isManualFresh(kNodeA));
        QVERIFY(!memory.forServer(kNodeA, QStringLiteral("auto")));
        memory.remember(kRealityOnA);

        // Without a network the memory and the book are off until the next refresh.
        listingFails = true;
        memory.refresh(book);
        QCOMPARE(book.networkKey(), QString());
        QCOMPARE(memory.memoryNetworkKey(), QString());
        QVERIFY(memory.transports().isEmpty());
        // With an empty key neither a confirmation nor a failure may touch the storage. The
        // failure names the very transport stored under cellular, which the last step needs to
        // find again.
        const QString before = *stored();
        memory.remember(kHy2OnA);
        memory.forgetIfFailed(kRealityOnA);
        QCOMPARE(*stored(), before);
        QVERIFY(!memory.forServer(kNodeA, QStringLiteral("auto")));

        listingFails = false;
        // The names still say wwan0, so the refresh returns to cellular and reloads what was
        // remembered there before the listing failed.
        memory.refresh(book);
        QCOMPARE(memory.forServer(kNodeA, QStringLiteral("auto")), remembered("vless_reality"));
    }
};

// Runs the tests under a core application without a window system, which is enough as nothing here
// draws.
QTEST_GUILESS_MAIN(WorkingTransportMemoryTest)
#include "test_working_transport_memory.moc"
