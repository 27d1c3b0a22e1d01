// A Windows test client for the core service under Wine, installed beside it as tavrin_vpn.exe. Each run
// does one thing and prints its outcome on one line:
//   send TEXT        TEXT (with \r, \n and \\ escapes) to the service's pipe; prints the reply, escaped
//   start-builder    START of a document the application's builder writes
//   start-refused    START of a document that names a file
//   pipe-dacl        the access list of the pipe, as SDDL
//   pipe-rights      what that list grants an authenticated user who is not an administrator
//   secure PATH SDDL gives PATH the owner and protected access list of SDDL; prints them as read back
//   trust-table      the install check's rule over a table of owners and access lists
//   state            the service's state in the service manager and its process id
//   binary-path      the program path the service manager starts
//   start-service    starts the service through the service manager and waits until it runs
//   stop-service     stops the service through the service manager and waits until it is stopped
//   kill-service     ends the service's process without letting it clean up
//   alive PID [MS]   "alive" or "gone", waiting at most MS (5000) for a process that is ending
//   image PID        the process's image path
//   kill PID         ends the process
//   sleep            waits until it is ended
// and, through the application's Windows layer:
//   layer-pipe       PING, STATUS, a START of a builder document, STATUS and STOP; prints the replies
//   layer-places     a PING answered while another caller holds its connection; with every place
//                    of the service taken and one caller waiting, a further one finds the pipe busy;
//                    a freed place serves the waiting caller
//   layer-absent     opens the pipe while no service runs: "not found"
//   layer-silent     a read limit against a server of its own that never answers, and the server
//                    check refusing that server as the service
//   layer-protect    a data protection round trip and a tampered blob
//   layer-job        starts "sleep" in a kill-on-close job; prints its own and the child's process id
//   layer-console    console control events through the layer's handler
//   layer-instance   the single-instance mutex: claims it, shows a minimised window and starts a second
//                    instance of itself (layer-instance-second), which must find the first
//   layer-theme      the title bar's theme from the user's AppsUseLightTheme value, and its change message
//   layer-limits     callers cut by the service's line and write limits
//   layer-locked     the locked file against another program of the same user (layer-locked-other)
//   layer-written    a locked file written through its hold, read as the core reads its document
//   layer-codepages  text through the code pages
//   layer-network    the network adapters' kinds
//   layer-url        a URL handed to the handler of its scheme (url-received, as registered)
//   layer-environment  the variables a child started with the system programs' environment block sees
//                    (print-environment FILE)
//   layer-admin-folder the elevated runtime folder, and what its access list grants a user
//   layer-backup-share the proxy backup in that folder shared with the user for reading and deleting, and
//                    what its list grants a user who is no administrator
//   layer-remove-tree  the removal by handle with a folder swapped for a link mid-walk

#include "names.h"
#include "platform/win32/win32_admin_folder.h"
#include "platform/win32/win32_code_pages.h"
#include "platform/win32/win32_console_events.h"
#include "platform/win32/win32_job.h"
#include "platform/win32/win32_locked_file.h"
#include "platform/win32/win32_network_adapter.h"
#include "platform/win32/win32_pipe_client.h"
#include "platform/win32/win32_remove_tree.h"
#include "platform/win32/win32_single_instance.h"
#include "platform/win32/win32_system_environment.h"
#include "platform/win32/win32_title_bar.h"
#include "platform/win32/win32_url_opener.h"
#include "platform/win32/win32_user_data.h"
#include "service_pipe/service_pipe.h"
#include "tunnel_core/sample_documents.h"
#include "win32/win32_install_trust.h"

// winsock2.h before the others, as iphlpapi.h needs it.
#include <winsock2.h>

#include <windows.h>

#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::wstring kPipeName = tavrin::pipe::widen(tavrin::pipe::kPipeName);
const std::wstring kServiceName = tavrin::pipe::widen(tavrin::pipe::kServiceName);
constexpr DWORD kConnectLimitMs = 10000;
constexpr DWORD kRunLimitMs = 20000;

std::string unescape(const std::wstring& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = text[i];
        if (c == L'\\' && i + 1 < text.size()) {
            const auto next = text[++i];
            out.push_back(next == L'r' ? '\r' : next == L'n' ? '\n' : char(next));
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else
            out.push_back(c);
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = unsigned((unsigned char)bytes[i]) << 16 |
                           unsigned((unsigned char)bytes[i + 1]) << 8 | unsigned((unsigned char)bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(alphabet[(v >> shift) & 63]);
    }
    if (i < bytes.size()) {
        unsigned v = unsigned((unsigned char)bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= unsigned((unsigned char)bytes[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

HANDLE openPipe(DWORD access) {
    const auto until = GetTickCount64() + kConnectLimitMs;
    while (GetTickCount64() < until) {
        const HANDLE pipe = CreateFileW(kPipeName.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            return pipe;
        if (GetLastError() == ERROR_PIPE_BUSY)
            WaitNamedPipeW(kPipeName.c_str(), 1000);
        else
            Sleep(50);
    }
    return INVALID_HANDLE_VALUE;
}

// The access the application's pipe client asks for.
constexpr DWORD kClientAccess = tavrin::win32::kPipeClientAccess;

// Sends the text and reads until every line sent has its reply or the service closes.
int exchange(const std::string& text) {
    const HANDLE pipe = openPipe(kClientAccess);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("no pipe (error %lu)\n", GetLastError());
        return 1;
    }
    DWORD written = 0;
    if (!WriteFile(pipe, text.data(), DWORD(text.size()), &written, nullptr) || written != text.size()) {
        std::printf("write failed (error %lu)\n", GetLastError());
        CloseHandle(pipe);
        return 1;
    }
    std::size_t expected = 0;
    for (char c : text)
        expected += c == '\n';
    std::string reply;
    std::size_t lines = 0;
    char buffer[4096];
    DWORD read = 0;
    while (lines < std::max<std::size_t>(expected, 1) &&
           ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        reply.append(buffer, read);
        for (DWORD i = 0; i < read; ++i)
            lines += buffer[i] == '\n';
    }
    CloseHandle(pipe);
    std::printf("%s\n", escape(reply).c_str());
    return 0;
}

// A caller that sends nothing: its reply, and how long the service took to close it after the open
// (the bounded moment a denied caller is given, on a refusal thread): within 2 s or not, then the time.
int silentWait() {
    const ULONGLONG opened = GetTickCount64();
    const HANDLE pipe = openPipe(kClientAccess);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("no pipe (error %lu)\n", GetLastError());
        return 1;
    }
    std::string reply;
    char buffer[256];
    DWORD read = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0)
        reply.append(buffer, read);
    const ULONGLONG took = GetTickCount64() - opened;
    CloseHandle(pipe);
    std::printf("%s %s\nclosed after %llu ms\n", escape(reply).c_str(),
                took > 2000 ? "closed after over 2 s" : "closed within 2 s", took);
    return 0;
}

// The pipe's security descriptor, parts as asked, opened as the clients open it: nothing when there is
// no pipe (said on standard output), empty when the descriptor cannot be read.
std::optional<std::vector<char>> pipeSecurity(SECURITY_INFORMATION parts) {
    const HANDLE pipe = openPipe(kClientAccess);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("no pipe (error %lu)\n", GetLastError());
        return std::nullopt;
    }
    std::vector<char> descriptor(4096);
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(pipe, parts, descriptor.data(), DWORD(descriptor.size()), &needed))
        descriptor.clear();
    CloseHandle(pipe);
    return descriptor;
}

std::string narrow(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; *p; ++p)
        out.push_back(char(*p));
    return out;
}

// Wine keeps a file's owner and access list only where the file system keeps extended attributes; what
// is read back shows whether it did.
int secure(const wchar_t* path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR wanted = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &wanted, nullptr)) {
        std::printf("bad SDDL\n");
        return 1;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(wanted, &owner, &defaulted);
    GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
    const DWORD set = SetNamedSecurityInfoW(const_cast<LPWSTR>(path), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                PROTECTED_DACL_SECURITY_INFORMATION,
                                            owner, nullptr, dacl, nullptr);
    LocalFree(wanted);
    if (set != ERROR_SUCCESS) {
        std::printf("not set: error %lu\n", set);
        return 1;
    }
    constexpr SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR got = nullptr;
    LPWSTR text = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &got) !=
            ERROR_SUCCESS ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorW(got, SDDL_REVISION_1, parts, &text, nullptr)) {
        std::printf("not read back\n");
        LocalFree(got);
        return 1;
    }
    std::printf("%s\n", narrow(text).c_str());
    LocalFree(text);
    LocalFree(got);
    return 0;
}

// The install check's rule over security descriptors written as SDDL: who may own the program and its
// folders, and which grants let someone else replace it. Prints every row that decides otherwise.
int trustTable() {
    constexpr const wchar_t* kTi = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    const std::wstring ti = kTi;
    const std::wstring ownedBy = L", not by SYSTEM, Administrators or TrustedInstaller";
    const std::wstring usersChange = L"X lets S-1-5-32-545 change it";
    struct Row {
        const char* name;
        std::wstring sddl;
        bool file;
        std::wstring reason;
    };
    const std::vector<Row> rows = {
        {"SYSTEM's, users read and run", L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", true, L""},
        {"Administrators'", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", false, L""},
        {"TrustedInstaller's", L"O:" + ti + L"D:P(A;;FA;;;" + ti + L")(A;;0x1200a9;;;BU)", true, L""},
        {"an empty list grants no one", L"O:SYD:P", true, L""},
        {"owned by Users", L"O:BUD:P(A;;FA;;;SY)", true, L"X is owned by S-1-5-32-545" + ownedBy},
        {"owned by a user", L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)", false,
         L"X is owned by S-1-5-21-1-2-3-1001" + ownedBy},
        {"owned by no one", L"D:P(A;;FA;;;SY)", true, L"X is owned by no one" + ownedBy},
        {"no access list", L"O:SY", true, L"X has no access list, which grants everyone everything"},
        {"users: full control", L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BU)", true, usersChange},
        {"users: generic write", L"O:SYD:P(A;;GW;;;BU)", true, usersChange},
        {"users: generic all", L"O:SYD:P(A;;GA;;;BU)", false, usersChange},
        {"users: file write", L"O:SYD:P(A;;FW;;;BU)", true, usersChange},
        {"users: delete", L"O:SYD:P(A;;SD;;;BU)", true, usersChange},
        {"users: rewrite the list", L"O:SYD:P(A;;WD;;;BU)", true, usersChange},
        {"users: take ownership", L"O:SYD:P(A;;WO;;;BU)", false, usersChange},
        {"users: add a file to the folder", L"O:SYD:P(A;;0x2;;;BU)", false, usersChange},
        {"users: delete in the folder", L"O:SYD:P(A;;0x40;;;BU)", false, usersChange},
        {"users: append to the file", L"O:SYD:P(A;;0x4;;;BU)", true, usersChange},
        {"users: add a subfolder", L"O:SYD:P(A;;0x4;;;BU)", false, L""},
        {"everyone: full control", L"O:SYD:P(A;;FA;;;WD)", false, L"X lets S-1-1-0 change it"},
        {"users: full control, inherited below", L"O:SYD:P(A;OICI;FA;;;BU)", false, usersChange},
        {"users: full control, for what is created below only", L"O:SYD:P(A;OICIIO;FA;;;BU)", false, L""},
        {"users: denied", L"O:SYD:P(D;;FA;;;BU)(A;;0x1200a9;;;BU)", true, L""},
        {"users: denied, then granted", L"O:SYD:P(D;;FA;;;BU)(A;;FA;;;BU)", true, usersChange},
    };
    int wrong = 0;
    for (const Row& row : rows) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(row.sddl.c_str(), SDDL_REVISION_1,
                                                                  &descriptor, nullptr)) {
            std::printf("%s: bad SDDL (error %lu); ", row.name, GetLastError());
            ++wrong;
            continue;
        }
        const std::wstring reason = tavrin::service::descriptorReason(L"X", descriptor, row.file);
        LocalFree(descriptor);
        if (reason != row.reason) {
            std::printf("%s: wanted [%s], got [%s]; ", row.name, narrow(row.reason.c_str()).c_str(),
                        narrow(reason.c_str()).c_str());
            ++wrong;
        }
    }
    // A null access list, built by hand: Wine reads SDDL's NO_ACCESS_CONTROL as an empty list.
    SECURITY_DESCRIPTOR open{};
    PSID system = nullptr;
    InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
    ConvertStringSidToSidW(L"S-1-5-18", &system);
    SetSecurityDescriptorOwner(&open, system, FALSE);
    SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
    const std::wstring openReason = tavrin::service::descriptorReason(L"X", &open, true);
    LocalFree(system);
    if (openReason != L"X has no access list, which grants everyone everything") {
        std::printf("a null access list: got [%s]; ", narrow(openReason.c_str()).c_str());
        ++wrong;
    }
    std::printf(wrong == 0 ? "every row as wanted\n" : "\n");
    return wrong == 0 ? 0 : 1;
}

int pipeDacl() {
    auto descriptor = pipeSecurity(DACL_SECURITY_INFORMATION);
    if (!descriptor)
        return 1;
    std::string sddl = "none";
    if (!descriptor->empty()) {
        LPWSTR text = nullptr;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor->data(), SDDL_REVISION_1,
                                                                 DACL_SECURITY_INFORMATION, &text, nullptr)) {
            sddl.clear();
            for (const wchar_t* p = text; *p; ++p)
                sddl.push_back(char(*p));
            LocalFree(text);
        }
    }
    std::printf("%s\n", sddl.c_str());
    return 0;
}

// The rights the pipe's own access list gives an authenticated user who is not an administrator: the
// caller's token with the Administrators group and LocalSystem made deny-only, checked with AccessCheck
// (Wine does not apply a pipe's access list to an open or a new instance itself).
// This process's token with the Administrators group and SYSTEM for deny only, as an impersonation
// token for AccessCheck: an authenticated user who is no administrator. Null when it cannot be made.
HANDLE userOnlyToken() {
    HANDLE own = nullptr;
    HANDLE restricted = nullptr;
    HANDLE user = nullptr;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    PSID system = nullptr;
    AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                             &admins);
    AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
    SID_AND_ATTRIBUTES denyOnly[2] = {{admins, 0}, {system, 0}};
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own) &&
        CreateRestrictedToken(own, 0, 2, denyOnly, 0, nullptr, 0, nullptr, &restricted))
        DuplicateToken(restricted, SecurityImpersonation, &user);
    if (restricted)
        CloseHandle(restricted);
    if (own)
        CloseHandle(own);
    FreeSid(admins);
    FreeSid(system);
    return user;
}

// Whether descriptor grants token all of access (file rights; generic ones mapped as for a file).
bool accessGranted(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD access) {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&access, &mapping);
    PRIVILEGE_SET privileges{};
    DWORD privilegesSize = sizeof privileges;
    DWORD given = 0;
    BOOL status = FALSE;
    return AccessCheck(descriptor, token, access, &mapping, &privileges, &privilegesSize, &given, &status) &&
           status;
}

// What the list of sddl (owner and list, as the layer sets them) grants a user who is no administrator, of
// the named file rights: "a, b", "nothing", or "(no restricted token)". AccessCheck refuses a descriptor
// without a group, which a file always has: it is given one.
std::string userRights(std::wstring sddl, std::initializer_list<std::pair<const char*, DWORD>> named) {
    if (sddl.starts_with(L"O:BAD:"))
        sddl.insert(4, L"G:BA");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return "(no descriptor)";
    const HANDLE user = userOnlyToken();
    if (!user) {
        LocalFree(descriptor);
        return "(no restricted token)";
    }
    std::string rights;
    for (const auto& [name, access] : named) {
        if (accessGranted(descriptor, user, access))
            rights += std::string(rights.empty() ? "" : ", ") + name;
    }
    CloseHandle(user);
    LocalFree(descriptor);
    return rights.empty() ? "nothing" : rights;
}

int pipeRights() {
    auto security =
        pipeSecurity(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    if (!security)
        return 1;
    std::vector<char>& descriptor = *security;
    const bool read = !descriptor.empty();
    const HANDLE user = read ? userOnlyToken() : nullptr;
    if (!user) {
        std::printf("no restricted token (error %lu)\n", GetLastError());
        return 1;
    }
    const auto granted = [&](DWORD access) { return accessGranted(descriptor.data(), user, access); };
    const bool clients = granted(kClientAccess);
    const bool genericWrite = granted(GENERIC_READ | GENERIC_WRITE);
    const bool createInstance = granted(FILE_CREATE_PIPE_INSTANCE);
    CloseHandle(user);
    std::printf("%s; %s; %s\n", clients ? "opens as the clients do" : "cannot open as the clients do",
                genericWrite ? "generic write granted" : "no generic write",
                createInstance ? "may create an instance" : "no new instance");
    return 0;
}

struct Service {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    ~Service() {
        if (service)
            CloseServiceHandle(service);
        if (manager)
            CloseServiceHandle(manager);
    }
    bool open() {
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        service = manager ? OpenServiceW(manager, kServiceName.c_str(), SERVICE_ALL_ACCESS) : nullptr;
        return service != nullptr;
    }
    SERVICE_STATUS_PROCESS status() {
        SERVICE_STATUS_PROCESS s{};
        DWORD needed = 0;
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed);
        return s;
    }
};

const char* stateName(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED:
        return "STOPPED";
    case SERVICE_START_PENDING:
        return "START_PENDING";
    case SERVICE_STOP_PENDING:
        return "STOP_PENDING";
    case SERVICE_RUNNING:
        return "RUNNING";
    default:
        return "OTHER";
    }
}

int serviceCommand(const std::wstring& what) {
    Service s;
    if (!s.open()) {
        std::printf("no service (error %lu)\n", GetLastError());
        return 1;
    }
    if (what == L"state") {
        const auto status = s.status();
        std::printf("%s %lu\n", stateName(status.dwCurrentState), status.dwProcessId);
        return 0;
    }
    if (what == L"binary-path") {
        std::vector<BYTE> buffer(8192);
        DWORD needed = 0;
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!QueryServiceConfigW(s.service, config, DWORD(buffer.size()), &needed))
            return 1;
        std::string path;
        for (const wchar_t* p = config->lpBinaryPathName; *p; ++p)
            path.push_back(char(*p));
        std::printf("%s\n", path.c_str());
        return 0;
    }
    if (what == L"start-service") {
        StartServiceW(s.service, 0, nullptr);
        const auto until = GetTickCount64() + 15000;
        while (s.status().dwCurrentState != SERVICE_RUNNING && GetTickCount64() < until)
            Sleep(50);
        std::printf("%s\n", stateName(s.status().dwCurrentState));
        return 0;
    }
    if (what == L"stop-service") {
        SERVICE_STATUS ignored{};
        ControlService(s.service, SERVICE_CONTROL_STOP, &ignored);
        const auto until = GetTickCount64() + 15000;
        while (s.status().dwCurrentState != SERVICE_STOPPED && GetTickCount64() < until)
            Sleep(50);
        std::printf("%s\n", stateName(s.status().dwCurrentState));
        return 0;
    }
    // kill-service
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, s.status().dwProcessId);
    if (!process || !TerminateProcess(process, 9) || WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) {
        std::printf("kill failed (error %lu)\n", GetLastError());
        return 1;
    }
    CloseHandle(process);
    std::printf("killed\n");
    return 0;
}

DWORD number(const std::wstring& text) {
    return DWORD(std::wcstoul(text.c_str(), nullptr, 10));
}

int alive(const std::wstring& pid, DWORD waitMs) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, number(pid));
    // A process just ended may take a moment to be reaped.
    const bool running = process && WaitForSingleObject(process, waitMs) == WAIT_TIMEOUT;
    if (process)
        CloseHandle(process);
    std::printf(running ? "alive\n" : "gone\n");
    return 0;
}

int image(const std::wstring& pid) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, number(pid));
    wchar_t path[MAX_PATH * 4];
    DWORD size = DWORD(std::size(path));
    const bool read = process && QueryFullProcessImageNameW(process, 0, path, &size);
    if (process)
        CloseHandle(process);
    std::printf("%s\n", read ? narrow(std::wstring(path, size).c_str()).c_str() : "unknown");
    return read ? 0 : 1;
}

int kill(const std::wstring& pid) {
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, number(pid));
    const bool ended =
        process && TerminateProcess(process, 9) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    if (process)
        CloseHandle(process);
    std::printf(ended ? "killed\n" : "kill failed\n");
    return ended ? 0 : 1;
}

// The application's Windows layer.

using namespace std::chrono_literals;
namespace win32 = tavrin::win32;

std::wstring ownPath() {
    wchar_t path[MAX_PATH * 4];
    return std::wstring(path, GetModuleFileNameW(nullptr, path, DWORD(std::size(path))));
}

win32::PipeServerCheck serviceCheck() {
    // Wine reports the caller's own session for a pipe's server, so only the image step can be tried.
    const auto own = ownPath();
    return {own.substr(0, own.rfind(L'\\')) + L"\\" + tavrin::pipe::widen(tavrin::pipe::kServiceProgram) +
                L".exe",
            false};
}

const char* openErrorName(win32::PipeOpenError error) {
    switch (error) {
    case win32::PipeOpenError::None:
        return "opened";
    case win32::PipeOpenError::Busy:
        return "busy";
    case win32::PipeOpenError::NotFound:
        return "not found";
    case win32::PipeOpenError::Other:
        break;
    }
    return "refused";
}

// One command over one connection, as the application sends it: the reply line, or what went wrong.
std::string layerCommand(const std::string& line) {
    win32::PipeOpenResult opened;
    for (int attempt = 0; attempt < 20; ++attempt) {
        opened = win32::openPipe(kPipeName, serviceCheck());
        // Between two clients the service has no instance for a moment: the application retries both.
        if (opened.error == win32::PipeOpenError::Busy)
            win32::waitForPipe(kPipeName, 500ms);
        else if (opened.error == win32::PipeOpenError::NotFound)
            Sleep(50);
        else
            break;
    }
    if (!opened.connection)
        return openErrorName(opened.error);
    if (!opened.connection->write(line.data(), line.size(), 5s))
        return "write failed";
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        const auto bytes = opened.connection->readOnce(4096, 5s);
        if (bytes.empty())
            return reply + "(no reply)";
        reply.append(bytes.data(), bytes.size());
    }
    return reply;
}

int layerPipe() {
    std::string replies;
    for (const std::string& line : {std::string("PING\n"), std::string("STATUS\n"),
                                    "START " + base64(tavrin::testing::fullDocument().dump()) + "\n",
                                    std::string("STATUS\n"), std::string("STOP\n")})
        replies += layerCommand(line);
    std::printf("%s\n", escape(replies).c_str());
    return 0;
}

// Opens a connection as the application does, waiting out the moments the service has no listening
// instance; null when the pipe stays busy or absent.
std::unique_ptr<win32::PipeClientConnection> openWithRetries(std::chrono::milliseconds limit) {
    const auto until = GetTickCount64() + ULONGLONG(limit.count());
    do {
        auto opened = win32::openPipe(kPipeName, serviceCheck());
        if (opened.connection)
            return std::move(opened.connection);
        if (opened.error == win32::PipeOpenError::Busy)
            win32::waitForPipe(kPipeName, 100ms);
        else
            Sleep(20);
    } while (GetTickCount64() < until);
    return nullptr;
}

bool pingOver(win32::PipeClientConnection& connection, std::chrono::milliseconds limit) {
    if (!connection.write("PING\n", 5, 1s))
        return false;
    const auto reply = connection.readOnce(64, limit);
    return std::string(reply.data(), reply.size()) == "PONG\n";
}

int layerPlaces() {
    // One caller keeps its connection for longer than the answer may take, sending a line now and then.
    std::atomic<bool> holding{false};
    std::atomic<int> held{0};
    std::thread holder([&] {
        auto connection = openWithRetries(5s);
        for (int i = 0; connection && i < 14 && pingOver(*connection, 1s); ++i) {
            holding = true;
            held = i + 1;
            Sleep(250);
        }
        holding = false;
    });
    for (const auto until = GetTickCount64() + 5000; !holding && GetTickCount64() < until;)
        Sleep(20);
    const auto began = GetTickCount64();
    const std::string reply = layerCommand("PING\n");
    const auto took = GetTickCount64() - began;
    const bool stillHeld = holding.load();
    holder.join();
    const bool answered = reply == "PONG\n" && took < 3000 && stillHeld && held == 14;

    // Every place taken and one more caller connected and waiting, while each is inside its line limit.
    std::vector<std::unique_ptr<win32::PipeClientConnection>> served;
    bool allServed = true;
    for (int i = 0; i < tavrin::service::kMaxClients; ++i) {
        served.push_back(openWithRetries(2s));
        allServed = allServed && served.back() && pingOver(*served.back(), 1s);
    }
    // All still served at once: each answers again.
    for (auto& connection : served)
        allServed = allServed && connection && pingOver(*connection, 1s);
    auto waiting = openWithRetries(2s);
    const bool waitingSent = waiting && waiting->write("PING\n", 5, 1s);
    win32::waitForPipe(kPipeName, 300ms);
    const bool busy = win32::openPipe(kPipeName, serviceCheck()).error == win32::PipeOpenError::Busy;
    served.front().reset();
    const auto late = waitingSent ? waiting->readOnce(64, 3s) : std::vector<char>();
    const bool waitingServed = std::string(late.data(), late.size()) == "PONG\n";

    std::printf("%s; %s; %s\n", answered ? "answered while another holds" : "kept waiting",
                allServed && busy ? "busy beyond the places" : "not busy beyond the places",
                waitingServed ? "the waiting caller is served" : "the waiting caller is not served");
    return 0;
}

int layerAbsent() {
    std::printf("%s\n", openErrorName(win32::openPipe(kPipeName, serviceCheck()).error));
    return 0;
}

int layerSilent() {
    const std::wstring name = L"\\\\.\\pipe\\tavrin_wine_silent";
    // Two listening instances that accept and never answer.
    HANDLE instances[2];
    OVERLAPPED pending[2]{};
    for (int i = 0; i < 2; ++i) {
        instances[i] =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 2, 4096, 4096, 0, nullptr);
        pending[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (instances[i] == INVALID_HANDLE_VALUE)
            return 1;
        ConnectNamedPipe(instances[i], &pending[i]);
    }
    auto opened = win32::openPipe(name, {ownPath(), false});
    if (!opened.connection) {
        std::printf("own server %s\n", openErrorName(opened.error));
        return 1;
    }
    const auto began = GetTickCount64();
    const bool written = opened.connection->write("PING\n", 5, 1s);
    const auto reply = opened.connection->readOnce(4096, 300ms);
    const auto took = GetTickCount64() - began;
    const bool bounded = written && reply.empty() && took >= 250 && took < 3000;
    std::printf("%s; %s as the service\n", bounded ? "read ends at its limit" : "read not bounded",
                openErrorName(win32::openPipe(name, serviceCheck()).error));
    return 0;
}

int layerProtect() {
    const std::string secret = "refresh-token-\x01\x02-\xd0\x96";
    unsigned long error = 0;
    auto blob = win32::protectForUser(secret.data(), secret.size(), error);
    if (!blob) {
        std::printf("protect failed (error %lu)\n", error);
        return 1;
    }
    const auto back = win32::unprotectForUser(blob->data(), blob->size());
    const bool roundTrip = back && std::string(back->data(), back->size()) == secret &&
                           std::string(blob->data(), blob->size()).find(secret) == std::string::npos;
    (*blob)[blob->size() - 1] ^= 0x55;
    const bool tamperedRefused = !win32::unprotectForUser(blob->data(), blob->size());
    std::printf("%s; %s\n", roundTrip ? "round trip" : "no round trip",
                tamperedRefused ? "tampered refused" : "tampered accepted");
    return 0;
}

int layerJob() {
    void* job = win32::createKillOnCloseJob();
    std::wstring commandLine = L"\"" + ownPath() + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!job || !CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &info)) {
        std::printf("no child (error %lu)\n", GetLastError());
        return 1;
    }
    if (!win32::assignToJob(job, info.dwProcessId)) {
        TerminateProcess(info.hProcess, 1);
        std::printf("not assigned (error %lu)\n", GetLastError());
        return 1;
    }
    std::printf("%lu %lu\n", GetCurrentProcessId(), info.dwProcessId);
    std::fflush(stdout);
    for (;;)
        Sleep(INFINITE);
}

// The handler, installed, and driven as the system calls it: Wine does not raise console control events
// for a program whose standard handles are pipes (GenerateConsoleCtrlEvent fails), nor does it close a
// console, log off or shut down with it.
int layerConsole() {
    static std::atomic<int> requests{0};
    static std::string firstName;
    static std::atomic<ULONGLONG> preparedAt{0};
    constexpr DWORD kPreparationMs = 400;
    const bool installed = win32::installConsoleExitHandler(
        [](const char* name) {
            // The first comes before anyone can take it (the application object is not there yet).
            if (requests++ == 0)
                return false;
            firstName = name;
            // Stands in for the application's preparation on its event loop.
            std::thread([] {
                Sleep(kPreparationMs);
                preparedAt = GetTickCount64();
                win32::consoleExitPrepared();
            }).detach();
            return true;
        },
        5000ms);
    const bool again = win32::installConsoleExitHandler([](const char*) { return true; }, 5000ms);
    if (!installed || again) {
        std::printf("installed %d, installed again %d\n", int(installed), int(again));
        return 1;
    }
    // Nobody to take it: the system's own handling (the end of the process) goes on.
    const bool untaken = win32::answerConsoleEvent(CTRL_C_EVENT) == FALSE;
    // Ctrl+Break asks for the exit and is not held.
    const auto breakAt = GetTickCount64();
    const bool breakTaken = win32::answerConsoleEvent(CTRL_BREAK_EVENT) == TRUE && requests == 2 &&
                            firstName == "CTRL_BREAK_EVENT" && GetTickCount64() - breakAt < kPreparationMs;
    // A console closing while the preparation runs is held until it has ended.
    const bool closeHeld = win32::answerConsoleEvent(CTRL_CLOSE_EVENT) == TRUE && preparedAt != 0;
    // Later events make no second request, and an ending one is not held once the preparation is over.
    const auto laterAt = GetTickCount64();
    const bool later = win32::answerConsoleEvent(CTRL_C_EVENT) == TRUE &&
                       win32::answerConsoleEvent(CTRL_SHUTDOWN_EVENT) == TRUE &&
                       GetTickCount64() - laterAt < 500 && requests == 2;
    const bool unknownPassed = win32::answerConsoleEvent(0x77) == FALSE;
    std::printf("%s; %s; %s; %s\n", untaken ? "untaken passed on" : "untaken kept",
                breakTaken ? "break requests the exit" : "break made no request",
                closeHeld ? "close held until prepared" : "close not held",
                later && unknownPassed ? "once only" : "not once only");
    return 0;
}

constexpr wchar_t kWindowClass[] = L"RUNNER_WIN32_WINDOW";
constexpr wchar_t kWindowTitle[] = L"Tavrin VPN";
constexpr wchar_t kInstanceMutex[] = L"Local\\KelvorTavrinVpn.SingleInstance";

// Wine has no display here; its null display driver gives it windows all the same.
void useNullDisplay() {
    constexpr wchar_t driver[] = L"null";
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers", L"Graphics", REG_SZ, driver,
                    sizeof driver);
}

int layerInstanceSecond() {
    void* mutex = nullptr;
    const auto claim = win32::claimSingleInstance(kInstanceMutex, kWindowClass, kWindowTitle, &mutex);
    return claim == win32::InstanceClaim::AlreadyRuns && !mutex ? 10 : 11;
}

int layerInstance() {
    useNullDisplay();
    void* mutex = nullptr;
    if (win32::claimSingleInstance(kInstanceMutex, kWindowClass, kWindowTitle, &mutex) !=
        win32::InstanceClaim::First) {
        std::printf("first claim failed\n");
        return 1;
    }
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassW(&windowClass);
    const HWND window = CreateWindowExW(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, 10, 10, 826, 532,
                                        nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!window) {
        std::printf("no window (error %lu)\n", GetLastError());
        return 1;
    }
    ShowWindow(window, SW_SHOWMINIMIZED);
    const bool minimised = IsIconic(window) != 0;

    std::wstring commandLine = L"\"" + ownPath() + L"\" layer-instance-second";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION second{};
    DWORD secondExit = 0;
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &second)) {
        // The window's messages go on meanwhile, as in the host's loop.
        while (MsgWaitForMultipleObjects(1, &second.hProcess, FALSE, 10000, QS_ALLINPUT) ==
               WAIT_OBJECT_0 + 1) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
        }
        GetExitCodeProcess(second.hProcess, &secondExit);
        CloseHandle(second.hProcess);
        CloseHandle(second.hThread);
    }
    const bool restored = minimised && !IsIconic(window);
    const bool front = GetForegroundWindow() == window;
    DestroyWindow(window);
    win32::releaseSingleInstance(mutex);
    // Released, the mutex is free for the next start.
    void* next = nullptr;
    const bool freed = win32::claimSingleInstance(kInstanceMutex, kWindowClass, kWindowTitle, &next) ==
                       win32::InstanceClaim::First;
    win32::releaseSingleInstance(next);
    std::printf("%s; %s; %s; %s\n", secondExit == 10 ? "the second finds the first" : "the second runs",
                restored ? "restored" : "not restored", front ? "in front" : "not in front",
                freed ? "released" : "not released");
    return 0;
}

const char* themeName(win32::TitleBarTheme theme) {
    switch (theme) {
    case win32::TitleBarTheme::Dark:
        return "dark";
    case win32::TitleBarTheme::Light:
        return "light";
    case win32::TitleBarTheme::SystemDefault:
        break;
    }
    return "default";
}

// Each form of the value and the theme it gives, written as the user's setting would be.
int layerTheme() {
    constexpr wchar_t key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    constexpr wchar_t name[] = L"AppsUseLightTheme";
    const auto setDword = [&](DWORD value) {
        RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof value);
    };
    std::string seen;
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
    seen += themeName(win32::currentTitleBarTheme());
    setDword(0);
    seen += std::string(" ") + themeName(win32::currentTitleBarTheme());
    setDword(1);
    seen += std::string(" ") + themeName(win32::currentTitleBarTheme());
    constexpr wchar_t text[] = L"0";
    RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, text, sizeof text);
    seen += std::string(" ") + themeName(win32::currentTitleBarTheme());
    // Applied to a window, the dark setting is what it reports.
    setDword(0);
    useNullDisplay();
    const HWND window = CreateWindowExW(0, L"STATIC", L"theme", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                        nullptr, nullptr, nullptr);
    seen += std::string(" ") + (window ? themeName(win32::applyTitleBarTheme(window)) : "no-window");
    // The change message is recognised for its own window only.
    MSG change{window, win32::themeChangedMessage(), 0, 0, 0, {}};
    MSG elsewhere = change;
    elsewhere.hwnd = nullptr;
    MSG other = change;
    other.message = WM_SETTINGCHANGE;
    // The app theme's own settings change is one too; another area's is not.
    static const wchar_t immersiveArea[] = L"ImmersiveColorSet";
    static const wchar_t policyArea[] = L"Policy";
    MSG immersive = other;
    immersive.lParam = reinterpret_cast<LPARAM>(immersiveArea);
    MSG policy = other;
    policy.lParam = reinterpret_cast<LPARAM>(policyArea);
    const bool recognised = window && win32::isThemeChange(&change, window) &&
                            win32::isThemeChange(&immersive, window) &&
                            !win32::isThemeChange(&elsewhere, window) &&
                            !win32::isThemeChange(&other, window) && !win32::isThemeChange(&policy, window);
    seen += recognised ? "; change seen" : "; change not seen";
    if (window)
        DestroyWindow(window);
    std::printf("%s\n", seen.c_str());
    return 0;
}

// When the service cuts a connection: the first failing peek after since, with the most bytes seen
// waiting unread meanwhile; not cut within limitMs.
struct Cut {
    bool cut = false;
    ULONGLONG afterMs = 0;
    DWORD mostWaiting = 0;
};

Cut waitForCut(HANDLE pipe, ULONGLONG since, ULONGLONG limitMs) {
    Cut seen;
    for (;;) {
        const auto now = GetTickCount64();
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr))
            return {true, now - since, seen.mostWaiting};
        seen.mostWaiting = std::max(seen.mostWaiting, waiting);
        if (now - since >= limitMs)
            return seen;
        Sleep(50);
    }
}

// A caller held to the service's limits, on a connection of its own: sends text in one write and never
// reads; when the service cut it.
Cut heldCaller(const std::string& text) {
    const HANDLE pipe = openPipe(kClientAccess);
    if (pipe == INVALID_HANDLE_VALUE)
        return {};
    DWORD written = 0;
    const bool sent = text.empty() || (WriteFile(pipe, text.data(), DWORD(text.size()), &written, nullptr) &&
                                       written == text.size());
    const auto cut = sent ? waitForCut(pipe, GetTickCount64(), 12000) : Cut{};
    CloseHandle(pipe);
    return cut;
}

// Three callers at once: one that says nothing and one that stops halfway through a line, each cut at the
// line limit (plus the short wait before the close), and one that sends 2,000 PINGs in one write and
// never reads, so more replies wait than the pipe's 8 KiB buffer holds: cut at the write limit.
int layerLimits() {
    Cut silent, half, flood;
    std::string pings;
    for (int i = 0; i < 2000; ++i)
        pings += "PING\n";
    std::thread a([&] { silent = heldCaller({}); });
    std::thread b([&] { half = heldCaller("PI"); });
    std::thread c([&] { flood = heldCaller(pings); });
    a.join();
    b.join();
    c.join();
    using tavrin::service::kLineLimit;
    using tavrin::service::kWriteLimit;
    const auto atLine = [](const Cut& cut) {
        return cut.cut && cut.afterMs + 100 >= ULONGLONG(kLineLimit.count()) &&
               cut.afterMs < ULONGLONG(kLineLimit.count()) + 3000;
    };
    const bool atWrite = flood.cut && flood.afterMs + 100 >= ULONGLONG(kWriteLimit.count()) &&
                         flood.afterMs < ULONGLONG(kWriteLimit.count()) + 4000 && flood.mostWaiting >= 8192;
    std::printf(
        "silent %s; half a line %s; unread flood %s\n", atLine(silent) ? "cut at the line limit" : "not cut",
        atLine(half) ? "cut at the line limit" : "not cut", atWrite ? "cut at the write limit" : "not cut");
    if (!atLine(silent) || !atLine(half) || !atWrite)
        std::printf("cut after %llu/%llu/%llu ms, %lu bytes waited\n", silent.afterMs, half.afterMs,
                    flood.afterMs, flood.mostWaiting);
    return 0;
}

std::wstring ownFolder() {
    const auto own = ownPath();
    return own.substr(0, own.rfind(L'\\'));
}

// Runs this program with the arguments and gives its exit code (~0 when it could not be run).
DWORD runSelf(const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + ownPath() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return ~DWORD(0);
    DWORD code = ~DWORD(0);
    if (WaitForSingleObject(info.hProcess, 10000) == WAIT_OBJECT_0)
        GetExitCodeProcess(info.hProcess, &code);
    else
        TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
}

// One reply line on a connection.
std::string replyOn(win32::PipeClientConnection& connection) {
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        const auto bytes = connection.readOnce(4096, 5s);
        if (bytes.empty())
            return reply + "(no reply)";
        reply.append(bytes.data(), bytes.size());
    }
    return reply;
}

// A START whose line is still incomplete when a later connection's command has changed the core is
// voided; the core then belongs to this process, and a second process of the same user is still obeyed.
int ownerAndOrder() {
    const std::string start = "START " + base64(tavrin::testing::fullDocument().dump());
    // A core to end: a STOP that finds none changes nothing and voids nothing.
    const std::string firstLine = start + "\n";
    auto first = openWithRetries(5s);
    if (!first || !first->write(firstLine.data(), firstLine.size(), 1s) || replyOn(*first) != "OK\n")
        return std::printf("no first core\n"), 1;
    first.reset();
    std::string result;
    for (const std::string& later : {std::string("STOP\n"), start + "\n"}) {
        auto earlier = openWithRetries(5s);
        if (!earlier || !earlier->write(start.data(), start.size(), 1s))
            return std::printf("no earlier connection\n"), 1;
        auto next = openWithRetries(5s);
        if (!next || !next->write(later.data(), later.size(), 1s))
            return std::printf("no later connection\n"), 1;
        const std::string laterReply = replyOn(*next);
        if (!earlier->write("\n", 1, 1s))
            return std::printf("write failed\n"), 1;
        result += escape(laterReply) + " then " + escape(replyOn(*earlier)) + "; ";
    }
    // This process holds the core now; another of its user's processes stops it.
    const DWORD stopped = runSelf(L"stop-obeyed");
    std::printf("%sa second process of the owner's user: %s\n", result.c_str(),
                stopped == 0 ? "obeyed" : "refused");
    return 0;
}

int stopObeyed() {
    auto connection = openWithRetries(5s);
    return connection && connection->write("STOP\n", 5, 1s) && replyOn(*connection) == "OK\n" ? 0 : 1;
}

bool writeWholeFile(const std::wstring& path, const std::string& bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
    CloseHandle(file);
    return ok;
}

enum LockedFileTry : DWORD { kWrote = 1, kReadShared = 2, kRenamedOver = 4, kDeleted = 8 };

// What another program of the same user may do to the file, as bits of LockedFileTry.
int layerLockedOther(const std::wstring& path) {
    DWORD done = 0;
    constexpr DWORD kAnyShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, kAnyShare, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        done |= kWrote;
        CloseHandle(file);
    }
    file = CreateFileW(path.c_str(), GENERIC_READ, kAnyShare, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        done |= kReadShared;
        CloseHandle(file);
    }
    const std::wstring swapped = path + L".swap";
    if (writeWholeFile(swapped, "swapped") &&
        MoveFileExW(swapped.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        done |= kRenamedOver;
    DeleteFileW(swapped.c_str());
    if (DeleteFileW(path.c_str()))
        done |= kDeleted;
    return int(done);
}

// The checked core copy as the application holds it: read whole (twice, each from the start), refused
// while a writer has it open, and closed to the writes, renames and deletes of another program of the
// same user, which may still read it; once let go, that program may do all of it.
int layerLocked() {
    const std::wstring path = ownFolder() + L"\\locked-core.exe";
    const std::string content = std::string("MZ core\r\n\0\x01\xff", 12) + std::string(3 << 20, 'x');
    if (!writeWholeFile(path, content))
        return 1;
    const HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    void* refused = win32::openLockedFile(path);
    CloseHandle(writer);
    win32::closeLockedFile(refused);
    void* held = win32::openLockedFile(path);
    std::string first, second;
    const bool readWhole =
        held &&
        win32::readLockedFile(held, [&](const char* data, std::size_t size) { first.append(data, size); }) &&
        win32::readLockedFile(held, [&](const char* data, std::size_t size) { second.append(data, size); }) &&
        first == content && second == content;
    const DWORD whileHeld = runSelf(L"layer-locked-other \"" + path + L"\"");
    win32::closeLockedFile(held);
    const DWORD released = runSelf(L"layer-locked-other \"" + path + L"\"");
    std::printf("%s; %s; %s; %s\n", readWhole ? "read whole" : "not read whole",
                writer != INVALID_HANDLE_VALUE && !refused ? "refused while written" : "opened while written",
                whileHeld == kReadShared ? "held: others only read" : "held: others may change it",
                released == (kWrote | kReadShared | kRenamedOver | kDeleted) ? "let go: others may change it"
                                                                             : "let go: still closed");
    return 0;
}

// The core's document as the application writes it: in place of an old file, through the handle that
// holds it; read whole by an open as the core's (sharing reading and writing, not deletion), closed to
// the writes, renames and deletes of another program of the same user, which may still read it; once
// let go, that program may do all of it.
int layerWritten() {
    const std::wstring path = ownFolder() + L"\\held-config.json";
    if (!writeWholeFile(path, "an old document that is longer"))
        return 1;
    const std::string content = "{\"log\":{\"level\":\"warn\"}}";
    void* held = win32::createLockedFile(path, content.data(), content.size());
    std::string read;
    const HANDLE core = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (core != INVALID_HANDLE_VALUE) {
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(core, buffer, sizeof buffer, &got, nullptr) && got > 0)
            read.append(buffer, got);
        CloseHandle(core);
    }
    const DWORD whileHeld = runSelf(L"layer-locked-other \"" + path + L"\"");
    win32::closeLockedFile(held);
    const DWORD released = runSelf(L"layer-locked-other \"" + path + L"\"");
    std::printf("%s; %s; %s; %s\n", held ? "written" : "not written",
                read == content ? "the core's open reads it whole" : "the core's open does not read it",
                whileHeld == kReadShared ? "held: others only read" : "held: others may change it",
                released == (kWrote | kReadShared | kRenamedOver | kDeleted) ? "let go: others may change it"
                                                                             : "let go: still closed");
    return 0;
}

// Text through the code pages: Cyrillic in the Russian OEM page 866 both ways, a character it lacks, UTF-8
// with a character outside the basic plane, the ANSI page, and a page the system does not know.
int layerCodePages() {
    const std::wstring russian = L"\x041f\x0440\x0438\x0432\x0435\x0442";
    const std::string in866 = "\x8f\xe0\xa8\xa2\xa5\xe2";
    const bool page866 =
        win32::encodeCodePage(russian, 866) == in866 && win32::decodeCodePage(in866, 866) == russian;
    const bool lacking = win32::encodeCodePage(L"a\x20ac", 866) == std::string("a?");
    const std::wstring mixed = L"x\x00e9\x4e2d\xd83d\xde00";
    const std::string inUtf8 = "x\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
    const bool utf8 =
        win32::encodeCodePage(mixed, 65001) == inUtf8 && win32::decodeCodePage(inUtf8, 65001) == mixed;
    const auto ansi = win32::encodeCodePage(L"plain", 0);
    const bool unknown = !win32::encodeCodePage(L"a", 12345) && !win32::decodeCodePage("a", 12345);
    std::printf("%s; %s; %s; %s; %s; oem %u\n", page866 ? "866 both ways" : "866 wrong",
                lacking ? "lacking as ?" : "lacking kept", utf8 ? "utf-8 both ways" : "utf-8 wrong",
                ansi == std::string("plain") ? "ansi" : "no ansi",
                unknown ? "unknown page absent" : "unknown page converted", win32::oemCodePage());
    return 0;
}

// The adapters' kinds as the network key reads them: every adapter the system lists has one, loopback's
// is other, and an index the system does not know has none.
int layerNetwork() {
    ULONG size = 16 << 10;
    std::vector<char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 3 && result == ERROR_BUFFER_OVERFLOW; ++i) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) {
        std::printf("no adapters (error %lu)\n", result);
        return 1;
    }
    bool every = true;
    bool loopbackOther = false;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        const auto kind = win32::adapterKind(adapter->IfIndex);
        every = every && kind;
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            loopbackOther = kind == win32::AdapterKind::Other;
    }
    const bool unknown = !win32::adapterKind(0x7ffffff0);
    std::printf("%s; %s; %s\n", every ? "every adapter has a kind" : "an adapter has no kind",
                loopbackOther ? "loopback is other" : "loopback is not other",
                unknown ? "an unknown index has none" : "an unknown index has one");
    return 0;
}

constexpr wchar_t kTestScheme[] = L"tavrin-wine-test";

std::wstring urlReceivedFile() {
    return ownFolder() + L"\\url-received.txt";
}

// The handler registered for the test scheme: keeps the URL it was given.
int urlReceived(const std::wstring& url) {
    std::string text;
    for (const wchar_t c : url)
        text.push_back(char(c));
    return writeWholeFile(urlReceivedFile(), text) ? 0 : 1;
}

void registerClass(const std::wstring& name, bool urlProtocol) {
    // Wine's HKEY_CLASSES_ROOT shows the machine's classes only; Windows merges in the user's too.
    const std::wstring key = L"Software\\Classes\\" + name;
    if (urlProtocol)
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"URL Protocol", REG_SZ, L"", sizeof(wchar_t));
    const std::wstring command = L"\"" + ownPath() + L"\" url-received \"%1\"";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\shell\\open\\command").c_str(), nullptr, REG_SZ,
                    command.c_str(), DWORD((command.size() + 1) * sizeof(wchar_t)));
}

// A scheme registered as a URL protocol has a handler and its URL reaches it through the shell; a class
// without the protocol mark, an unknown scheme and none at all have none.
int layerUrl() {
    registerClass(kTestScheme, true);
    registerClass(L"tavrin-wine-plain", false);
    DeleteFileW(urlReceivedFile().c_str());
    const bool handled = win32::schemeHasHandler(kTestScheme);
    const bool others = !win32::schemeHasHandler(L"tavrin-wine-plain") &&
                        !win32::schemeHasHandler(L"tavrin-wine-none") && !win32::schemeHasHandler(L"");
    const std::wstring url = std::wstring(kTestScheme) + L"://resolve?domain=kelvor_bot&start=a%20b";
    const bool opened = win32::openUrl(url);
    std::string got;
    for (const auto until = GetTickCount64() + 10000; opened && got.empty() && GetTickCount64() < until;) {
        Sleep(100);
        const HANDLE file = CreateFileW(urlReceivedFile().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        char buffer[512];
        DWORD read = 0;
        if (ReadFile(file, buffer, sizeof buffer, &read, nullptr))
            got.assign(buffer, read);
        CloseHandle(file);
    }
    const bool delivered = got == std::string(url.begin(), url.end());
    std::printf("%s; %s; %s\n", handled ? "a URL protocol has a handler" : "a URL protocol has none",
                others ? "others have none" : "another has one",
                delivered ? "its URL reaches the handler" : ("the handler got [" + got + "]").c_str());
    return 0;
}

DWORD WINAPI watchdog(LPVOID) {
    Sleep(kRunLimitMs);
    std::printf("timed out\n");
    std::fflush(stdout);
    ExitProcess(3);
}

} // namespace

// What a system program started by the layer's environment block sees: every variable, written by the
// child (print-environment FILE) as NAME=value lines.
int layerEnvironment() {
    const std::wstring file = ownFolder() + L"\\child-environment.txt";
    DeleteFileW(file.c_str());
    std::wstring block;
    for (const std::wstring& entry : win32::systemProgramEnvironment(win32::userTempFolder()))
        block += entry + L'\0';
    block += L'\0';
    std::wstring commandLine = L"\"" + ownPath() + L"\" print-environment \"" + file + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        block.data(), nullptr, &startup, &info)) {
        std::printf("the child cannot be started (error %lu)\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(info.hProcess, kRunLimitMs);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    std::FILE* in = _wfopen(file.c_str(), L"r");
    if (!in) {
        std::printf("the child wrote nothing\n");
        return 1;
    }
    std::vector<std::string> names;
    std::vector<std::string> wine;
    std::string modules;
    char line[4096];
    while (std::fgets(line, sizeof line, in)) {
        std::string entry(line);
        entry.erase(entry.find_last_not_of("\r\n") + 1);
        const auto equals = entry.find('=');
        // Variables Wine itself gives every process (its folders), and the per-drive folders.
        const std::string name = entry.substr(0, equals);
        if (name.rfind("WINE", 0) == 0 || name.empty())
            wine.push_back(name);
        else
            names.push_back(name);
        if (name == "PSModulePath")
            modules = entry.substr(equals + 1);
    }
    std::fclose(in);
    DeleteFileW(file.c_str());
    std::sort(names.begin(), names.end());
    std::string listed;
    for (const auto& name : names)
        listed += (listed.empty() ? "" : " ") + name;
    std::printf("%s; modules: %s\n", listed.c_str(), modules.c_str());
    if (!wine.empty())
        std::fprintf(stderr, "Wine's own: %zu\n", wine.size());
    return 0;
}

int printEnvironment(const std::wstring& file) {
    std::FILE* out = _wfopen(file.c_str(), L"w");
    if (!out)
        return 1;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry && *entry; entry += std::wcslen(entry) + 1) {
        // The hidden per-drive folders ("=C:=C:\...") are no variable of anyone's.
        if (*entry != L'=')
            std::fprintf(out, "%s\n", narrow(entry).c_str());
    }
    FreeEnvironmentStringsW(block);
    std::fclose(out);
    return 0;
}

// The elevated runtime folder: made twice to the same place, below the program data folder, one per
// user, no reparse point; and its access list as AccessCheck grants it to a user who is no
// administrator (Wine applies no list to a file, so the list is evaluated, not tried).
int layerAdminFolder() {
    unsigned long error = 0;
    const std::wstring first = win32::administratorsFolder(error);
    const std::wstring second = win32::administratorsFolder(error);
    const std::wstring temp =
        first.empty() ? std::wstring() : win32::administratorsSubfolder(first, L"temp", error);
    const std::wstring suffix = L"\\Tavrin VPN\\" + win32::currentUserSid();
    const DWORD attributes = GetFileAttributesW(temp.c_str());
    const bool made = !first.empty() && first == second && first.size() > suffix.size() &&
                      first.compare(first.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (!made) {
        std::printf("not made (error %lu): [%s] [%s] [%s]\n", error, narrow(first.c_str()).c_str(),
                    narrow(second.c_str()).c_str(), narrow(temp.c_str()).c_str());
        return 1;
    }
    const std::string rights =
        userRights(win32::kAdministratorsFolderSddl, {{"read", FILE_GENERIC_READ},
                                                      {"add a file", FILE_ADD_FILE},
                                                      {"delete in it", FILE_DELETE_CHILD},
                                                      {"delete it", DELETE},
                                                      {"rewrite its list", WRITE_DAC}});
    std::printf("made once, per user; a user who is no administrator may: %s\n", rights.c_str());
    return 0;
}

// The proxy backup an elevated run leaves in the administrators' folder, given the list that lets the
// user's unelevated run read and delete it; the list as AccessCheck grants it to a user who is no
// administrator (Wine applies no list to a file, so the list is evaluated, not tried). A folder is refused.
int layerBackupShare() {
    unsigned long error = 0;
    const std::wstring folder = win32::administratorsFolder(error);
    const std::wstring backup = folder + L"\\proxy-backup.json";
    const HANDLE file = folder.empty() ? INVALID_HANDLE_VALUE
                                       : CreateFileW(backup.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("no backup written (error %lu)\n", folder.empty() ? error : GetLastError());
        return 1;
    }
    DWORD written = 0;
    WriteFile(file, "{}", 2, &written, nullptr);
    CloseHandle(file);
    const bool shared = win32::allowUserReadAndDelete(backup, error);
    unsigned long folderError = 0;
    const bool folderShared = win32::allowUserReadAndDelete(folder, folderError);
    DeleteFileW(backup.c_str());
    if (!shared || folderShared) {
        std::printf("shared %d (error %lu), folder shared %d\n", int(shared), error, int(folderShared));
        return 1;
    }
    const std::string rights = userRights(win32::userReadAndDeleteSddl(win32::currentUserSid()),
                                          {{"read", FILE_GENERIC_READ},
                                           {"delete it", DELETE},
                                           {"write", FILE_WRITE_DATA},
                                           {"append", FILE_APPEND_DATA},
                                           {"write its attributes", FILE_WRITE_ATTRIBUTES},
                                           {"rewrite its list", WRITE_DAC},
                                           {"take it over", WRITE_OWNER}});
    std::printf("shared, a folder refused; a user who is no administrator may: %s\n", rights.c_str());
    return 0;
}

// The layer's removal by handle: a tree whose first folder is swapped for a link to another folder
// between its listing and its opening (by the test's script, told through remove-waiting and
// remove-swapped beside this program); the other folder keeps its file.
int layerRemoveTree() {
    const std::wstring tree = ownFolder() + L"\\remove-tree";
    const std::wstring elsewhere = ownFolder() + L"\\remove-elsewhere";
    const std::wstring aside = ownFolder() + L"\\remove-aside";
    for (const auto& folder : {tree, tree + L"\\a", tree + L"\\a\\b", elsewhere, aside})
        CreateDirectoryW(folder.c_str(), nullptr);
    const auto write = [](const std::wstring& path) {
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(file, "x", 1, &written, nullptr);
        CloseHandle(file);
    };
    write(tree + L"\\a\\b\\file");
    write(tree + L"\\keep.txt");
    write(elsewhere + L"\\file");
    std::string how = "nothing: no link was made";
    const bool removed = win32::removeTreeByHandle(tree, {L"keep.txt"}, [&](const std::wstring& entry) {
        if (entry != tree + L"\\a")
            return;
        const auto isLink = [&entry] {
            const DWORD attributes = GetFileAttributesW(entry.c_str());
            return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        };
        // Wine makes no link from a Windows program: the test's script swaps the folder for a link of the
        // file system while this waits.
        const std::wstring waiting = ownFolder() + L"\\remove-waiting";
        const std::wstring swappedMark = ownFolder() + L"\\remove-swapped";
        CloseHandle(CreateFileW(waiting.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        for (int i = 0; i < 200 && GetFileAttributesW(swappedMark.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
            Sleep(50);
        if (isLink())
            how = "a link";
    });
    const bool othersKept = GetFileAttributesW((elsewhere + L"\\file").c_str()) != INVALID_FILE_ATTRIBUTES;
    const bool linkGone = GetFileAttributesW((tree + L"\\a").c_str()) == INVALID_FILE_ATTRIBUTES;
    const bool keptKept = GetFileAttributesW((tree + L"\\keep.txt").c_str()) != INVALID_FILE_ATTRIBUTES;
    std::printf("swapped by %s; %s; %s; the link %s\n", how.c_str(),
                othersKept ? "the other folder keeps its file" : "the other folder lost its file",
                keptKept ? "the kept entry stayed" : "the kept entry went",
                linkGone && removed ? "went by itself"
                                    : (linkGone ? "went, yet not all was removed"
                                                : (removed ? "stayed, yet all counted removed"
                                                           : "stayed, and the removal says so")));
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"sleep") {
        for (;;)
            Sleep(INFINITE);
    }
    if (command == L"layer-job")
        return layerJob();
    if (command == L"layer-instance-second")
        return layerInstanceSecond();
    if (command == L"layer-locked-other" && argc == 3)
        return layerLockedOther(argv[2]);
    if (command == L"url-received" && argc == 3)
        return urlReceived(argv[2]);
    CloseHandle(CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr));
    int result = 2;
    if (command == L"send" && argc == 3) {
        result = exchange(unescape(argv[2]));
    } else if (command == L"start-builder") {
        result = exchange("START " + base64(tavrin::testing::fullDocument().dump()) + "\n");
    } else if (command == L"start-refused") {
        auto document = tavrin::testing::fullDocument();
        document["log"]["output"] = "C:\\windows\\win.ini";
        result = exchange("START " + base64(document.dump()) + "\n");
    } else if (command == L"silent-wait") {
        result = silentWait();
    } else if (command == L"pipe-dacl") {
        result = pipeDacl();
    } else if (command == L"pipe-rights") {
        result = pipeRights();
    } else if (command == L"trust-table") {
        result = trustTable();
    } else if (command == L"secure" && argc == 4) {
        result = secure(argv[2], argv[3]);
    } else if (command == L"state" || command == L"binary-path" || command == L"start-service" ||
               command == L"stop-service" || command == L"kill-service") {
        result = serviceCommand(command);
    } else if (command == L"alive" && (argc == 3 || argc == 4)) {
        result = alive(argv[2], argc == 4 ? number(argv[3]) : 5000);
    } else if (command == L"kill" && argc == 3) {
        result = kill(argv[2]);
    } else if (command == L"layer-environment") {
        result = layerEnvironment();
    } else if (command == L"print-environment" && argc == 3) {
        result = printEnvironment(argv[2]);
    } else if (command == L"layer-remove-tree") {
        result = layerRemoveTree();
    } else if (command == L"layer-admin-folder") {
        result = layerAdminFolder();
    } else if (command == L"layer-backup-share") {
        result = layerBackupShare();
    } else if (command == L"image" && argc == 3) {
        result = image(argv[2]);
    } else if (command == L"layer-pipe") {
        result = layerPipe();
    } else if (command == L"layer-places") {
        result = layerPlaces();
    } else if (command == L"layer-absent") {
        result = layerAbsent();
    } else if (command == L"layer-silent") {
        result = layerSilent();
    } else if (command == L"layer-protect") {
        result = layerProtect();
    } else if (command == L"layer-console") {
        result = layerConsole();
    } else if (command == L"layer-instance") {
        result = layerInstance();
    } else if (command == L"layer-theme") {
        result = layerTheme();
    } else if (command == L"layer-limits") {
        result = layerLimits();
    } else if (command == L"layer-locked") {
        result = layerLocked();
    } else if (command == L"layer-written") {
        result = layerWritten();
    } else if (command == L"layer-codepages") {
        result = layerCodePages();
    } else if (command == L"layer-network") {
        result = layerNetwork();
    } else if (command == L"layer-url") {
        result = layerUrl();
    } else if (command == L"owner-order") {
        result = ownerAndOrder();
    } else if (command == L"stop-obeyed") {
        result = stopObeyed();
    }
    std::fflush(stdout);
    return result;
}
