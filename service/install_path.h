#pragma once

// Where a Windows service program may be installed from, told by its final path alone (every link
// resolved): a folder on a fixed drive of this machine. A network share reports whatever owner and
// access list its server chooses, and a removable drive can be taken elsewhere and changed, so neither
// can be checked from here.

#include <functional>
#include <string>

namespace tavrin::service {

struct InstallPath {
    std::wstring path;        // without the \\?\ prefix of a final path
    std::size_t rootLength{}; // of the volume root with its backslash ("C:\"); 0 when refused
    std::wstring reason;      // empty when the path may be installed from
};

// finalPath: as GetFinalPathNameByHandleW gives it, with or without its \\?\ prefix. fixedDrive: whether
// a drive root such as "C:\" is a fixed drive.
InstallPath installPath(const std::wstring& finalPath,
                        const std::function<bool(const std::wstring& root)>& fixedDrive);

} // namespace tavrin::service
