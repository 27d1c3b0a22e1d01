// SIGTERM and SIGINT end a running application through its exit preparation, once, with code 0.

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// A file that does not exist yet reads as no lines, so a test may poll it before the hook has
// written. The newline that ends the last line adds no entry.
QStringList markerLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// The hook's lines around one preparation, ending in its proceeding line.
void verifyOnePreparation(const QStringList& lines, const QString& signalName) {
    // A second preparation would leave more than five lines. On a mismatch QCOMPARE returns from
    // this helper alone, which also keeps last() below away from an empty list; the callers go on,
    // so they call it last.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(
        lines.first(4),
        (QStringList{QStringLiteral("app_exit_requested"), QStringLiteral("app_exit_signal=") + signalName,
                     QStringLiteral("prepare_started"), QStringLiteral("prepare_done")}));
    // The duration differs from run to run, so the digits after ms= are matched by pattern and the
    // rest by exact text.
    static const QRegularExpression proceeding(QStringLiteral(
        "^app_exit_proceeding had_proxy=true proxy_restored=true had_core=true core_stopped=true ms=\\d+$"));
    QVERIFY2(proceeding.match(lines.last()).hasMatch(), qPrintable(lines.last()));
}

class Probe {
public:
    Probe(const QString& markerPath, int prepareMs) {
        // The probe's error output shows up in the test's own; its standard output stays readable
        // for waitReady().
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral(TAVRIN_EXIT_SIGNAL_PROBE), {markerPath, QString::number(prepareMs)});
    }
    // A failed check returns from the test early, with the probe perhaps still running, so it is
    // killed and waited for here.
    ~Probe() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished();
        }
    }
    bool waitReady() {
        // The 10 s apply to each wait for more output. The wait also fails when the probe ends
        // without a line.
        while (!_process.canReadLine())
            if (!_process.waitForReadyRead(10000))
                return false;
        return _process.readLine().trimmed() == "ready";
    }
    // Call it only while the probe runs: Qt reports process id 0 otherwise, and kill() with 0
    // addresses the caller's own process group.
    void send(int number) { ::kill(pid_t(_process.processId()), number); }
    bool running() const { return _process.state() == QProcess::Running; }
    QProcess& process() { return _process; }

private:
    QProcess _process;
};

} // namespace

class ExitSignalsTest : public QObject {
    Q_OBJECT

private slots:
    void signalPreparesAndQuits_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::newRow("SIGTERM") << SIGTERM << QStringLiteral("SIGTERM");
        QTest::newRow("SIGINT") << SIGINT << QStringLiteral("SIGINT");
    }

    void signalPreparesAndQuits() {
        QFETCH(int, signal);
        QFETCH(QString, name);

        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("marker"));
        Probe probe(marker, 50);
        QVERIFY(probe.waitReady());
        probe.send(signal);
        QVERIFY(probe.process().waitForFinished(15000));
        // A signal left to its default action would end the probe as CrashExit.
        QCOMPARE(probe.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.process().exitCode(), 0);
        verifyOnePreparation(markerLines(marker), name);
    }

    // Signals that arrive while the preparation runs neither start another nor cut it short.
    void furtherSignalsDuringThePreparationAreIgnored() {
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("marker"));
        // 1500 ms leave room for the two further signals and the 200 ms wait below while the
        // preparation still runs.
        Probe probe(marker, 1500);
        QVERIFY(probe.waitReady());
        probe.send(SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(markerLines(marker).contains(QStringLiteral("prepare_started")), 10000);
        probe.send(SIGTERM);
        probe.send(SIGINT);
        QTest::qWait(200);
        QVERIFY(probe.running());
        QVERIFY(probe.process().waitForFinished(15000));
        QCOMPARE(probe.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.process().exitCode(), 0);
        // The first signal's name stands in the marker; the later SIGTERM and SIGINT added no
        // lines.
        verifyOnePreparation(markerLines(marker), QStringLiteral("SIGTERM"));
    }
};

QTEST_GUILESS_MAIN(ExitSignalsTest)
#include "test_exit_signals.moc"
