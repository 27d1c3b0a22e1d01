#pragma once

// Removing the runtime folder as Windows does: a file that this process still holds open cannot be
// deleted, so it and the folders above it stay and the removal fails, where POSIX would delete it.
// The runtime's reset and the start that holds the core copy are tested through it.

#include "runtime/windows_vpn_service.h"

#include <QStringList>

#include <memory>

namespace tavrin::testing {

class OpenFileRefusingRemoval {
public:
    WindowsVpnService::FolderRemoval function() const;
    // The files the last removal refused because they were open, by name.
    QStringList refused() const { return *_refused; }

private:
    std::shared_ptr<QStringList> _refused = std::make_shared<QStringList>();
};

} // namespace tavrin::testing
