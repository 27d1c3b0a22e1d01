#include "platform/host_view.h"
#include "platform/title_bar_theme.h"
#include "start_watchdog.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using tavrin::windowPlacement;

namespace {

constexpr auto kSocketName = "KelvorTavrinVpn.SingleInstance";

// A host with throw-away home, data and runtime folders of its own.
struct HostWorld {
    QTemporaryDir root;
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            const QString folder = root.path() + QLatin1Char('/') + QLatin1String(name);
            QDir().mkpath(folder);
            env.insert(QLatin1String(name), folder);
        }
        QFile::setPermissions(root.path() + QStringLiteral("/XDG_RUNTIME_DIR"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("TAVRIN_WINDOWS_EMULATOR_STATE"),
                   root.path() + QStringLiteral("/machine.json"));
        return env;
    }
    QString wakeSocket() const {
        return root.path() + QStringLiteral("/XDG_RUNTIME_DIR/") + QLatin1String(kSocketName);
    }
};

} // namespace

class HostProgramTest : public QObject {
    Q_OBJECT
private slots:
    void placementByDpi_data() {
        QTest::addColumn<double>("dpi");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QSize>("minimum");
        QTest::newRow("96 dpi") << 96.0 << 1.0 << QRect(10, 10, 826, 532) << QSize(700, 476);
        // Device pixels stand for units one to one: the window grows, the minimum stays.
        QTest::newRow("144 dpi, unscaled units")
            << 144.0 << 1.0 << QRect(15, 15, 1239, 798) << QSize(700, 476);
        // The toolkit scales units itself: the same device pixels in fewer units, the minimum too.
        QTest::newRow("144 dpi, scaled units") << 144.0 << 1.5 << QRect(10, 10, 826, 532) << QSize(467, 318);
        QTest::newRow("120 dpi truncates") << 120.0 << 1.0 << QRect(12, 12, 1032, 665) << QSize(700, 476);
    }
    void placementByDpi() {
        QFETCH(double, dpi);
        QFETCH(double, ratio);
        QFETCH(QRect, geometry);
        QFETCH(QSize, minimum);
        const auto placement = windowPlacement(dpi, ratio);
        QCOMPARE(placement.geometry, geometry);
        QCOMPARE(placement.minimumSize, minimum);
    }

    void titleBarFromThemeValue_data() {
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<std::optional<bool>>("dark");
        QTest::newRow("dark app mode")
            << std::optional<QString>(QStringLiteral("0x0")) << std::optional<bool>(true);
        QTest::newRow("light app mode")
            << std::optional<QString>(QStringLiteral("0x1")) << std::optional<bool>(false);
        QTest::newRow("decimal zero")
            << std::optional<QString>(QStringLiteral("0")) << std::optional<bool>(true);
        QTest::newRow("no value") << std::optional<QString>() << std::optional<bool>();
        QTest::newRow("no number") << std::optional<QString>(QStringLiteral("dark")) << std::optional<bool>();
    }
    void titleBarFromThemeValue() {
        QFETCH(std::optional<QString>, value);
        QFETCH(std::optional<bool>, dark);
        QCOMPARE(tavrin::darkTitleBarFor(value), dark);
    }

    // The second start surfaces the running window and leaves with 0; the first goes on.
    void secondStartActivatesFirst() {
        HostWorld world;
        QVERIFY(world.root.isValid());
        QProcess first;
        first.setProcessEnvironment(world.environment());
        first.start(QStringLiteral(TAVRIN_HOST_PROGRAM), {});
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo::exists(world.wakeSocket()) || first.state() == QProcess::NotRunning, 60000);
        QVERIFY2(first.state() == QProcess::Running, first.readAllStandardError().constData());

        QProcess second;
        second.setProcessEnvironment(world.environment());
        second.start(QStringLiteral(TAVRIN_HOST_PROGRAM), {});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);

        QByteArray log;
        QTRY_VERIFY_WITH_TIMEOUT((log += first.readAllStandardError()).contains("surfaced the window"),
                                 30000);
        QCOMPARE(first.state(), QProcess::Running);

        // Ended by the user's session, the host runs the exit preparation and closes its wake socket.
        first.terminate();
        QVERIFY(first.waitForFinished(30000));
        log += first.readAllStandardError();
        QVERIFY2(!QFileInfo::exists(world.wakeSocket()), log.right(3000).constData());
    }

    // The start's timing marks: main, the application object, the loaded QML and the first frame, in
    // that order, all counted from the host's main (the origin the host hands the library).
    void startMarksFromMain() {
        HostWorld world;
        QVERIFY(world.root.isValid());
        QProcess host;
        host.setProcessEnvironment(world.environment());
        host.start(QStringLiteral(TAVRIN_HOST_PROGRAM), {});
        QVERIFY(host.waitForStarted());
        QByteArray log;
        QTRY_VERIFY2_WITH_TIMEOUT((log += host.readAllStandardError()).contains("phase=first_frame"),
                                  log.right(3000).constData(), 60000);
        host.terminate();
        QVERIFY(host.waitForFinished(30000));

        static const QRegularExpression mark(
            QStringLiteral("^TAVRIN_START phase=(\\w+) ms=(\\d+\\.\\d) clock_ms=(\\d+\\.\\d)$"),
            QRegularExpression::MultilineOption);
        QStringList phases;
        double lastMs = -1;
        double origin = 0;
        for (auto it = mark.globalMatch(QString::fromUtf8(log)); it.hasNext();) {
            const auto found = it.next();
            phases << found.captured(1);
            const double ms = found.captured(2).toDouble();
            const double clock = found.captured(3).toDouble();
            QVERIFY2(ms >= lastMs, qPrintable(found.captured(0)));
            lastMs = ms;
            // Every mark counts from the host's main, in the library as in the host: each puts that start
            // at the same reading of the clock. Both figures are rounded to 0.1 ms, so two marks' origins
            // may differ by up to 0.2 ms, however long the start took.
            if (phases.size() == 1)
                origin = clock - ms;
            QVERIFY2(qAbs(clock - ms - origin) <= 0.2 + 1e-6, qPrintable(found.captured(0)));
        }
        QCOMPARE(phases, (QStringList{QStringLiteral("main"), QStringLiteral("app_object"),
                                      QStringLiteral("qml_loaded"), QStringLiteral("first_frame")}));
    }

    // A start that draws no first frame within its bound ends with 1 and says where it stood; one that
    // drew it (the bound lifted) runs on past the limit.
    void startWithoutFrameEndsAtItsBound_data() {
        QTest::addColumn<bool>("drawn");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no frame") << false << 1;
        QTest::newRow("first frame drawn") << true << 0;
    }
    void startWithoutFrameEndsAtItsBound() {
        QFETCH(bool, drawn);
        QFETCH(int, exitCode);
        int output[2];
        QVERIFY(pipe(output) == 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            dup2(output[1], STDERR_FILENO);
            tavrin::host::StartWatchdog watchdog(std::chrono::milliseconds(200));
            watchdog.phase("the test's phase");
            if (drawn)
                watchdog.disarm();
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            _exit(0);
        }
        close(output[1]);
        QByteArray said;
        char buffer[256];
        for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, got);
        close(output[0]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), exitCode);
        QCOMPARE(
            said.contains("no window 0.2 s after the start (at: the test's phase; the main thread waits in "),
            !drawn);
        // The report gives the main thread's frames: here, its sleep.
        QCOMPARE(said.contains("nanosleep"), !drawn);
    }

    // Without the application library beside it the host cannot run and says so.
    void missingLibraryExitsOne() {
        HostWorld world;
        QVERIFY(world.root.isValid());
        const QString lonely = world.root.path() + QStringLiteral("/tavrin_vpn");
        QVERIFY(QFile::copy(QStringLiteral(TAVRIN_HOST_PROGRAM), lonely));
        QProcess host;
        host.setProcessEnvironment(world.environment());
        host.start(lonely, {});
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 1);
        QVERIFY(host.readAllStandardError().contains("application library cannot be loaded"));
    }
};

QTEST_GUILESS_MAIN(HostProgramTest)
#include "test_host_program.moc"
