/*
 * Strips the prefix of a final path, then refuses network shares, paths without a drive letter and
 * drives the callback does not call fixed; the first refusal sets reason and leaves rootLength at
 * 0.
 */
#include "install_path.h"

namespace tavrin::service {

namespace {

bool driveLetter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

} // namespace

InstallPath installPath(const std::wstring& finalPath,
                        const std::function<bool(const std::wstring& root)>& fixedDrive) {
    InstallPath out;
    out.path = finalPath;
    // The longer prefix is tested first because the shorter one matches it too. \\?\UNC\srv\x
    // loses 7 characters and gains a backslash, giving \\srv\x.
    if (out.path.starts_with(L"\\\\?\\UNC\\"))
        out.path = L"\\" + out.path.substr(7);
    else if (out.path.starts_with(L"\\\\?\\"))
        out.path = out.path.substr(4);
    if (out.path.starts_with(L"\\\\")) {
        out.reason = out.path + L" is on a network share";
        return out;
    }
    if (out.path.size() <= 3 || !driveLetter(out.path[0]) || out.path[1] != L':' || out.path[2] != L'\\') {
        out.reason = out.path + L": its drive cannot be told";
        return out;
    }
    if (!fixedDrive(out.path.substr(0, 3))) {
        out.reason = out.path + L" is on a drive that is not fixed";
        return out;
    }
    out.rootLength = 3;
    return out;
}

} // namespace tavrin::service
