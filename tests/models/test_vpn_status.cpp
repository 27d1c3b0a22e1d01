/*
 * Checks the VpnStatus value: its defaults, copying with changes, and the names of its states. The
 * copy test applies a VpnStatusChanges to a connected status and expects fields that were not set
 * to keep their old values. Clearing the latency needs a flag of its own, because an unset latency
 * already means "keep".
 */
#include "models/vpn_status.h"

#include <QTest>

using namespace tavrin;

class VpnStatusTest : public QObject {
    Q_OBJECT
private slots:
    void initialValue() {
        const VpnStatus s;
        QCOMPARE(s.state(), VpnState::disconnected);
        QCOMPARE(s.downloadKbps(), 0.0);
        QCOMPARE(s.uploadKbps(), 0.0);
        QVERIFY(!s.serverAddress() && !s.location() && !s.errorMessageKey() && !s.connectedSince() &&
                !s.latencyMs());
    }

    void copyWith_data() {
        QTest::addColumn<bool>("giveDown");
        QTest::addColumn<bool>("giveLatency");
        QTest::addColumn<bool>("clearLatency");
        QTest::addColumn<double>("down");
        QTest::addColumn<int>("latency"); // -1: none
        // The starting status has 10.5 and 42, so these numbers mean unchanged; 99.0 and 7 are the
        // new values given below.
        QTest::newRow("no changes") << false << false << false << 10.5 << 42;
        QTest::newRow("rates only keep the latency") << true << false << false << 99.0 << 42;
        QTest::newRow("new latency") << false << true << false << 10.5 << 7;
        // Both the value 7 and the clear flag are set here, and the result must be no latency.
        QTest::newRow("clearing wins over a given latency") << true << true << true << 99.0 << -1;
        QTest::newRow("clearing alone") << false << false << true << 10.5 << -1;
    }
    void copyWith() {
        QFETCH(bool, giveDown);
        QFETCH(bool, giveLatency);
        QFETCH(bool, clearLatency);
        QFETCH(double, down);
        QFETCH(int, latency);
        const QDateTime since(QDate(2026, 3, 1), QTime(10, 0), Qt::LocalTime);
        const VpnStatus before(VpnState::connected, QStringLiteral("203.0.113.5"), QStringLiteral("Helsinki"),
                               std::nullopt, since, 10.5, 3.25, 42);
        VpnStatusChanges changes;
        if (giveDown)
            changes.downloadKbps = 99.0;
        if (giveLatency)
            changes.latencyMs = 7;
        changes.clearLatency = clearLatency;
        const VpnStatus after = before.copyWith(changes);
        QCOMPARE(after.downloadKbps(), down);
        QCOMPARE(after.uploadKbps(), 3.25);
        // The column holds a plain int, so -1 is turned back into an empty optional before
        // comparing.
        QCOMPARE(after.latencyMs(), latency < 0 ? std::nullopt : std::optional<int>(latency));
        QCOMPARE(after.state(), VpnState::connected);
        QCOMPARE(after.serverAddress(), before.serverAddress());
        QCOMPARE(after.location(), before.location());
        QCOMPARE(after.connectedSince(), std::optional<QDateTime>(since));
        // Only the row without changes can expect equality as a whole.
        if (!giveDown && !giveLatency && !clearLatency)
            QCOMPARE(after, before);
    }

    void stateNamesInIndexOrder() {
        const QStringList names = {QStringLiteral("disconnected"), QStringLiteral("connecting"),
                                   QStringLiteral("connected"),    QStringLiteral("disconnecting"),
                                   QStringLiteral("recovering"),   QStringLiteral("error")};
        // The list position is cast to the enum, so disconnected must stay 0 and error 5;
        // inserting a state or changing the order breaks this.
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(vpnStateName(VpnState(i)), names[i]);
    }
};

QTEST_GUILESS_MAIN(VpnStatusTest)
#include "test_vpn_status.moc"
