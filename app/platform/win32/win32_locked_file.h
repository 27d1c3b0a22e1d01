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

void closeLockedFile(void* file);

} // namespace tavrin::win32

#endif
