/*
 * Finds the application library under the program's folder, loads it and calls its entry with a
 * C-style argument list. load() must have returned true before run(), which calls the entry
 * pointer without a check. A failed load() leaves a readable reason in the error text.
 */
#include "app_project.h"

#include "host_console.h"

namespace tavrin::host {

namespace {

constexpr wchar_t kLibraryPath[] = L"data\\app.dll";

// The folder of the running program, with its trailing separator; empty when it cannot be read.
std::wstring programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller value means a whole path. Otherwise the buffer doubles, from 260 to 520 and so
        // on.
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Without a backslash npos + 1 wraps to 0, and the result is empty.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::string systemMessage(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the text and stores its address through the pointer, hence the cast.
    // LocalFree below releases it and accepts the null left by a failed lookup.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length ? WideToUtf8(text) : std::string();
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

} // namespace

bool AppProject::load() {
    const std::wstring folder = programFolder();
    if (folder.empty()) {
        _error = "the program's own path cannot be read: " + systemMessage(GetLastError());
        return false;
    }
    const std::wstring path = folder + kLibraryPath;
    // By its full path, and its own dependencies from its folder.
    _library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!_library) {
        const DWORD error = GetLastError(); // before the conversion below, which may set its own
        _error = WideToUtf8(path.c_str()) + ": " + systemMessage(error);
        return false;
    }
    _entry = reinterpret_cast<TavrinAppMain>(
        reinterpret_cast<void*>(GetProcAddress(_library, TAVRIN_APP_MAIN_SYMBOL)));
    if (!_entry) {
        _error = WideToUtf8(path.c_str()) + " has no entry " TAVRIN_APP_MAIN_SYMBOL;
        return false;
    }
    return true;
}

int AppProject::run(TavrinHost& host) const {
    std::vector<std::string> storage;
    storage.reserve(_arguments.size() + 1);
    storage.emplace_back("tavrin_vpn.exe");
    storage.insert(storage.end(), _arguments.begin(), _arguments.end());
    // These pointers lead into storage, which must not change once they are taken. The closing
    // null is not counted: two arguments give an argc of 3 and four entries in argv.
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    return _entry(&argc, argv.data(), &host);
}

} // namespace tavrin::host
