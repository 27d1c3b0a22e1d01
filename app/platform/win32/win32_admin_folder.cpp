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

// Gives path the owner and the protected list of descriptor through a handle that refuses a reparse
// point; with folder, anything but a folder is refused, without it a folder.
bool takeOver(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, bool folder, unsigned long& error) {
    const HANDLE handle = CreateFileW(
        path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0) | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    bool ok = false;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        error = GetLastError();
    } else if (bool(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != folder ||
               (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        error = folder ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED;
    } else if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
               !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        error = GetLastError();
    } else {
        const DWORD set = SetSecurityInfo(handle, SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                              PROTECTED_DACL_SECURITY_INFORMATION,
                                          owner, nullptr, dacl, nullptr);
        ok = set == ERROR_SUCCESS;
        if (!ok)
            error = set;
    }
    CloseHandle(handle);
    return ok;
}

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
    // Made with the list from the start, so that nothing is added to it before the list is set.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // An existing entry is checked and taken over below.
    CreateDirectoryW(path.c_str(), &attributes);
    const bool ok = takeOver(path, descriptor, true, error);
    LocalFree(descriptor);
    return ok;
}

std::wstring productFolder() {
    PWSTR programData = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData);
    std::wstring product =
        found == S_OK ? std::wstring(programData) + L"\\" + kProductFolder : std::wstring();
    CoTaskMemFree(programData);
    return product;
}

} // namespace

std::wstring currentUserSid() {
    return processUserSid(GetCurrentProcess());
}

std::wstring administratorsFolderPath() {
    const std::wstring product = productFolder();
    const std::wstring sid = currentUserSid();
    return product.empty() || sid.empty() ? std::wstring() : product + L"\\" + sid;
}

std::wstring administratorsFolder(unsigned long& error) {
    const std::wstring product = productFolder();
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

std::wstring userReadAndDeleteSddl(const std::wstring& sid) {
    return L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRSD;;;" + sid + L")";
}

bool allowUserReadAndDelete(const std::wstring& file, unsigned long& error) {
    const std::wstring sid = currentUserSid();
    if (sid.empty()) {
        error = ERROR_NO_SUCH_USER;
        return false;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(userReadAndDeleteSddl(sid).c_str(),
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
        error = GetLastError();
        return false;
    }
    const bool ok = takeOver(file, descriptor, false, error);
    LocalFree(descriptor);
    return ok;
}

} // namespace tavrin::win32

#endif
