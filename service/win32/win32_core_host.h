#pragma once

// The core on Windows: the configuration file in a folder only SYSTEM and administrators can write, the
// core executable's digest checked on the very handle that keeps it from being replaced, and the core
// created suspended inside the kill-on-close job before it runs a single instruction.

#include "core_controller.h"

#include <windows.h>

#include <string>

namespace tavrin::service {

class Win32CoreHost final : public CoreHost {
public:
    // exeDirectory: the service's own folder, which holds the core. coreDigest: lower-case hex SHA-256.
    Win32CoreHost(std::wstring exeDirectory, std::string coreDigest);
    ~Win32CoreHost() override;
    Win32CoreHost(const Win32CoreHost&) = delete;
    Win32CoreHost& operator=(const Win32CoreHost&) = delete;

    bool writeConfig(const std::string& document) override;
    void removeConfig() override;
    std::unique_ptr<CoreProcess> launch() override;

    void closeJob();

private:
    bool ensurePrivateFolder();

    std::wstring _exeDirectory;
    std::string _coreDigest;
    std::wstring _folder;
    std::wstring _configPath;
    HANDLE _job = nullptr;
};

// The running executable's full path; empty when it cannot be read.
std::wstring exePath();
// The folder a file's full path names, without a trailing backslash.
std::wstring folderOf(const std::wstring& path);
// The folder of the running executable, without a trailing backslash.
std::wstring exeDirectory();
// The core executable in that folder.
std::wstring corePath(const std::wstring& exeDirectory);

} // namespace tavrin::service
