#pragma once

// Whether a program the service manager would run as LocalSystem can be replaced by anyone but the
// system's own accounts: on its final path (every link resolved), which must lie on a fixed drive, the
// file and every folder up to the volume root must be owned by SYSTEM, Administrators or
// TrustedInstaller, and no access entry may give anyone else a right to change it.

#include <windows.h>

#include <string>

namespace tavrin::service {

struct CheckedProgram {
    std::wstring path;   // the final path checked, without its \\?\ prefix: what is to be registered
    std::wstring reason; // empty when it is safe; otherwise why not, naming the file or folder at fault
};

CheckedProgram checkedProgram(const std::wstring& path);

// The same rule over one file's or folder's security (its owner and access list); name is what the
// reason calls it.
std::wstring descriptorReason(const std::wstring& name, PSECURITY_DESCRIPTOR descriptor, bool file);

} // namespace tavrin::service
