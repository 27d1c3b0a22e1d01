// The elevation test and the stale-adapter removal against the Windows-command emulator.

#include "base/scope_exit.h"
#include "platform/administrators_folder.h"
#include "platform/stand_in/windows_command_emulator.h"
#include "platform/system_programs.h"
#include "runtime/runtime_commands.h"
#include "support/await_task.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

class RuntimeCommandsTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

private slots:
    void elevation() {
        WindowsCommandEmulator machine(_dir.filePath("elevation.json"));
        machine.resetToEmptyMachine();
        QVERIFY(!resultOf(isAdministrator(machine)));
        machine.setElevated(true);
        QVERIFY(resultOf(isAdministrator(machine)));
        // net.exe cannot run: the failure reaches the cascade's caller.
        machine.setUnavailable("net.exe", true);
        QVERIFY_THROWS_EXCEPTION(CommandError, resultOf(isAdministrator(machine)));
    }

    void staleAdapters() {
        WindowsCommandEmulator machine(_dir.filePath("adapters.json"));
        machine.resetToEmptyMachine();
        machine.setElevated(true);
        // Elevated, PowerShell runs only with the administrators' temporary folder.
        qputenv("TAVRIN_PROGRAM_DATA", _dir.filePath("programdata").toUtf8());
        QDir().mkpath(_dir.filePath("programdata"));
        setSystemProgramElevation(true, makeAdministratorsSubfolder(makeAdministratorsFolder(), "temp"));
        const ScopeExit plain([] { setSystemProgramElevation(false, {}); });
        machine.addNetDevice("ROOT\\NET\\0001", "sing-tun Tunnel");
        machine.addNetDevice("ROOT\\NET\\0002", "sing-tun Tunnel");
        machine.addNetDevice("PCI\\VEN_8086", "Ethernet");
        QStringList lines;
        resultOf(removeStaleTunAdapters(machine, [&](const QString& l) { lines << l; }));
        QCOMPARE(lines, QStringList{"stale_tun_cleanup exit=0"});
        const auto left = machine.netDevices();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().friendlyName, "Ethernet");

        machine.setUnavailable("powershell.exe", true);
        lines.clear();
        resultOf(removeStaleTunAdapters(machine, [&](const QString& l) { lines << l; }));
        QCOMPARE(lines, QStringList{"stale_tun_cleanup_error=CommandError"});
    }
};

QTEST_GUILESS_MAIN(RuntimeCommandsTest)
#include "test_runtime_commands.moc"
