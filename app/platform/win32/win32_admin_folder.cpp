#include "platform/win32/win32_admin_folder.h"

#ifdef _WIN32

#include "platform/win32/win32_process_image.h"

#include <windows.h>

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

namespace tavrin::win32 {

namespace {

constexpr wchar_t kProductFolder[] = L"Tavrin VPN";

// Makes path such a folder. An existing one may have been made by the user (the program-data folder lets
// every user add folders): through the handle, which is no reparse point's, it gets the administrators as
// its owner and the protected list, so its maker keeps no right on it.
bool ensureProtectedFolder(const std::wstring& path, unsigned long& error) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsFolderSddl, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        error = GetLastError();
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // An existing entry is checked and taken over below.
    CreateDirectoryW(path.c_str(), &attributes);
    const HANDLE folder = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool ok = false;
    if (folder == INVALID_HANDLE_VALUE) {
        error = GetLastError();
    } else {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        PSID owner = nullptr;
        PACL dacl = nullptr;
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        if (!GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &tag, sizeof tag)) {
            error = GetLastError();
        } else if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                   (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            error = ERROR_DIRECTORY;
        } else if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
                   !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
            error = GetLastError();
        } else {
            const DWORD set = SetSecurityInfo(folder, SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                  PROTECTED_DACL_SECURITY_INFORMATION,
                                              owner, nullptr, dacl, nullptr);
            ok = set == ERROR_SUCCESS;
            if (!ok)
                error = set;
        }
        CloseHandle(folder);
    }
    LocalFree(descriptor);
    return ok;
}

} // namespace

std::wstring currentUserSid() {
    return processUserSid(GetCurrentProcess());
}

std::wstring administratorsFolder(unsigned long& error) {
    PWSTR programData = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData);
    const std::wstring product =
        found == S_OK ? std::wstring(programData) + L"\\" + kProductFolder : std::wstring();
    CoTaskMemFree(programData);
    const std::wstring sid = currentUserSid();
    if (product.empty() || sid.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return {};
    }
    if (!ensureProtectedFolder(product, error))
        return {};
    return administratorsSubfolder(product, sid, error);
}

std::wstring administratorsSubfolder(const std::wstring& folder, const std::wstring& name,
                                     unsigned long& error) {
    const std::wstring path = folder + L"\\" + name;
    return ensureProtectedFolder(path, error) ? path : std::wstring();
}

} // namespace tavrin::win32

#endif
