#include "platform/powershell_scripts.h"

namespace tavrin::powershell {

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

QString staleAdapterRemovalScript() {
    return QStringLiteral(
               "Get-PnpDevice -Class Net -ErrorAction SilentlyContinue | Where-Object { "
               "$_.FriendlyName -eq '%1' } | ForEach-Object { pnputil /remove-device $_.InstanceId }")
        .arg(QLatin1String(kTunAdapterFriendlyName));
}

namespace {
QString quoted(QString text) {
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}
} // namespace

QString elevatedStartScript(const QString& program, const QString& argumentList) {
    return QStringLiteral("Start-Process -FilePath %1 -ArgumentList %2 -Verb RunAs -Wait")
        .arg(quoted(program), quoted(argumentList));
}

} // namespace tavrin::powershell
