#pragma once

// Data protection for the current user (the system's user-bound encryption), in plain Win32.

#ifdef _WIN32

#include <cstddef>
#include <optional>
#include <vector>

namespace tavrin::win32 {

// The protected form of data; absent on failure, with the system's error code in error.
std::optional<std::vector<char>> protectForUser(const char* data, std::size_t size, unsigned long& error);

// The data back; absent when the blob is not one this user protected or was altered.
std::optional<std::vector<char>> unprotectForUser(const char* blob, std::size_t size);

// Overwrites the bytes in a way the compiler keeps.
void wipe(std::vector<char>& bytes);

} // namespace tavrin::win32

#endif
