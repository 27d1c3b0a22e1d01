#pragma once

// The core on POSIX: the configuration file in a folder only the service can write, the core started
// from the very file whose digest was checked, in its own process group, dying with the service.

#include "core_controller.h"

#include <string>
#include <string_view>

namespace tavrin::service {

struct PosixCoreSettings {
    std::string coreDir;    // holds the core executable; the core's working directory
    std::string stateDir;   // private folder for the configuration file
    std::string coreDigest; // SHA-256 of the core executable, lower-case hex; empty refuses every start
};

class PosixCoreHost final : public CoreHost {
public:
    explicit PosixCoreHost(PosixCoreSettings settings) : _settings(std::move(settings)) {}

    bool writeConfig(const std::string& document) override;
    void removeConfig() override;
    std::unique_ptr<CoreProcess> launch() override;

    std::string configPath() const;
    std::string corePath() const;

private:
    PosixCoreSettings _settings;
};

// Creates dir with mode when missing; true when it is then a real folder owned by this user that nobody
// else may write to (and, with privateOnly, nobody else may enter).
bool ensureOwnedFolder(const std::string& dir, unsigned mode, bool privateOnly);

// Writes every byte, retrying short writes; false on failure.
bool writeAll(int fd, std::string_view data, bool socket);

// SHA-256 of what fd reads from its start, as lower-case hex; empty on a read failure.
std::string sha256Hex(int fd);

} // namespace tavrin::service
