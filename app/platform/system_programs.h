#pragma once

// The system's command-line programs (reg.exe, net.exe, powershell.exe) by their full path in the
// system folder. Started by bare name, Windows would look in the application's folder and the working
// directory first and run whatever sits there, with the application's rights.

#include <QString>
#include <QStringList>

namespace tavrin {

// The system folder (C:\Windows\System32 where there is no Windows, the folder the command emulator
// answers for) followed by fileName.
QString systemProgram(const QString& fileName);

// The system folder itself, without a trailing backslash.
QString systemFolder();

// The environment every system program starts with (CommandRunner::run's environment), as NAME=value
// entries, none of them the user's: an elevated program would otherwise load PowerShell modules from the
// user's module folder, a .NET profiler the user names, or compile in the user's temporary folder. The
// system's folders, the system's own PowerShell modules, and TEMP/TMP in a folder below the
// administrators' runtime folder when this process is elevated (the user's own otherwise; none when an
// elevated process has no such folder, and Windows then uses its own).
QStringList systemProgramEnvironment();

// What the runtime's elevation test found, with the temporary folder below the administrators' runtime
// folder when elevated (empty when there is none). The stand-in has no elevation of its own to read; on
// Windows the token says so from the start and the folder saves making it again for every program.
void setSystemProgramElevation(bool elevated, const QString& tempFolder);

} // namespace tavrin
