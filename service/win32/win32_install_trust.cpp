#include "win32/win32_install_trust.h"

#include "install_path.h"
#include "platform/win32/win32_final_path.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace tavrin::service {
namespace {

// Any of these lets its holder put other bytes where the path leads: change the file, remove or rename
// an entry (DELETE on it, FILE_DELETE_CHILD on its folder), add a file beside the program (FILE_ADD_FILE
// is FILE_WRITE_DATA), or rewrite the access list or owner. FILE_ADD_SUBDIRECTORY is not among them for
// a folder: a new folder replaces no entry, and the volume root grants it to every user.
constexpr ACCESS_MASK kChangeRights = DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_DATA | FILE_DELETE_CHILD;
constexpr ACCESS_MASK kFileOnlyRights = FILE_APPEND_DATA;

// LocalSystem, Administrators, NT SERVICE\TrustedInstaller.
constexpr const wchar_t* kTrustedSids[] = {
    L"S-1-5-18",
    L"S-1-5-32-544",
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
#ifdef TAVRIN_TEST_TRUSTED_SID
    // Only in the build the Wine test runs: Wine keeps no owner of a file, each is its one user's.
    TAVRIN_TEST_TRUSTED_SID,
#endif
};

bool trustedSid(PSID sid) {
    for (const wchar_t* text : kTrustedSids) {
        PSID trusted = nullptr;
        if (!ConvertStringSidToSidW(text, &trusted))
            continue;
        const bool same = EqualSid(sid, trusted) != 0;
        LocalFree(trusted);
        if (same)
            return true;
    }
    return false;
}

std::wstring sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return L"an unknown account";
    std::wstring out = text;
    LocalFree(text);
    return out;
}

std::wstring errorText(DWORD error) {
    return L"error " + std::to_wstring(error);
}

// The reason one file or folder is unsafe, or empty.
std::wstring entryReason(const std::wstring& path, bool file) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return path + L": " + errorText(GetLastError());
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder == file)
        return path + (file ? L" is not a file" : L" is not a folder");
    // A link could lead anywhere its maker chooses later.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return path + L" is a reparse point";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD got = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, nullptr, nullptr, &descriptor);
    if (got != ERROR_SUCCESS)
        return path + L": its security cannot be read: " + errorText(got);
    std::wstring reason = descriptorReason(path, descriptor, file);
    LocalFree(descriptor);
    return reason;
}

} // namespace

std::wstring descriptorReason(const std::wstring& name, PSECURITY_DESCRIPTOR descriptor, bool file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
        return name + L": its security cannot be read: " + errorText(GetLastError());
    if (!owner || !trustedSid(owner))
        return name + L" is owned by " + (owner ? sidText(owner) : std::wstring(L"no one")) +
               L", not by SYSTEM, Administrators or TrustedInstaller";
    // No list and an empty (null) one both let everyone do anything.
    if (!present || !dacl)
        return name + L" has no access list, which grants everyone everything";
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    const ACCESS_MASK forbidden = kChangeRights | (file ? kFileOnlyRights : 0);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        // Deny entries take nothing away here: a grant counts wherever it stands in the list.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            continue;
        // It applies only to what is created below the folder.
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        ACCESS_MASK mask = allowed->Mask;
        MapGenericMask(&mask, &mapping);
        PSID trustee = &allowed->SidStart;
        if ((mask & forbidden) != 0 && !trustedSid(trustee))
            return name + L" lets " + sidText(trustee) + L" change it";
    }
    return {};
}

CheckedProgram checkedProgram(const std::wstring& path) {
    // The final path, so that each folder checked is one the file really sits in, and the path the
    // service manager is given leads to the file checked whatever a link on the way later points at.
    unsigned long error = 0;
    const std::wstring final = win32::finalPath(path, error);
    if (final.empty())
        return {path, path + L": its final path cannot be read: " + errorText(error)};
    const InstallPath place = installPath(
        final, [](const std::wstring& root) { return GetDriveTypeW(root.c_str()) == DRIVE_FIXED; });
    if (!place.reason.empty())
        return {place.path, place.reason};
    std::wstring current = place.path;
    for (bool file = true;; file = false) {
        if (auto reason = entryReason(current, file); !reason.empty())
            return {place.path, reason};
        if (current.size() <= place.rootLength)
            return {place.path, {}};
        const auto slash = current.rfind(L'\\');
        current.resize(slash < place.rootLength ? place.rootLength : slash);
    }
}

} // namespace tavrin::service
