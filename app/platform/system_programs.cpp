#include "platform/system_programs.h"

#ifdef Q_OS_WIN
#include "platform/win32/win32_admin_folder.h"
#include "platform/win32/win32_system_environment.h"
#include "platform/win32/win32_system_folder.h"
#endif

#include <QDir>

#include <mutex>
#include <optional>

namespace tavrin {

namespace {

std::mutex g_elevationMutex;
// Set once the runtime's elevation test has answered: the temporary folder of an elevated process.
std::optional<QString> g_elevatedTemp;

std::optional<QString> elevatedTemp() {
    std::lock_guard lock(g_elevationMutex);
    return g_elevatedTemp;
}

} // namespace

void setSystemProgramElevation(bool elevated, const QString& tempFolder) {
    std::lock_guard lock(g_elevationMutex);
    g_elevatedTemp = elevated ? std::optional<QString>(QDir::toNativeSeparators(tempFolder)) : std::nullopt;
}

QString systemFolder() {
#ifdef Q_OS_WIN
    static const QString folder = QString::fromStdWString(win32::systemDirectory());
    // Unreadable, it is still where Windows keeps it: never a name for the search path.
    if (folder.isEmpty())
        return QStringLiteral("C:\\Windows\\System32");
    return folder;
#else
    return QStringLiteral("C:\\Windows\\System32");
#endif
}

QString systemProgram(const QString& fileName) {
    return systemFolder() + QLatin1Char('\\') + fileName;
}

QStringList systemProgramEnvironment() {
#ifdef Q_OS_WIN
    std::wstring temp;
    if (const std::optional<QString> noted = elevatedTemp(); noted && win32::processElevated()) {
        temp = noted->toStdWString();
    } else if (win32::processElevated()) {
        // Without a folder of the administrators' there is none: Windows then uses its own folder.
        unsigned long error = 0;
        if (const auto own = win32::administratorsFolder(error); !own.empty())
            temp = win32::administratorsSubfolder(own, L"temp", error);
    } else {
        temp = win32::userTempFolder();
    }
    QStringList block;
    for (const std::wstring& entry : win32::systemProgramEnvironment(temp))
        block << QString::fromStdWString(entry);
    return block;
#else
    // The same variables as on Windows, where the command emulator is the only system program.
    const QString windows = QStringLiteral("C:\\Windows");
    const QString powerShell = systemFolder() + QStringLiteral("\\WindowsPowerShell\\v1.0");
    const QString temp = elevatedTemp().value_or(QDir::toNativeSeparators(QDir::tempPath()));
    QStringList block{QStringLiteral("SystemRoot=") + windows, QStringLiteral("windir=") + windows,
                      QStringLiteral("SystemDrive=C:"),
                      QStringLiteral("PATH=%1;%2;%1\\Wbem;%3").arg(systemFolder(), windows, powerShell),
                      QStringLiteral("PSModulePath=") + powerShell + QStringLiteral("\\Modules")};
    if (!temp.isEmpty())
        block << QStringLiteral("TEMP=") + temp << QStringLiteral("TMP=") + temp;
    return block;
#endif
}

} // namespace tavrin
