#include "platform/file_links.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "platform/win32/win32_locked_file.h"
#else
#include <sys/stat.h>
#endif

namespace tavrin {

bool isFileLink(const QString& path) {
#ifdef Q_OS_WIN
    return win32::isReparsePoint(QDir::toNativeSeparators(path).toStdWString());
#else
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
#endif
}

QString firstLinkOnPath(const QString& path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The root ("/" or "C:") is never a link of its own.
    QString current = clean.startsWith(QLatin1Char('/')) ? QString() : parts.takeFirst();
    for (const QString& part : parts) {
        current += QLatin1Char('/') + part;
        if (isFileLink(current))
            return current;
    }
    return {};
}

bool removeTreeWithoutLinks(const QString& path, const QStringList& keep) {
    const QFileInfo info(path);
    if (isFileLink(path)) {
        // A link to a folder is a folder entry on Windows (RemoveDirectory), a file entry here (unlink).
        return QFile::remove(path) || QDir().rmdir(path);
    }
    if (!info.isDir())
        return !info.exists() || QFile::remove(path);
    bool removed = true;
    const auto entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (keep.contains(entry.fileName()))
            continue;
        removed = removeTreeWithoutLinks(entry.filePath()) && removed;
    }
    return keep.isEmpty() ? QDir().rmdir(path) && removed : removed;
}

} // namespace tavrin
