/*
 * Prepares and starts the core as a Windows process. The constructor works out the config path and
 * creates a job object, writeConfig stores the document in a private folder, and launch compares
 * the executable's hash with the expected digest before starting it. launch only passes the
 * config's path on the command line, so the file has to be written first. The process object it
 * returns owns the process handle, while the host keeps the job. Failures are reported as false,
 * null or an empty string.
 */
#include "win32/win32_core_host.h"

#include "names.h"
#include "service_pipe/service_pipe.h"

#include <bcrypt.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <array>
#include <vector>

namespace tavrin::service {

namespace {

// Full control for LocalSystem and administrators, nothing inherited from the parent.
constexpr wchar_t kPrivateFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Starts with a backslash because corePath appends it directly to a folder without one at its end.
constexpr wchar_t kCoreFileName[] = L"\\sing-box.exe";

// SHA-256 of the file's bytes as lower-case hex; empty on failure.
std::string sha256Hex(HANDLE file) {
    // Both handles start null so that the cleanup below closes only what was opened.
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::array<unsigned char, 32> digest{};
    bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
              BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    std::vector<unsigned char> buffer(65536);
    while (ok) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), DWORD(buffer.size()), &read, nullptr)) {
            ok = false;
            break;
        }
        // A successful read of zero bytes marks the end of the file.
        if (read == 0)
            break;
        ok = BCryptHashData(hash, buffer.data(), read, 0) == 0;
    }
    ok = ok && BCryptFinishHash(hash, digest.data(), ULONG(digest.size()), 0) == 0;
    if (hash)
        BCryptDestroyHash(hash);
    if (algorithm)
        BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first: 0xA7 becomes "a7".
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

// Owns the process handle, and destroying the object ends a core that still runs. A null handle
// means the process was ended or found to have ended.
class Win32CoreProcess final : public CoreProcess {
public:
    explicit Win32CoreProcess(HANDLE process) : _process(process) {}
    ~Win32CoreProcess() override {
        if (_process)
            terminate();
    }

    bool running() override {
        DWORD code = 0;
        if (_process && GetExitCodeProcess(_process, &code) && code == STILL_ACTIVE)
            return true;
        // Once the end is seen the handle is gone, and later calls answer false from the null
        // test.
        release();
        return false;
    }

    void terminate() override {
        if (!_process)
            return;
        TerminateProcess(_process, 0);
        // TerminateProcess returns before the process is gone, so this waits for the real end, at
        // most kCoreStopWait.
        WaitForSingleObject(_process, DWORD(kCoreStopWait.count()));
        release();
    }

private:
    void release() {
        if (_process)
            CloseHandle(_process);
        _process = nullptr;
    }

    HANDLE _process;
};

} // namespace

std::wstring exePath() {
    // A path that fills the buffer was cut short: grow it until the whole path fits.
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0)
            return {};
        if (n < path.size())
            return std::wstring(path.data(), n);
        // The sizes tried are 260, 520, 1040 and so on.
        path.resize(path.size() * 2);
    }
}

// "C:\App\svc.exe" gives "C:\App"; a path without a backslash comes back whole.
std::wstring folderOf(const std::wstring& path) {
    const auto slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(0, slash);
}

std::wstring exeDirectory() {
    return folderOf(exePath());
}

std::wstring corePath(const std::wstring& exeDirectory) {
    return exeDirectory + kCoreFileName;
}

Win32CoreHost::Win32CoreHost(std::wstring exeDirectory, std::string coreDigest)
    : _exeDirectory(std::move(exeDirectory)), _coreDigest(std::move(coreDigest)) {
    // sha256Hex writes lower case and launch compares exactly, so a digest in capitals would never
    // match.
    for (auto& c : _coreDigest) {
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    }
    // If the lookup fails, both paths stay empty, and writeConfig and launch then refuse to work.
    PWSTR localAppData = nullptr;
    // For LocalSystem this is the system profile's folder, which only SYSTEM and administrators may write.
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &localAppData) == S_OK) {
        _folder = std::wstring(localAppData) + L"\\" + pipe::widen(pipe::kServiceName);
        _configPath = _folder + L"\\" + pipe::widen(kConfigFileName);
    }
    // Needed after a failed lookup too; a null pointer is accepted.
    CoTaskMemFree(localAppData);

    _job = CreateJobObjectW(nullptr, nullptr);
    if (_job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // Windows ends the processes in the job when its last handle closes, which also happens
        // when the service itself dies.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(_job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            // A job without this limit would not end the core, so it is dropped and launch skips
            // the assignment.
            CloseHandle(_job);
            _job = nullptr;
        }
    }
}

Win32CoreHost::~Win32CoreHost() {
    closeJob();
}

void Win32CoreHost::closeJob() {
    if (_job)
        CloseHandle(_job);
    _job = nullptr;
}

bool Win32CoreHost::ensurePrivateFolder() {
    if (_folder.empty())
        return false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderSddl, SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const bool created = CreateDirectoryW(_folder.c_str(), &attributes) != 0;
    LocalFree(descriptor);
    if (created)
        return true;
    // An existing entry must be a plain folder, not a link that leads elsewhere.
    const DWORD existing = GetFileAttributesW(_folder.c_str());
    return existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) &&
           !(existing & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool Win32CoreHost::writeConfig(const std::string& document) {
    if (!ensurePrivateFolder())
        return false;
    // Replaces an earlier config entirely. With no sharing, nobody else can open the file until it
    // is closed.
    const HANDLE file = CreateFileW(_configPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    std::string_view rest = document;
    bool ok = true;
    while (ok && !rest.empty()) {
        DWORD written = 0;
        // Requiring progress keeps a write that succeeds with zero bytes from looping forever.
        ok = WriteFile(file, rest.data(), DWORD(rest.size()), &written, nullptr) && written > 0;
        rest.remove_prefix(written);
    }
    // CloseHandle stands first so that it runs even after a failed write; with the operands
    // swapped the handle would leak.
    return CloseHandle(file) && ok;
}

void Win32CoreHost::removeConfig() {
    if (!_configPath.empty())
        DeleteFileW(_configPath.c_str());
}

std::unique_ptr<CoreProcess> Win32CoreHost::launch() {
    // sha256Hex returns an empty string on failure, so an empty expected digest would match a file
    // that could not be hashed.
    if (_coreDigest.empty() || _configPath.empty())
        return nullptr;
    const std::wstring core = corePath(_exeDirectory);
    // Held without write or delete sharing until the process exists, so the file hashed is the one run.
    const HANDLE image = CreateFileW(core.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (image == INVALID_HANDLE_VALUE)
        return nullptr;
    if (sha256Hex(image) != _coreDigest) {
        CloseHandle(image);
        return nullptr;
    }
    // CreateProcessW may write to its command line, so this must be a modifiable string. The
    // quotes keep paths with spaces whole.
    std::wstring commandLine = L"\"" + core + L"\" run -c \"" + _configPath + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    // Created suspended so that the job assignment comes before the core's first instruction. If
    // it ran first, a child it started early would be outside the job.
    const BOOL created =
        CreateProcessW(core.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, _exeDirectory.c_str(), &startup, &info);
    CloseHandle(image);
    if (!created)
        return nullptr;
    if (_job)
        AssignProcessToJobObject(_job, info.hProcess);
    ResumeThread(info.hThread);
    // Only the thread handle is closed here; the process handle passes to the returned object.
    CloseHandle(info.hThread);
    return std::make_unique<Win32CoreProcess>(info.hProcess);
}

} // namespace tavrin::service
