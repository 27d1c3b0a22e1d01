/*
 * Opens or creates a file and keeps it open for the life of the LockedFile object, whose
 * destructor closes it. Both factories return null on failure, so an existing object holds an open
 * handle or descriptor. Windows goes through the win32 layer, other systems through plain POSIX
 * calls, and both feed the hash piece by piece rather than loading the whole file.
 */
#include "platform/locked_file.h"

#include <QCryptographicHash>
#include <QFile>

#ifdef Q_OS_WIN
#include "platform/win32/win32_locked_file.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <vector>
#endif

namespace tavrin {

#ifdef Q_OS_WIN

std::unique_ptr<LockedFile> LockedFile::open(const QString& path) {
    void* file = win32::openLockedFile(path.toStdWString());
    if (!file)
        return nullptr;
    return std::unique_ptr<LockedFile>(new LockedFile(reinterpret_cast<std::intptr_t>(file)));
}

std::unique_ptr<LockedFile> LockedFile::create(const QString& path, const QByteArray& content) {
    void* file =
        win32::createLockedFile(path.toStdWString(), content.constData(), std::size_t(content.size()));
    if (!file)
        return nullptr;
    return std::unique_ptr<LockedFile>(new LockedFile(reinterpret_cast<std::intptr_t>(file)));
}

LockedFile::~LockedFile() {
    win32::closeLockedFile(reinterpret_cast<void*>(_handle));
}

std::optional<QString> LockedFile::sha256Hex() {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A failed read drops the partial hash, so a digest of only part of the file is never
    // returned.
    if (!win32::readLockedFile(reinterpret_cast<void*>(_handle), [&hash](const char* data, std::size_t size) {
            hash.addData(QByteArrayView(data, qsizetype(size)));
        }))
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

#else

namespace {
constexpr std::size_t kChunk = 1 << 20;
}

std::unique_ptr<LockedFile> LockedFile::open(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<LockedFile>(new LockedFile(fd));
}

std::unique_ptr<LockedFile> LockedFile::create(const QString& path, const QByteArray& content) {
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    // O_EXCL makes the open fail if anything, even a link, stands at the name, whether the unlink
    // could not remove it or it appeared since.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    const char* data = content.constData();
    std::size_t left = std::size_t(content.size());
    bool written = true;
    // write may take only part of the data, so the loop advances by what was taken. An interrupted
    // call is repeated, and a result of 0 counts as failure rather than looping forever. Empty
    // content skips the loop and yields an empty file.
    while (written && left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written) {
            data += n;
            left -= std::size_t(n);
        }
    }
    // Success needs the fsync too, since a write error can surface only there. The descriptor then
    // belongs to the object; otherwise it is closed here and the file removed.
    if (written && ::fsync(fd) == 0)
        return std::unique_ptr<LockedFile>(new LockedFile(fd));
    ::close(fd);
    ::unlink(name.constData());
    return nullptr;
}

LockedFile::~LockedFile() {
    ::close(int(_handle));
}

std::optional<QString> LockedFile::sha256Hex() {
    const int fd = int(_handle);
    // Reading moves the descriptor's position, so each call starts again from the beginning.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        hash.addData(QByteArrayView(buffer.data(), qsizetype(got)));
    }
    return QString::fromLatin1(hash.result().toHex());
}

#endif

} // namespace tavrin
