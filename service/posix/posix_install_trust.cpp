/*
 * Resolves the path, then checks the file and each folder above it up to "/", returning the first
 * fault found, or an empty string once "/" itself has passed.
 */
#include "posix/posix_install_trust.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace tavrin::service {

std::string untrustedReason(const std::string& path) {
    // Resolved first, so that each folder checked is one the path really passes through.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return path + ": " + std::strerror(errno);
    std::string current = resolved;
    for (bool file = true;; file = false) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0)
            return current + ": " + std::strerror(errno);
        if (file && !S_ISREG(st.st_mode))
            return current + " is not a regular file";
        if (st.st_uid != 0)
            return current + " is not owned by root";
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // The sticky bit excuses a folder but not the file: a folder of mode 1777 passes, one of
        // 0775 does not.
        if (othersWrite && (file || !(st.st_mode & S_ISVTX)))
            return current + " is writable by others than root";
        if (current == "/")
            return {};
        const auto slash = current.rfind('/');
        // For "/usr" the slash is at 0, and cutting there would leave an empty string instead of
        // "/".
        current = slash == 0 ? std::string("/") : current.substr(0, slash);
    }
}

} // namespace tavrin::service
