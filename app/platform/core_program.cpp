/*
 * Joins the core program's file name to the override folder, or to the application's own directory
 * when the override is empty, without checking that the file exists.
 */
#include "platform/core_program.h"

#include <QCoreApplication>
#include <QDir>

namespace tavrin {

namespace {
// Constructed on first use, so it is ready whichever function is called first.
QString& directoryOverride() {
    static QString directory;
    return directory;
}
} // namespace

QString coreProgramFileName() {
#ifdef Q_OS_WIN
    return QStringLiteral("sing-box.exe");
#else
    return QStringLiteral("sing-box");
#endif
}

QString bundledCoreProgram() {
    const QString folder =
        directoryOverride().isEmpty() ? QCoreApplication::applicationDirPath() : directoryOverride();
    return QDir(folder).filePath(coreProgramFileName());
}

void setBundledCoreDirectory(const QString& directory) {
    directoryOverride() = directory;
}

} // namespace tavrin
