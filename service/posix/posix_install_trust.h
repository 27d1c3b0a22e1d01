#pragma once

// Whether a program the service manager would run with root rights can be replaced by anyone but root:
// the file and every folder up to "/" must be root's and writable by no group or other user. A
// group- or world-writable folder counts as safe when it is sticky (as /tmp is): there only an entry's
// owner may rename or remove it, and every entry below it on the path is root's.

#include <string>

namespace tavrin::service {

// Empty when path is safe; otherwise why not, naming the file or folder at fault.
std::string untrustedReason(const std::string& path);

} // namespace tavrin::service
