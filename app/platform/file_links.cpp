/*
 * Tells whether a path is, or runs through, a link, and removes a folder tree without following
 * one. The link checks go by path name, so their answer holds only for the moment of asking, while
 * the removal outside Windows holds folders open and names entries relative to them. There,
 * removeTreeWithoutLinks opens its way from the root to the target's parent, removeEntriesAt
 * empties the target depth first, and the target itself goes last. On Windows, the single check
 * and the removal are handed to the win32 layer.
 */
#include "platform/file_links.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "platform/win32/win32_locked_file.h"
#include "platform/win32/win32_remove_tree.h"

#include <string>
#include <vector>
#else
#include <cerrno>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavrin {

bool isFileLink(const QString& path) {
#ifdef Q_OS_WIN
    return win32::isReparsePoint(QDir::toNativeSeparators(path).toStdWString());
#else
    // lstat describes the link itself, where stat would describe its target. A path that cannot be
    // examined, such as a missing one, counts as no link.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
#endif
}

QString firstLinkOnPath(const QString& path) {
    // cleanPath works on the text alone. Resolving the path on disk here would replace the links
    // by their targets and leave nothing to find.
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The root ("/" or "C:") is never a link of its own.
    QString current = clean.startsWith(QLatin1Char('/')) ? QString() : parts.takeFirst();
    // For /a/b/c this tests /a, then /a/b, then /a/b/c, so the link nearest the root is the one
    // returned.
    for (const QString& part : parts) {
        current += QLatin1Char('/') + part;
        if (isFileLink(current))
            return current;
    }
    return {};
}

#ifdef Q_OS_WIN
bool removeTreeWithoutLinks(const QString& path, const QStringList& keep,
                            const std::function<void(const QString& entry)>& afterLook) {
    std::vector<std::wstring> kept;
    for (const QString& name : keep)
        kept.push_back(name.toStdWString());
    const auto hook = [&afterLook](const std::wstring& entry) {
        if (afterLook)
            afterLook(QString::fromStdWString(entry));
    };
    return win32::removeTreeByHandle(QDir::toNativeSeparators(path).toStdWString(), kept, hook);
}
#else
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    // The swap hands the old descriptor to other, whose destructor closes it. In the walk below,
    // that closes each folder once the next one down is held.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(_fd, other._fd);
        return *this;
    }
    int get() const { return _fd; }

private:
    int _fd;
};

// A folder below the one held, never through a link.
Fd openFolderAt(int parent, const QByteArray& name) {
    return Fd(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool removeEntriesAt(int folder, const QString& folderPath, const QStringList& keep,
                     const std::function<void(const QString&)>& afterLook) {
    // The names are collected before anything is removed, because POSIX leaves open what readdir
    // returns for entries that change during the listing.
    std::vector<QByteArray> names;
    {
        // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate
        // and folder stays usable for the calls below.
        DIR* listing = ::fdopendir(::dup(folder));
        if (!listing)
            return false;
        while (const dirent* entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != ".." && !keep.contains(QFile::decodeName(name)))
                names.push_back(name);
        }
        ::closedir(listing);
    }
    bool removed = true;
    for (const QByteArray& name : names) {
        const QString entryPath = folderPath + u'/' + QFile::decodeName(name);
        struct stat st {};
        const bool looked = ::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (afterLook)
            afterLook(entryPath);
        // An entry that cannot be examined makes the result false, but the walk goes on and
        // removes what it can.
        if (!looked) {
            removed = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Swapped for a link since it was looked at, it does not open, and the link goes by itself.
            const Fd child = openFolderAt(folder, name);
            if (child.get() >= 0) {
                // The call stands before "&& removed" so that an earlier failure does not skip it.
                // The empty keep list means that kept names count only directly inside the top
                // folder.
                removed = removeEntriesAt(child.get(), entryPath, {}, afterLook) && removed;
                removed = ::unlinkat(folder, name.constData(), AT_REMOVEDIR) == 0 && removed;
                continue;
            }
        }
        // A file, a link (never followed) or a folder that became one.
        if (::unlinkat(folder, name.constData(), 0) != 0)
            removed = (::unlinkat(folder, name.constData(), AT_REMOVEDIR) == 0) && removed;
    }
    return removed;
}

} // namespace

bool removeTreeWithoutLinks(const QString& path, const QStringList& keep,
                            const std::function<void(const QString& entry)>& afterLook) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QStringList parts = clean.split(u'/', Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    // Every folder on the way is opened below the one before, none through a link.
    Fd parent(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Stops one short of the end: for /a/b/c it opens a and b, and c is then handled by name
    // relative to b.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        Fd next = openFolderAt(parent.get(), QFile::encodeName(parts[i]));
        // A missing folder on the way means there is nothing to remove, which counts as success.
        // Other failures, a link included, give false with nothing removed.
        if (next.get() < 0)
            return errno == ENOENT;
        parent = std::move(next);
    }
    const QByteArray last = QFile::encodeName(parts.last());
    struct stat st {};
    if (::fstatat(parent.get(), last.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent.get(), last.constData(), 0) == 0;
    const Fd folder = openFolderAt(parent.get(), last);
    if (folder.get() < 0)
        return ::unlinkat(parent.get(), last.constData(), 0) == 0;
    const bool removed = removeEntriesAt(folder.get(), clean, keep, afterLook);
    // With names to keep, the top folder stays, even if none of those names exist in it. Otherwise
    // its removal is tried even after a failure inside.
    return keep.isEmpty() ? ::unlinkat(parent.get(), last.constData(), AT_REMOVEDIR) == 0 && removed
                          : removed;
}
#endif

} // namespace tavrin
