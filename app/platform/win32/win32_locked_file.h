#pragma once

// A file held open for reading with writing and deletion denied to every other opener for as long as
// it is held, in plain Win32: what is read through it is what a process started from its path runs.

#ifdef _WIN32

#include <cstddef>
#include <functional>
#include <string>

namespace tavrin::win32 {

// The handle, or null when the file cannot be opened (or another opener holds it for writing).
void* openLockedFile(const std::wstring& path);

// Reads the whole file from its start, handing each chunk to sink; false on a read error.
bool readLockedFile(void* file, const std::function<void(const char* data, std::size_t size)>& sink);

// Writes data as a new file at path (an old file there is deleted first) through the handle it returns
// held: write access, readers may share it, and no DELETE access of its own, so that a reader sharing
// reading and writing but not deletion (as the core opens its document) can still open it. Null when it
// cannot be written; nothing is left at path then.
void* createLockedFile(const std::wstring& path, const char* data, std::size_t size);

void closeLockedFile(void* file);

// True when path is a reparse point (a junction, a symbolic link, a mount point); false when it is not
// or cannot be read.
bool isReparsePoint(const std::wstring& path);

} // namespace tavrin::win32

#endif
