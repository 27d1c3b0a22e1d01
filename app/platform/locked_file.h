#pragma once

// A file held open with writing and deletion denied to every other opener for as long as it is held, so
// the bytes checked or written through it are the bytes a process started from its path runs or reads
// (the elevated core and its document must not be swapped by a program of the same user between their
// check or write and the core's start). POSIX has no share modes: here the file is only held open.

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace tavrin {

class LockedFile {
public:
    // Absent when the file cannot be opened (or is already open for writing elsewhere, on Windows).
    static std::unique_ptr<LockedFile> open(const QString& path);
    // Writes content as a new file at path, readable by the user alone (an old file there is removed
    // first, and a link there is never written through), and holds it; readers may still open it. Absent
    // when it cannot be written, and nothing is left at path then. Blocking.
    static std::unique_ptr<LockedFile> create(const QString& path, const QByteArray& content);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // SHA-256 of the whole content read through this handle, 64 lower-case hex digits; absent on a
    // read error. Blocking.
    std::optional<QString> sha256Hex();

private:
    explicit LockedFile(std::intptr_t handle) : _handle(handle) {}
    // What open or create holds: the handle (Windows) or descriptor.
    std::intptr_t _handle;
};

} // namespace tavrin
