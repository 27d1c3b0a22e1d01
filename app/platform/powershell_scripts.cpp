#include "platform/powershell_scripts.h"

#include "platform/system_programs.h"

namespace tavrin::powershell {

QString program() {
    return systemProgram(QString::fromLatin1(kProgram));
}

QStringList arguments(const QString& script) {
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"),
            script};
}

QString internetOptionsRefreshScript() {
    return QStringLiteral(
        "$q = [char]34; "
        "$signature = '[DllImport(' + $q + 'wininet.dll' + $q + ', SetLastError = true)] public static "
        "extern "
        "bool InternetSetOption(IntPtr hInternet, int dwOption, IntPtr lpBuffer, int dwBufferLength);'; "
        "$wininet = Add-Type -MemberDefinition $signature -Name 'WinInet' -Namespace 'TavrinProxy' "
        "-PassThru; "
        "$wininet::InternetSetOption([IntPtr]::Zero, 39, [IntPtr]::Zero, 0) | Out-Null; "
        "$wininet::InternetSetOption([IntPtr]::Zero, 37, [IntPtr]::Zero, 0) | Out-Null");
}

bool isSingleQuote(QChar c) {
    return c == QLatin1Char('\'') || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A) ||
           c == QChar(0x201B);
}

namespace {
// PowerShell ends a single-quoted string at any of its single quotes and reads a doubled one as that
// quote, so each is doubled: a folder such as D’Angelo stays inside the string.
QString quoted(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('\'');
    for (QChar c : text) {
        out += c;
        if (isSingleQuote(c))
            out += c;
    }
    out += QLatin1Char('\'');
    return out;
}
} // namespace

QString staleAdapterRemovalScript() {
    // The module and pnputil by their full paths: with the user's module folder first on the search
    // path, a module of the user's would otherwise answer Get-PnpDevice in an elevated PowerShell.
    const QString module =
        systemProgram(QStringLiteral("WindowsPowerShell\\v1.0\\Modules\\PnpDevice\\PnpDevice.psd1"));
    return QStringLiteral("Import-Module -Name %1 -ErrorAction Stop; "
                          "Get-PnpDevice -Class Net -ErrorAction SilentlyContinue | Where-Object { "
                          "$_.FriendlyName -eq '%2' } | ForEach-Object { & %3 /remove-device $_.InstanceId }")
        .arg(quoted(module), QLatin1String(kTunAdapterFriendlyName),
             quoted(systemProgram(QStringLiteral("pnputil.exe"))));
}

QString elevatedStartScript(const QString& program, const QString& argumentList) {
    return QStringLiteral("$p = Start-Process -FilePath %1 -ArgumentList %2 -Verb RunAs -Wait -PassThru "
                          "-ErrorAction Stop; exit $p.ExitCode")
        .arg(quoted(program), quoted(argumentList));
}

} // namespace tavrin::powershell
