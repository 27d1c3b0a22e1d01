/*
 * Holds an emulated Windows machine to the answers that reg.exe, net.exe and PowerShell are
 * expected to give: exit codes, texts, bytes and changes of state. Before each test init() puts a
 * fresh emulator over a state file in one shared temporary folder. The reg() and powerShell()
 * helpers turn a command line or a script into a run() call and wait for its result, which the
 * tests compare with the emulator's registry, device list and history. Delays and time limits run
 * on a virtual clock, so they cost no real waiting. The programs started for real are a shell
 * script and printf, so the tests need a POSIX system.
 */
#include "platform/administrators_folder.h"
#include "platform/powershell_scripts.h"
#include "platform/stand_in/windows_command_emulator.h"
#include "platform/system_programs.h"
#include "support/await_task.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kNotFound =
    QStringLiteral("ERROR: The system was unable to find the specified registry key or value.\r\n");
const QString kCompleted = QStringLiteral("The operation completed successfully.\r\n");
const QString kTestKey = QStringLiteral("HKCU\\Software\\TavrinTest");

// Turns query K /v "a b" into the four arguments query, K, /v and a b. A quote counts only at the
// start of an argument; further in, it is an ordinary character.
QStringList words(const QString& line) {
    // Splits at blanks; a "quoted part" stays one argument (the quotes are dropped).
    QStringList out;
    static const QRegularExpression token(QStringLiteral("\"([^\"]*)\"|(\\S+)"));
    for (auto it = token.globalMatch(line); it.hasNext();) {
        const auto m = it.next();
        // The start of group 1 is -1 when the unquoted alternative matched. Testing the start
        // rather than the text keeps "" as an empty argument, which the "empty string" row depends
        // on.
        out << (m.capturedStart(1) >= 0 ? m.captured(1) : m.captured(2));
    }
    return out;
}

// A program in dir that leaves its arguments in the file "ran" beside itself and ends with exitCode; its
// path.
QString markerProgram(const QTemporaryDir& dir, int exitCode = 0,
                      const QString& name = QStringLiteral("tavrin_vpn_service")) {
    const QString program = dir.filePath(name);
    QFile script(program);
    // An empty path tells the caller that the script could not be written.
    if (!script.open(QIODevice::WriteOnly))
        return QString();
    // "$@" and the folder taken from $0 are quoted for the shell, so a folder with quotes or
    // blanks in its name still receives the file. A start with --install leaves the line --install
    // in it.
    script.write("#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/ran\"\nexit " + QByteArray::number(exitCode) +
                 "\n");
    // The script must be closed before it is started: closing writes out the buffered text, and
    // Linux refuses to execute a file that is still open for writing.
    script.close();
    // A newly created file has no execute permission, and without it the start would fail.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return program;
}

} // namespace

class WindowsCommandEmulatorTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Replaced by init() before each test. It is declared after _dir and so destroyed first, while
    // the folder with its state file still exists.
    std::unique_ptr<WindowsCommandEmulator> _emulator;

    // Runs one reg.exe command line under the system's environment, which the emulator insists on
    // for system programs, and waits for the result. A nonzero exit code comes back as a result
    // for the test to compare.
    CommandResult reg(const QString& line) {
        return resultOf(_emulator->run(systemProgram("reg.exe"), words(line), kDefaultCommandTimeLimit,
                                       systemProgramEnvironment()));
    }
    // The script goes through powershell::arguments(), the same helper the other PowerShell calls
    // here use, so the emulator sees it in one form.
    CommandResult powerShell(const QString& script) {
        return resultOf(_emulator->run(powershell::program(), powershell::arguments(script),
                                       kDefaultCommandTimeLimit, systemProgramEnvironment()));
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so rows do not
    // see one another's registry. The old state file goes first, because a new emulator on the
    // same path takes over what it holds. A machine without a state file starts with preset
    // values, hence the reset to an empty one.
    void init() {
        QFile::remove(_dir.filePath(QStringLiteral("state.json")));
        _emulator = std::make_unique<WindowsCommandEmulator>(_dir.filePath(QStringLiteral("state.json")));
        _emulator->resetToEmptyMachine();
    }

    void machineGuidQueryHasRegExeForm() {
        // This writes to the machine root although the emulator is not elevated; reg add would be
        // refused there, as the "machine key needs elevation" row shows.
        _emulator->setRegistryValue(QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                                    QStringLiteral("MachineGuid"), QStringLiteral("REG_SZ"),
                                    QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4E3632"));
        auto result = resultOf(_emulator->run(systemProgram("reg.exe"),
                                              {QStringLiteral("query"),
                                               QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                                               QStringLiteral("/v"), QStringLiteral("MachineGuid")},
                                              kDefaultCommandTimeLimit, systemProgramEnvironment()));
        QCOMPARE(result.exitCode, 0);
        // The answer opens with an empty line, spells HKLM out as HKEY_LOCAL_MACHINE, sets four
        // blanks before and between name, type and data, and closes with an empty line.
        QCOMPARE(result.standardOutput,
                 QByteArray("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                            "    MachineGuid    REG_SZ    4C4C4544-0042-3510-8052-B4C04F4E3632\r\n\r\n"));
        QVERIFY(result.standardError.isEmpty());
    }

    void regCommands_data() {
        // The setup lines run first and must succeed; command is the call whose exit code and two
        // streams are compared.
        QTest::addColumn<QStringList>("setup");
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const QString add = QStringLiteral("add ") + kTestKey;
        const QString query = QStringLiteral("query ") + kTestKey;
        // Only the root is spelled out in full; the rest of the key is repeated from the command.
        const QString header = QStringLiteral("\r\nHKEY_CURRENT_USER\\Software\\TavrinTest\r\n");

        // The value name is printed as it was stored (Name), but the key path as the query spelled
        // it, in lower case. Subcommand, switch and root are accepted in either case too.
        QTest::newRow("string value, names matched without case")
            << QStringList{add + " /v Name /t REG_SZ /d \"hello world\" /f"}
            << "QUERY hkcu\\software\\tavrintest /V name" << 0
            << "\r\nHKEY_CURRENT_USER\\software\\tavrintest\r\n    Name    REG_SZ    hello world\r\n\r\n"
            << "";
        // The data is given in decimal: 26 is 1 * 16 + 10, so it prints as 0x1a.
        QTest::newRow("dword prints as hex")
            << QStringList{add + " /v ProxyEnable /t REG_DWORD /d 26 /f"} << query + " /v ProxyEnable" << 0
            << header + "    ProxyEnable    REG_DWORD    0x1a\r\n\r\n"
            << "";
        // The type is accepted in lower case and printed in upper case.
        QTest::newRow("dword given in hex")
            << QStringList{add + " /v P /t reg_dword /d 0x1 /f"} << query + " /v P" << 0
            << header + "    P    REG_DWORD    0x1\r\n\r\n"
            << "";
        // Without /t the type is REG_SZ. The four blanks before the absent data remain, so the
        // line ends in blanks.
        QTest::newRow("empty string") << QStringList{add + " /v E /d \"\" /f"} << query + " /v E" << 0
                                      << header + "    E    REG_SZ    \r\n\r\n"
                                      << "";
        // The subkey is listed by its full name, but its value B is not: the query does not
        // descend into it.
        QTest::newRow("whole key lists values and subkeys")
            << QStringList{add + " /v A /d 1 /f", add + "\\Sub /v B /d 2 /f"} << query << 0
            << header + "    A    REG_SZ    1\r\n\r\nHKEY_CURRENT_USER\\Software\\TavrinTest\\Sub\r\n"
            << "";
        QTest::newRow("missing value")
            << QStringList{add + " /v A /d 1 /f"} << query + " /v B" << 1 << "" << kNotFound;
        // A missing key and a missing value give the same text and exit code, so a caller cannot
        // tell them apart.
        QTest::newRow("missing key") << QStringList{} << query + " /v A" << 1 << "" << kNotFound;
        QTest::newRow("add reports success")
            << QStringList{} << add + " /v A /d 1 /f" << 0 << kCompleted << "";
        // The name matches without case, and the question shows the stored spelling A for the
        // given a. The question goes to standard output, and with nobody to answer it the command
        // ends with 1.
        QTest::newRow("overwrite asks without /f") << QStringList{add + " /v A /d 1 /f"} << add + " /v a /d 2"
                                                   << 1 << "Value A exists, overwrite(Yes/No)? "
                                                   << "";
        QTest::newRow("delete value")
            << QStringList{add + " /v A /d 1 /f"} << QStringLiteral("delete ") + kTestKey + " /v A /f" << 0
            << kCompleted << "";
        QTest::newRow("deleted value is gone")
            << QStringList{add + " /v A /d 1 /f", QStringLiteral("delete ") + kTestKey + " /v A /f"}
            << query + " /v A" << 1 << "" << kNotFound;
        // Deleting what is not there is a failure with exit code 1, so a caller that clears a
        // value must expect it.
        QTest::newRow("delete absent value")
            << QStringList{add + " /v A /d 1 /f"}
            << QStringLiteral("delete ") + kTestKey + " /v ProxyServer /f" << 1 << "" << kNotFound;
        QTest::newRow("machine key needs elevation")
            << QStringList{} << "add HKLM\\SOFTWARE\\TavrinTest /v A /d 1 /f" << 1 << ""
            << "ERROR: Access is denied.\r\n";
        QTest::newRow("malformed dword") << QStringList{} << add + " /v A /t REG_DWORD /d abc /f" << 1 << ""
                                         << "ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n";
        // 4294967296 is 2^32, one more than a 32-bit value can hold. It is refused as a syntax
        // error, not cut down to 0.
        QTest::newRow("dword out of range")
            << QStringList{} << add + " /v A /t REG_DWORD /d 4294967296 /f" << 1 << ""
            << "ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n";
        // The usage hint names the subcommand that was called: REG QUERY here, REG ADD in the rows
        // above.
        QTest::newRow("unknown switch") << QStringList{} << query + " /x" << 1 << ""
                                        << "ERROR: Invalid syntax.\r\nType \"REG QUERY /?\" for usage.\r\n";
        QTest::newRow("switch without value")
            << QStringList{} << query + " /v" << 1 << ""
            << "ERROR: Invalid syntax.\r\nType \"REG QUERY /?\" for usage.\r\n";
        QTest::newRow("unknown root") << QStringList{} << "query HKXX\\Software /v A" << 1 << ""
                                      << "ERROR: Invalid key name.\r\nType \"REG QUERY /?\" for usage.\r\n";
    }

    void regCommands() {
        QFETCH(QStringList, setup);
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // A setup line that fails ends the row here, before the command under test runs.
        for (const QString& line : setup)
            QCOMPARE(reg(line).exitCode, 0);
        const auto result = reg(command);
        QCOMPARE(result.outputText(), out);
        QCOMPARE(result.errorText(), err);
        QCOMPARE(result.exitCode, exitCode);
    }

    void elevatedCallerChangesMachineKeys() {
        _emulator->setElevated(true);
        // 0x100000000 is 2^32, the number refused above as a REG_DWORD; a REG_QWORD has room for
        // it.
        QCOMPARE(reg(QStringLiteral("add HKLM\\SOFTWARE\\TavrinTest /v A /t REG_QWORD /d 0x100000000 /f"))
                     .exitCode,
                 0);
        // The lookup uses the long root name and a lower-case value name, and still finds what was
        // added under HKLM as A.
        QCOMPARE(_emulator->registryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\TavrinTest"),
                                          QStringLiteral("a")),
                 QStringLiteral("0x100000000"));
    }

    void stateOutlivesTheProcess() {
        // A fresh machine has what the application reads; its values are stable across instances, as a
        // registry is across a crash and the next start.
        QFile::remove(_emulator->stateFile());
        // With its state file removed, the emulator from init() has to answer as a fresh machine,
        // so it must not hold on to the emptied state.
        const QString guidKey = QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography");
        const auto guid = _emulator->registryValue(guidKey, QStringLiteral("MachineGuid"));
        // 36 characters are the text form of a GUID: 32 hex digits and 4 hyphens. The optional is
        // tested before its size is read.
        QVERIFY(guid && guid->size() == 36);
        QCOMPARE(reg(QStringLiteral("add ") + kTestKey + " /v ProxyServer /d 127.0.0.1:20808 /f").exitCode,
                 0);

        // The first emulator still exists when this one opens the same file, so the value added
        // above must already be stored by the time its command ends, not when the emulator is
        // destroyed.
        WindowsCommandEmulator next(_emulator->stateFile());
        QCOMPARE(next.registryValue(guidKey, QStringLiteral("MachineGuid")), guid);
        QCOMPARE(
            next.registryValue(QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                                              "Settings"),
                               QStringLiteral("ProxyEnable")),
            QStringLiteral("0x0"));
        // A full path in another case and folder spelling style is recognised as the same system
        // program.
        const auto result = resultOf(
            next.run(QStringLiteral("C:\\Windows\\System32\\REG.EXE"),
                     {QStringLiteral("query"), kTestKey, QStringLiteral("/v"), QStringLiteral("ProxyServer")},
                     kDefaultCommandTimeLimit, systemProgramEnvironment()));
        QVERIFY(
            result.outputText().contains(QStringLiteral("    ProxyServer    REG_SZ    127.0.0.1:20808\r\n")));
    }

    // reg.exe writes in the machine's OEM code page; what the page lacks comes out as '?'.
    void outputIsWrittenInTheOemCodePage_data() {
        QTest::addColumn<unsigned>("codePage");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QByteArray>("written"); // the data's bytes in the output
        QTest::addColumn<QString>("read");       // the data as the output decodes
        // Each of the six Cyrillic letters is one byte in this code page; the ASCII characters
        // around them are unchanged.
        QTest::newRow("cp866 cyrillic") << 866u << QStringLiteral("http=прокси.corp:8080")
                                        << QByteArray("http=\xaf\xe0\xae\xaa\xe1\xa8.corp:8080")
                                        << QStringLiteral("http=прокси.corp:8080");
        // The hex escape ends at r, which is not a hex digit. A letter from a to f in that place
        // would be taken into the escape.
        QTest::newRow("cp437 latin") << 437u << QStringLiteral("büro:3128") << QByteArray("b\x81ro:3128")
                                     << QStringLiteral("büro:3128");
        // The loss is one '?' for each of the four letters, and decoding cannot undo it, so read
        // differs from data in this row.
        QTest::newRow("cp437 lacks cyrillic")
            << 437u << QStringLiteral("сеть:1") << QByteArray("????:1") << QStringLiteral("????:1");
    }
    void outputIsWrittenInTheOemCodePage() {
        QFETCH(unsigned, codePage);
        QFETCH(QString, data);
        QFETCH(QByteArray, written);
        QFETCH(QString, read);
        // This is the code page after init(); the row's own is set next.
        QCOMPARE(_emulator->oemCodePage(), 866u);
        _emulator->setOemCodePage(codePage);
        QVERIFY(_emulator->setRegistryValue(kTestKey, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"),
                                            data));
        const auto result = reg(QStringLiteral("query ") + kTestKey + " /v ProxyServer");
        QCOMPARE(result.exitCode, 0);
        // The result names the code page of its bytes. The read column can match only if
        // outputText() decodes with that page instead of the test system's encoding.
        QCOMPARE(result.codePage, codePage);
        QVERIFY2(result.standardOutput.contains("REG_SZ    " + written + "\r\n"),
                 result.standardOutput.toHex(' ').constData());
        QVERIFY(result.outputText().contains(QStringLiteral("REG_SZ    ") + read + QStringLiteral("\r\n")));
        // What reg add is given arrives whole: the command line is not in the OEM code page.
        QCOMPARE(reg(QStringLiteral("add ") + kTestKey + " /v Other /d " + data + " /f").exitCode, 0);
        QCOMPARE(_emulator->registryValue(kTestKey, QStringLiteral("Other")), data);
    }

    void netSessionAnswersFromTheElevationSetting() {
        auto notElevated = resultOf(_emulator->run(systemProgram("net.exe"), {QStringLiteral("session")},
                                                   kDefaultCommandTimeLimit, systemProgramEnvironment()));
        // Without elevation the command fails with exit code 2, while the 5 in the text is the
        // system error. The same call succeeds once setElevated(true) is set, so its exit code
        // shows whether the caller is elevated.
        QCOMPARE(notElevated.exitCode, 2);
        QCOMPARE(notElevated.errorText(),
                 QStringLiteral("System error 5 has occurred.\r\n\r\nAccess is denied.\r\n\r\n"));
        _emulator->setElevated(true);
        auto elevated = resultOf(_emulator->run(systemProgram("NET.EXE"), {QStringLiteral("session")},
                                                kDefaultCommandTimeLimit, systemProgramEnvironment()));
        QCOMPARE(elevated.exitCode, 0);
    }

    void powerShellScriptsAreRecognised() {
        QCOMPARE(powerShell(powershell::internetOptionsRefreshScript()).exitCode, 0);
        // The refresh leaves nothing in the registry to compare, so the emulator counts it.
        QCOMPARE(_emulator->internetOptionsRefreshCount(), 1);

        // Two of the three devices carry the tunnel's name. The removal has to take both and leave
        // the adapter with the other name, which the device list confirms afterwards.
        _emulator->addNetDevice(QStringLiteral("ROOT\\NET\\0000"), QStringLiteral("Intel(R) Ethernet"));
        _emulator->addNetDevice(QStringLiteral("ROOT\\NET\\0001"), QStringLiteral("sing-tun Tunnel"));
        _emulator->addNetDevice(QStringLiteral("ROOT\\NET\\0002"), QStringLiteral("sing-tun Tunnel"));
        const auto removal = powerShell(powershell::staleAdapterRemovalScript());
        QCOMPARE(removal.exitCode, 0);
        QVERIFY(removal.outputText().contains(QStringLiteral("Removing device:         ROOT\\NET\\0002")));
        const auto left = _emulator->netDevices();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left[0].friendlyName, QStringLiteral("Intel(R) Ethernet"));

        // A script the emulator does not know fails with an error instead of passing as done, so a
        // changed script cannot slip through a test unnoticed.
        const auto unknown = powerShell(QStringLiteral("Remove-Item C:\\ -Recurse"));
        QCOMPARE(unknown.exitCode, 1);
        QVERIFY(unknown.errorText().contains(QStringLiteral("not recognised")));
    }

    void elevatedStartRunsTheProgramOnlyWhenApproved() {
        // A path with a single quote must stay one argument.
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/it's-XXXXXX"));
        const QString program = markerProgram(dir);
        QVERIFY(!program.isEmpty());
        const QString marker = dir.filePath(QStringLiteral("ran"));
        const QString start = powershell::elevatedStartScript(program, QStringLiteral("--install"));
        // Inside a single-quoted PowerShell string a doubled apostrophe stands for one, so it's is
        // written it''s in the script.
        QVERIFY(start.contains(QStringLiteral("it''s")));

        // Refusing the elevation prompt gives exit code 1 and a message, and the absent marker
        // proves that the program was not started.
        _emulator->setElevationApproved(false);
        const auto declined = powerShell(start);
        QCOMPARE(declined.exitCode, 1);
        QVERIFY(declined.errorText().contains(QStringLiteral("canceled by the user")));
        QVERIFY(!QFile::exists(marker));

        _emulator->setElevationApproved(true);
        QCOMPARE(powerShell(start).exitCode, 0);
        QFile ran(marker);
        QVERIFY(ran.open(QIODevice::ReadOnly));
        // echo adds the newline. The match shows that --install reached the program as its one
        // argument.
        QCOMPARE(ran.readAll(), QByteArray("--install\n"));

        // PowerShell ends with the program's own exit code.
        const QString refusing = markerProgram(dir, 3, QStringLiteral("refusing"));
        QCOMPARE(powerShell(powershell::elevatedStartScript(refusing, QStringLiteral("--install"))).exitCode,
                 3);

        // The elevation is approved here, so this failure comes from the missing program; its
        // message tells it from a declined prompt, which also ends with 1.
        const auto missing = powerShell(powershell::elevatedStartScript(
            dir.filePath(QStringLiteral("absent")), QStringLiteral("--install")));
        QCOMPARE(missing.exitCode, 1);
        QVERIFY(missing.errorText().contains(QStringLiteral("cannot find the file")));
    }

    // PowerShell ends a single-quoted string at ' and at each typographic single quote; the emulator reads
    // the script the same way, so a path whose quotes are not all doubled does not run (the apostrophe
    // alone is the test above).
    void elevatedStartKeepsEveryQuoteOfThePath_data() {
        QTest::addColumn<QString>("folder");
        QTest::newRow("right single quote") << QStringLiteral("D\u2019Angelo");
        QTest::newRow("left single quote") << QStringLiteral("\u2018quoted\u2019");
        QTest::newRow("low-9 and reversed quotes") << QStringLiteral("a\u201Ab\u201Bc");
        // The apostrophe stands next to two typographic quotes, so each must be doubled on its own
        // and the neighbours must not be read as a pair.
        QTest::newRow("quotes side by side") << QStringLiteral("x'\u2019\u2018y");
    }
    void elevatedStartKeepsEveryQuoteOfThePath() {
        QFETCH(QString, folder);
        QTemporaryDir dir(QDir::tempPath() + QLatin1Char('/') + folder + QStringLiteral("-XXXXXX"));
        // The folder name holds characters outside ASCII; if it cannot be created, the test stops
        // here and not at a misleading later check.
        QVERIFY(dir.isValid());
        const QString program = markerProgram(dir);
        QVERIFY(!program.isEmpty());

        const auto start = powerShell(powershell::elevatedStartScript(program, QStringLiteral("--install")));
        QCOMPARE(start.exitCode, 0);
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("ran"))));

        // Only the apostrophe doubled: PowerShell would end the string early.
        if (folder.contains(QLatin1Char('\'')))
            return;
        // The file left by the first start has to go, or the last check would find it even though
        // the second start ran nothing.
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("ran"))));
        // The path goes in unchanged. Without an apostrophe in it, that equals a script that
        // doubles apostrophes only; the mixed row has one and therefore returned above.
        const auto cut =
            powerShell(QStringLiteral("$p = Start-Process -FilePath '%1' -ArgumentList '--install' "
                                      "-Verb RunAs -Wait -PassThru -ErrorAction Stop; "
                                      "exit $p.ExitCode")
                           .arg(program));
        QCOMPARE(cut.exitCode, 1);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("ran"))));
    }

    void unavailableAndSlowPrograms() {
        VirtualTime time;
        // A second emulator over the same state file, because the clock is handed over at
        // construction and the one from init() was made without it.
        WindowsCommandEmulator emulator(_emulator->stateFile(), time);
        emulator.setUnavailable(QStringLiteral("reg"), true);
        // The name reg, without its extension, is enough to make reg.exe unavailable. The call
        // fails at once, with no step of the clock.
        auto missing = capture(emulator.run(systemProgram("reg.exe"), {QStringLiteral("query"), kTestKey},
                                            kDefaultCommandTimeLimit, systemProgramEnvironment()));
        QVERIFY(missing->done && missing->error);
        emulator.setUnavailable(QStringLiteral("reg.exe"), false);

        // The 3 s delay lies within the 5 s limit, so the command is still pending at 2999 ms and
        // answers at 3000 ms with its usual exit code 2.
        emulator.setDelay(QStringLiteral("net.exe"), 3s);
        auto slow = capture(emulator.run(systemProgram("net.exe"), {QStringLiteral("session")}, 5s,
                                         systemProgramEnvironment()));
        time.advance(2999ms);
        QVERIFY(!slow->done);
        time.advance(1ms);
        QVERIFY(slow->done && slow->value);
        QCOMPARE(slow->value->exitCode, 2);

        // The same 3 s delay now exceeds a limit of 1 s, so the call fails when the limit is
        // reached, not when the delay ends.
        auto overdue = capture(emulator.run(systemProgram("net.exe"), {QStringLiteral("session")}, 1s,
                                            systemProgramEnvironment()));
        time.advance(1s);
        QVERIFY(overdue->done && overdue->error);
        try {
            // The captured error is an exception pointer; throwing it again is the way to reach
            // its type and kind.
            std::rethrow_exception(overdue->error);
        } catch (const CommandError& e) {
            QCOMPARE(e.kind(), CommandError::Kind::TimedOut);
        }
    }

    // A system program is started with the system's environment: the user's would give an elevated
    // PowerShell the user's module folder, a profiler DLL of the user's or the user's temporary folder.
    void systemProgramsRefuseAnyOtherEnvironment_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<bool>("starts");
        const QStringList own = systemProgramEnvironment();
        QStringList profiled = own;
        // The system's own entries all stay in place, so this row shows that additions alone are
        // enough for a refusal.
        profiled << QStringLiteral("COR_ENABLE_PROFILING=1")
                 << QStringLiteral("COR_PROFILER_PATH=C:\\u\\p.dll");
        // The replacement puts the user's folder in front of the system's module path. It needs a
        // PSModulePath entry in own; without one the copy would equal own and the row would expect
        // a valid environment to be refused.
        QStringList userModules = own;
        userModules.replaceInStrings(
            QRegularExpression(QStringLiteral("^PSModulePath=")),
            QStringLiteral("PSModulePath=C:\\Users\\u\\Documents\\WindowsPowerShell\\Modules;"));
        const QStringList userEnvironment{QStringLiteral("PATH=C:\\Users\\u\\bin"),
                                          QStringLiteral("TEMP=C:\\Users\\u\\AppData\\Local\\Temp")};
        // Three programs with five environments each make fifteen rows, of which three start.
        for (const QString& file : {QStringLiteral("reg.exe"), QStringLiteral("net.exe"),
                                    QString::fromLatin1(powershell::kProgram)}) {
            const QString program = systemProgram(file);
            QTest::addRow("%s, the system's environment", qPrintable(file)) << program << own << true;
            // An empty list stands for inheriting this process's environment, and is refused like
            // a wrong one.
            QTest::addRow("%s, this process's (inherited)", qPrintable(file))
                << program << QStringList() << false;
            QTest::addRow("%s, the user's own", qPrintable(file)) << program << userEnvironment << false;
            QTest::addRow("%s, with a profiler", qPrintable(file)) << program << profiled << false;
            QTest::addRow("%s, with the user's modules first", qPrintable(file))
                << program << userModules << false;
        }
    }

    void systemProgramsRefuseAnyOtherEnvironment() {
        QFETCH(QString, program);
        QFETCH(QStringList, environment);
        QFETCH(bool, starts);
        // Each program gets arguments the emulator knows, so a refusal can come only from the
        // environment.
        const QStringList arguments = program.endsWith(QLatin1String("powershell.exe"))
                                          ? powershell::arguments(powershell::staleAdapterRemovalScript())
                                      : program.endsWith(QLatin1String("net.exe"))
                                          ? QStringList{QStringLiteral("session")}
                                          : QStringList{QStringLiteral("query"), kTestKey};
        auto ran = capture(_emulator->run(program, arguments, kDefaultCommandTimeLimit, environment));
        QVERIFY(ran->done);
        // A value means that the command ran, whatever its exit code: the reg.exe query finds no
        // key and ends with 1, yet counts as started.
        QCOMPARE(bool(ran->value), starts);
        // A refused call leaves no entry in the history.
        QCOMPARE(_emulator->history().size(), starts ? 1 : 0);
    }

    // An elevated PowerShell compiles (Add-Type) in its TEMP folder: the user's would let the user's
    // programs swap what it compiles. Refused until the elevation is known and the system programs get
    // the administrators' temporary folder; the other programs need no temporary folder.
    void elevatedPowerShellTakesTheAdministratorsTemporaryFolder() {
        // Sets the program data folder to one below _dir while this test runs; the variable is
        // removed again further down.
        qputenv("TAVRIN_PROGRAM_DATA", _dir.filePath("programdata").toUtf8());
        QDir().mkpath(_dir.filePath("programdata"));
        _emulator->setElevated(true);
        const QStringList removal = powershell::arguments(powershell::staleAdapterRemovalScript());
        // The emulated machine is elevated, but setSystemProgramElevation() has not been called
        // yet, so the environment still lacks the administrators' temporary folder and PowerShell
        // is refused.
        auto userTemp = capture(_emulator->run(powershell::program(), removal, kDefaultCommandTimeLimit,
                                               systemProgramEnvironment()));
        QVERIFY(userTemp->done);
        QVERIFY(!userTemp->value);
        // net.exe runs under the very environment that PowerShell was just refused with, and exit
        // code 0 confirms the elevation.
        QCOMPARE(resultOf(_emulator->run(systemProgram("net.exe"), {QStringLiteral("session")},
                                         kDefaultCommandTimeLimit, systemProgramEnvironment()))
                     .exitCode,
                 0);

        const QString temp = makeAdministratorsSubfolder(makeAdministratorsFolder(), QStringLiteral("temp"));
        QVERIFY(!temp.isEmpty());
        // This setting outlives the call and changes what systemProgramEnvironment() returns, so
        // the same PowerShell call is now accepted.
        setSystemProgramElevation(true, temp);
        const auto ran = resultOf(_emulator->run(powershell::program(), removal, kDefaultCommandTimeLimit,
                                                 systemProgramEnvironment()));
        // The setting and the variable are put back before the exit code is compared, because a
        // failed QCOMPARE returns at once and would leave both to the tests that follow.
        setSystemProgramElevation(false, {});
        qunsetenv("TAVRIN_PROGRAM_DATA");
        QCOMPARE(ran.exitCode, 0);
    }

    void historyRecordsWhatRan() {
        reg(QStringLiteral("query ") + kTestKey + " /v A");
        resultOf(_emulator->run(systemProgram("net.exe"), {QStringLiteral("session")},
                                kDefaultCommandTimeLimit, systemProgramEnvironment()));
        const auto history = _emulator->history();
        QCOMPARE(history.size(), 2);
        // Entries stand in the order of the calls, with the program's file name without its
        // folder. Commands that fail are recorded too: 1 for the missing key, 2 for the session
        // without elevation.
        QCOMPARE(history[0].program, QStringLiteral("reg.exe"));
        QCOMPARE(history[0].arguments, (QStringList{QStringLiteral("query"), kTestKey, "/v", "A"}));
        QCOMPARE(history[0].exitCode, 1);
        QCOMPARE(history[1].program, QStringLiteral("net.exe"));
        QCOMPARE(history[1].exitCode, 2);
    }

    // Only the system folder's programs are answered; a bare name or another folder's program of the
    // same name is whatever the real system runs (here: none).
    void otherProgramsRunForReal_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("starts");
        QTest::newRow("a program of this system") << "printf" << true;
        QTest::newRow("net.exe by bare name") << "net.exe" << false;
        QTest::newRow("reg.exe in the application's folder")
            << "C:\\Program Files\\Tavrin VPN\\reg.exe" << false;
        // PowerShell's program lies in a subfolder of the system folder, so this path names a
        // different program and is not emulated.
        QTest::newRow("powershell.exe in the system folder itself")
            << systemProgram(QStringLiteral("powershell.exe")) << false;
    }

    void otherProgramsRunForReal() {
        QFETCH(QString, program);
        QFETCH(bool, starts);
        if (starts) {
            // No time limit or environment is passed, and the call still runs: the demand for the
            // system's environment applies to the emulated programs.
            const auto result = resultOf(_emulator->run(program, {QStringLiteral("real")}));
            QCOMPARE(result.standardOutput, QByteArray("real"));
        } else {
            // These names have to be absent from the system that runs the tests; the failed start
            // then reaches the test as a CommandError through resultOf().
            QVERIFY_THROWS_EXCEPTION(CommandError,
                                     resultOf(_emulator->run(program, {QStringLiteral("session")})));
        }
        // The history covers emulated commands, so even the printf that really ran leaves no
        // entry.
        QVERIFY(_emulator->history().isEmpty());
    }
};

QTEST_GUILESS_MAIN(WindowsCommandEmulatorTest)
#include "test_windows_command_emulator.moc"
