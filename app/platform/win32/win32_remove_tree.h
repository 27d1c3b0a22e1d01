#pragma once

// Removing a folder with everything in it by handle, in plain Win32: each entry is opened below the
// folder held (which no one can rename meanwhile) and as itself, never through a reparse point, so that
// a folder swapped for a junction while the walk runs costs the junction and nothing it leads to.

#ifdef _WIN32

#include <functional>
#include <string>
#include <vector>

namespace tavrin::win32 {

// Removes path and everything below it but the entries named in keep directly inside it (path too when
// keep is empty). A reparse point is removed itself; a path reached through one removes nothing. False
// when something could not be removed (a file another program holds open stays). afterLook (tests) runs
// after each entry was listed and before it is opened, with its path.
bool removeTreeByHandle(const std::wstring& path, const std::vector<std::wstring>& keep,
                        const std::function<void(const std::wstring& entry)>& afterLook = {});

} // namespace tavrin::win32

#endif
