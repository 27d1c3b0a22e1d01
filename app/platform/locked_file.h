#pragma once

// A file held open for reading with writing and deletion denied to every other opener for as long as
// it is held, so the bytes checked through it are the bytes a process started from its path runs (the
// elevated core must not be swapped by a program of the same user between its check and its start).
// POSIX has no share modes: here the file is only held open for reading.

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace tavrin {

class LockedFile {
public:
    // Absent when the file cannot be opened (or is already open for writing elsewhere, on Windows).
    static std::unique_ptr<LockedFile> open(const QString& path);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // SHA-256 of the whole content read through this handle, 64 lower-case hex digits; absent on a
    // read error. Blocking.
    std::optional<QString> sha256Hex();

private:
    explicit LockedFile(std::intptr_t handle) : _handle(handle) {}
    std::intptr_t _handle;
};

} // namespace tavrin
