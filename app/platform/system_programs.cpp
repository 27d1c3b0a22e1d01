#include "platform/system_programs.h"

#ifdef Q_OS_WIN
#include "platform/win32/win32_system_folder.h"
#endif

namespace tavrin {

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

} // namespace tavrin
