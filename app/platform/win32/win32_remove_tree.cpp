#include "platform/win32/win32_remove_tree.h"

#ifdef _WIN32

#include "platform/win32/win32_final_path.h"

#include <windows.h>

#include <winternl.h>

#include <algorithm>

namespace tavrin::win32 {

namespace {

constexpr ACCESS_MASK kEntryAccess = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Others may read and write, but neither rename nor remove what is held.
constexpr ULONG kEntryShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : _handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() {
        if (_handle)
            CloseHandle(_handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return _handle; }

private:
    HANDLE _handle;
};

// name, opened below folder as itself (a reparse point is not followed), with access.
HANDLE openBelow(HANDLE folder, const std::wstring& name, ACCESS_MASK access) {
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = USHORT(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE opened = nullptr;
    const NTSTATUS result =
        NtOpenFile(&opened, access, &attributes, &status, kEntryShare,
                   FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT);
    return result >= 0 ? opened : nullptr;
}

// The entry's attributes as the handle has them; 0 when unreadable.
DWORD attributesOf(HANDLE entry) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) ? tag.FileAttributes
                                                                                       : 0;
}

bool deleteHeld(HANDLE entry) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

std::vector<std::wstring> namesIn(HANDLE folder) {
    std::vector<std::wstring> names;
    std::vector<unsigned char> buffer(64 * 1024);
    for (auto kind = FileIdBothDirectoryRestartInfo;
         GetFileInformationByHandleEx(folder, kind, buffer.data(), DWORD(buffer.size()));
         kind = FileIdBothDirectoryInfo) {
        for (std::size_t offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                names.push_back(std::move(name));
            if (entry->NextEntryOffset == 0)
                break;
            offset += entry->NextEntryOffset;
        }
    }
    return names;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// folderFinal: the held folder's final path. An entry whose final path is not the folder's and its own
// name was reached through a link that the open followed all the same (Wine follows the file system's
// links): it is neither entered nor deleted, as that would be what the link leads to.
bool removeEntries(HANDLE folder, const std::wstring& folderPath, const std::wstring& folderFinal,
                   const std::vector<std::wstring>& keep,
                   const std::function<void(const std::wstring&)>& afterLook) {
    bool removed = true;
    for (const std::wstring& name : namesIn(folder)) {
        if (std::find(keep.begin(), keep.end(), name) != keep.end())
            continue;
        const std::wstring entryPath = folderPath + L"\\" + name;
        if (afterLook)
            afterLook(entryPath);
        // A link may not open for listing (one to a file): deleting it needs no more.
        HANDLE opened = openBelow(folder, name, kEntryAccess);
        if (!opened)
            opened = openBelow(folder, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
        const Handle entry(opened);
        const DWORD attributes = entry.get() ? attributesOf(entry.get()) : 0;
        unsigned long error = 0;
        const std::wstring entryFinal = entry.get() ? finalPathOf(entry.get(), error) : std::wstring();
        if (attributes == 0 || !samePath(entryFinal, folderFinal + L"\\" + name)) {
            removed = false;
            continue;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            removed = removeEntries(entry.get(), entryPath, entryFinal, {}, afterLook) && removed;
        // Marked here, gone once the handle closes: a folder once it is empty, a link as itself.
        removed = deleteHeld(entry.get()) && removed;
    }
    return removed;
}

} // namespace

bool removeTreeByHandle(const std::wstring& path, const std::vector<std::wstring>& keep,
                        const std::function<void(const std::wstring& entry)>& afterLook) {
    const Handle root(CreateFileW(path.c_str(), kEntryAccess, kEntryShare, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!root.get())
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    const DWORD attributes = attributesOf(root.get());
    if (attributes == 0)
        return false;
    // What is held is the entry named only when no folder on the way to it is a link: a file too, which
    // would otherwise be another folder's file of that name.
    wchar_t full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(path.c_str(), DWORD(std::size(full)), full, nullptr);
    unsigned long error = 0;
    const std::wstring held = finalPathOf(root.get(), error);
    const std::wstring named = held.starts_with(L"\\\\?\\") ? held.substr(4) : held;
    if (n == 0 || n >= std::size(full) || !samePath(named, std::wstring(full, n)))
        return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return deleteHeld(root.get());
    const bool removed = removeEntries(root.get(), path, held, keep, afterLook);
    return keep.empty() ? deleteHeld(root.get()) && removed : removed;
}

} // namespace tavrin::win32

#endif
