// scripts/run as the README gives it, on this build: its world comes up inside the test internet, the
// window shows under Xvfb (its screenshot is the window), and Ctrl-C, or a kill of the command alone,
// ends it with nothing left behind: the client's exit preparation done, no process of its group, no
// core service, no namespace, no throw-away folder.

#include "support/process_state.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <unistd.h>
#include <utility>

using tavrin::testing::LiveProcess;
using tavrin::testing::liveProcesses;

namespace {

// The processes of a process group (the run's terminal group).
QList<qint64> groupMembers(qint64 group) {
    QList<qint64> members;
    for (const LiveProcess& process : liveProcesses())
        if (process.group == group)
            members << process.pid;
    return members;
}

// The process namespace of a process, as /proc names it ("pid:[inode]"; empty once it has ended).
QString pidNamespace(qint64 pid) {
    char target[64] = {};
    const QByteArray link = QStringLiteral("/proc/%1/ns/pid").arg(pid).toLocal8Bit();
    const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
    return length > 0 ? QString::fromLatin1(target, int(length)) : QString();
}

// The process namespace of the run's world: that of a member of its group inside the test internet.
// Other tests may run the same programs at the same time, each in a world of its own.
QString worldNamespace(const QList<qint64>& members) {
    const QString own = pidNamespace(::getpid());
    for (qint64 member : members)
        if (const QString ns = pidNamespace(member); !ns.isEmpty() && ns != own)
            return ns;
    return {};
}

// The live processes of one process namespace running program, with their process group.
QList<std::pair<qint64, qint64>> processesOf(const QString& program, const QString& ns) {
    QList<std::pair<qint64, qint64>> found;
    for (const LiveProcess& process : liveProcesses())
        if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(process.pid)) == program &&
            pidNamespace(process.pid) == ns)
            found.append({process.pid, process.group});
    return found;
}

} // namespace

class RunCommandTest : public QObject {
    Q_OBJECT
    qint64 _group = 0;

private slots:
    // A run that failed its checks takes nothing of it into the next case: its namespace goes with
    // the group, and every process of the world with it.
    void cleanup() {
        if (_group > 0 && !groupMembers(_group).isEmpty())
            ::kill(-pid_t(_group), SIGKILL);
        _group = 0;
    }
    void comesUpAndEndsLeavingNothing_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("wholeGroup");
        QTest::newRow("Ctrl-C") << SIGINT << true;
        // Only the command hears it; the stage inside the test internet must be told.
        QTest::newRow("kill of the command") << SIGTERM << false;
    }
    void comesUpAndEndsLeavingNothing() {
        QFETCH(int, signal);
        QFETCH(bool, wholeGroup);
        if (::geteuid() != 0)
            QSKIP("scripts/run needs root for the test internet");
        const QString shots = QStringLiteral(TAVRIN_BUILD_DIR "/screenshots/run/window.png");
        QFile::remove(shots);

        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("TAVRIN_RUN_BUILD_DIR"), QStringLiteral(TAVRIN_BUILD_DIR));
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        // A group of its own, as a terminal gives a command: Ctrl-C reaches the whole group.
        run.setChildProcessModifier([] { ::setpgid(0, 0); });
        run.start(QStringLiteral(TAVRIN_SOURCE_DIR "/scripts/run"), {QStringLiteral("--no-build")});
        QVERIFY(run.waitForStarted());
        const qint64 group = _group = run.processId();

        QByteArray output;
        QTRY_VERIFY2_WITH_TIMEOUT((output += run.readAll()).contains("screenshot: ") ||
                                      run.state() == QProcess::NotRunning,
                                  output.right(3000).constData(), 180000);
        QVERIFY2(run.state() == QProcess::Running, output.right(3000).constData());
        QVERIFY(output.contains("run: world up:"));
        const QString scratch = QRegularExpression(QStringLiteral("throw-away folders in (\\S+)"))
                                    .match(QString::fromLocal8Bit(output))
                                    .captured(1);
        QVERIFY(!scratch.isEmpty() && QFileInfo(scratch).isDir());
        // Once the window is up, the screenshot is the window, found by its title, at its initial size.
        QTRY_VERIFY2_WITH_TIMEOUT(QImage(shots).size() == QSize(826, 532), output.right(3000).constData(),
                                  120000);
        const QList<qint64> members = groupMembers(group);
        QVERIFY(members.size() > 3);
        const QString serviceProgram = QStringLiteral(TAVRIN_BUILD_DIR "/run/tavrin_vpn_service");
        const QString world = worldNamespace(members);
        QVERIFY(!world.isEmpty());
        const auto services = processesOf(serviceProgram, world);

        ::kill(wholeGroup ? -pid_t(group) : pid_t(group), signal);
        QVERIFY2(run.waitForFinished(60000), output.right(3000).constData());
        output += run.readAll();
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QVERIFY2(run.exitCode() == 0, output.right(3000).constData());
        QVERIFY(output.contains("run: the client ended (0)"));
        QVERIFY(output.contains("app exit requested"));
        QVERIFY(!output.contains("still points at the client"));
        QVERIFY(!QFileInfo::exists(scratch));
        QTRY_VERIFY_WITH_TIMEOUT(groupMembers(group).isEmpty(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(processesOf(serviceProgram, world).isEmpty(), 5000);
        // The core service takes SIGINT as its stop, yet the client's exit preparation still sends it
        // STOP: a Ctrl-C must not have reached it.
        QCOMPARE(services.size(), 1);
        QVERIFY(services.first().second != group);
    }
};

QTEST_GUILESS_MAIN(RunCommandTest)
#include "test_run_command.moc"
