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

LockedFile::~LockedFile() {
    win32::closeLockedFile(reinterpret_cast<void*>(_handle));
}

std::optional<QString> LockedFile::sha256Hex() {
    QCryptographicHash hash(QCryptographicHash::Sha256);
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

LockedFile::~LockedFile() {
    ::close(int(_handle));
}

std::optional<QString> LockedFile::sha256Hex() {
    const int fd = int(_handle);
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
