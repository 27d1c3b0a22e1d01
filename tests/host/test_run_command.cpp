// scripts/run as the README gives it, on this build: its world comes up inside the test internet, the
// window shows under Xvfb (its screenshot is the window), and Ctrl-C, or a kill of the command alone,
// ends it with nothing left behind: the client's exit preparation done, no process of its group, no
// core service, no namespace, no throw-away folder.

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <unistd.h>
#include <utility>

namespace {

// The live processes (no zombies) with their process group, by /proc.
QList<std::pair<qint64, qint64>> liveProcesses() {
    QList<std::pair<qint64, qint64>> processes;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // state ppid pgrp ...; a zombie has ended.
        if (fields.size() > 2 && fields.at(0) != "Z")
            processes.append({pid, fields.at(2).toLongLong()});
    }
    return processes;
}

// The processes of a process group (the run's terminal group).
QList<qint64> groupMembers(qint64 group) {
    QList<qint64> members;
    for (const auto& [pid, pgrp] : liveProcesses())
        if (pgrp == group)
            members << pid;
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
    for (const auto& process : liveProcesses())
        if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(process.first)) == program &&
            pidNamespace(process.first) == ns)
            found << process;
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
