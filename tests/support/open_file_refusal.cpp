/*
 * Deletes a folder's content but spares files that the process's own /proc descriptors point to,
 * and reports failure if anything beyond the kept entries stays. function() takes the set of open
 * files once per removal and passes it down the recursion.
 */
#include "support/open_file_refusal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace tavrin::testing {

namespace {

// The files this process holds open, as the kernel names them.
QSet<QString> openFiles() {
    QSet<QString> open;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(descriptors.filePath(fd));
        if (!target.isEmpty())
            open.insert(target);
    }
    return open;
}

bool removeEntries(const QDir& dir, const QStringList& keep, const QSet<QString>& open,
                   QStringList& refused) {
    bool all = true;
    const auto entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (keep.contains(entry.fileName()))
            continue;
        bool gone = false;
        if (entry.isDir() && !entry.isSymLink()) {
            // The empty list means keep applies to the top level only. rmdir is skipped once
            // anything inside was left.
            gone = removeEntries(QDir(entry.filePath()), {}, open, refused) && dir.rmdir(entry.fileName());
        } else if (open.contains(entry.canonicalFilePath())) {
            refused << entry.fileName();
        } else {
            gone = QFile::remove(entry.filePath());
        }
        // A refusal does not end the loop, so refused collects each open file met.
        all = gone && all;
    }
    return all;
}

} // namespace

WindowsVpnService::FolderRemoval OpenFileRefusingRemoval::function() const {
    // The shared list is captured instead of this, so the returned function may outlive the object
    // that made it.
    return [refused = _refused](const QString& folder, const QStringList& keep) {
        refused->clear();
        bool all = removeEntries(QDir(folder), keep, openFiles(), *refused);
        if (all && keep.isEmpty())
            all = QDir().rmdir(folder);
        return all;
    };
}

} // namespace tavrin::testing
