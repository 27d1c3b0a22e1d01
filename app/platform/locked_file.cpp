#include "platform/locked_file.h"

#include <QCryptographicHash>
#include <QFile>

#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tavrin {

namespace {
constexpr std::size_t kChunk = 1 << 20;
}

#ifdef Q_OS_WIN

std::unique_ptr<LockedFile> LockedFile::open(const QString& path) {
    const std::wstring name = path.toStdWString();
    // Readers may share it; writers and deleters (a rename over it included) are refused.
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::unique_ptr<LockedFile>(new LockedFile(reinterpret_cast<std::intptr_t>(file)));
}

LockedFile::~LockedFile() {
    CloseHandle(reinterpret_cast<HANDLE>(_handle));
}

std::optional<QString> LockedFile::sha256Hex() {
    const HANDLE file = reinterpret_cast<HANDLE>(_handle);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(kChunk);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), DWORD(buffer.size()), &got, nullptr))
            return std::nullopt;
        if (got == 0)
            break;
        hash.addData(QByteArrayView(buffer.data(), qsizetype(got)));
    }
    return QString::fromLatin1(hash.result().toHex());
}

#else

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
