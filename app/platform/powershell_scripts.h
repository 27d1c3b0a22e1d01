#pragma once

// The PowerShell commands the application runs, in one place so that the Windows-command emulator
// recognises exactly what the callers send. Run them with powerShellArguments through the command runner.

#include <QString>
#include <QStringList>

namespace tavrin::powershell {

// Below the system folder (system_programs.h).
inline constexpr auto kProgram = "WindowsPowerShell\\v1.0\\powershell.exe";

// PowerShell by its full path in the system folder: what every caller starts.
QString program();

// "-NoProfile", "-NonInteractive", "-Command", script.
QStringList arguments(const QString& script);

// Tells WinInet that the proxy settings changed: InternetSetOption with a null handle and buffer, first
// option 39 (settings changed), then 37 (refresh). The C# signature's quotes come from [char]34 so the
// script holds no double quote that the Windows command line would have to escape.
QString internetOptionsRefreshScript();

// Removes every network device left behind by the tunnel core's TUN inbound, with the PnP module and
// pnputil.exe of the system folder.
QString staleAdapterRemovalScript();

// The characters PowerShell takes for a single quote: ' and the typographic U+2018 to U+201B.
bool isSingleQuote(QChar c);

// Starts program elevated (the user approves a prompt) with argumentList, waits for it to end and exits
// with its exit code; a start that fails (a declined prompt) ends PowerShell with 1. Every
// single quote in either text (each character isSingleQuote accepts) is doubled, so each stays one quoted
// PowerShell string.
QString elevatedStartScript(const QString& program, const QString& argumentList);

// The friendly name that the tunnel core's TUN adapter carries.
inline constexpr auto kTunAdapterFriendlyName = "sing-tun Tunnel";

} // namespace tavrin::powershell
