#pragma once

// Whether a program the service manager would run as LocalSystem can be replaced by anyone but the
// system's own accounts: the file and every folder up to the volume root must be owned by SYSTEM,
// Administrators or TrustedInstaller, and no access entry may give anyone else a right to change it.

#include <string>

namespace tavrin::service {

// Empty when path is safe; otherwise why not, naming the file or folder at fault.
std::wstring untrustedReason(const std::wstring& path);

} // namespace tavrin::service
