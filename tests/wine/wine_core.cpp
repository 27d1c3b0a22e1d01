// A stand-in tunnel core for the Windows service under Wine: "run -c FILE" writes a marker beside the
// executable (its process id, then the configuration's size) and waits until it is ended.

#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 || std::wstring(argv[1]) != L"run" || std::wstring(argv[2]) != L"-c")
        return 2;
    const HANDLE config =
        CreateFileW(argv[3], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (config == INVALID_HANDLE_VALUE)
        return 3;
    LARGE_INTEGER size{};
    GetFileSizeEx(config, &size);
    CloseHandle(config);

    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
    std::wstring marker(path, n);
    marker = marker.substr(0, marker.rfind(L'\\')) + L"\\sing-box.marker";
    const std::string text =
        std::to_string(GetCurrentProcessId()) + "\n" + std::to_string(size.QuadPart) + "\n";
    const HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 4;
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
    for (;;)
        Sleep(INFINITE);
}
