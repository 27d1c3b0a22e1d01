#pragma once

// The system's command-line programs (reg.exe, net.exe, powershell.exe) by their full path in the
// system folder. Started by bare name, Windows would look in the application's folder and the working
// directory first and run whatever sits there, with the application's rights.

#include <QString>

namespace tavrin {

// The system folder (C:\Windows\System32 where there is no Windows, the folder the command emulator
// answers for) followed by fileName.
QString systemProgram(const QString& fileName);

// The system folder itself, without a trailing backslash.
QString systemFolder();

} // namespace tavrin
