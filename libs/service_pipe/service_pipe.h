#pragma once

// The core service's pipe as its two ends spell it: the one-line commands and replies, where the pipe
// is found, and the programs at either end. Plain C++, without the toolkit, so that the service and its
// Windows build include it as the application does.

#include <string>
#include <string_view>

namespace tavrin::pipe {

// Commands, one a line, each ended by LF (trailing CRs are dropped).
inline constexpr std::string_view kPing = "PING";
inline constexpr std::string_view kStatus = "STATUS";
inline constexpr std::string_view kStop = "STOP";
// START's line is this prefix followed by the core's configuration document in base64.
inline constexpr std::string_view kStartPrefix = "START ";

// Replies, one line to each command.
inline constexpr std::string_view kPong = "PONG";
inline constexpr std::string_view kRunning = "RUNNING";
inline constexpr std::string_view kStopped = "STOPPED";
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kErrUnknown = "ERR unknown";
inline constexpr std::string_view kErrBadBase64 = "ERR bad_base64";
inline constexpr std::string_view kErrBadConfig = "ERR bad_config";
inline constexpr std::string_view kErrCoreStartFailed = "ERR core_start_failed";
// START or STOP while another user's core runs and that user's client is still running.
inline constexpr std::string_view kErrOtherUser = "ERR other_user";
// A START overtaken by a START or STOP from a connection that arrived after its own.
inline constexpr std::string_view kErrSuperseded = "ERR superseded";
// Outside the command table: a caller that is not the application, and a line over the limit.
inline constexpr std::string_view kErrDenied = "ERR denied";
inline constexpr std::string_view kErrLineTooLong = "ERR line_too_long";

// The service as the service manager knows it.
inline constexpr std::string_view kServiceName = "TavrinVpnService";
inline constexpr std::string_view kDisplayName = "Tavrin VPN Service";

// The named pipe on Windows. Elsewhere a Unix-domain socket of this file name in the run folder, which
// the environment variable moves (tests run the service unprivileged).
inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\tavrin_vpn_service";
inline constexpr std::string_view kSocketFileName = "tavrin_vpn_service.sock";
inline constexpr std::string_view kRunFolder = "/run/tavrin_vpn_service";
inline constexpr std::string_view kRunFolderVariable = "TAVRIN_SERVICE_RUN_DIR";

// The programs at the two ends, installed in one folder (".exe" added on Windows): each end accepts
// only the other's image there.
inline constexpr std::string_view kServiceProgram = "tavrin_vpn_service";
inline constexpr std::string_view kClientProgram = "tavrin_vpn";

// The names are ASCII; Win32 takes them in UTF-16.
inline std::wstring widen(std::string_view ascii) {
    std::wstring out;
    for (char c : ascii)
        out.push_back(wchar_t(static_cast<unsigned char>(c)));
    return out;
}

} // namespace tavrin::pipe
