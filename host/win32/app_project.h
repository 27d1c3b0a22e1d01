#pragma once

// The application library in the data folder beside the program, and the arguments its entry gets.

#include "host_entry.h"

#include <windows.h>

#include <string>
#include <vector>

namespace tavrin::host {

class AppProject {
public:
    explicit AppProject(std::vector<std::string> arguments) : _arguments(std::move(arguments)) {}

    // Loads data\app.dll from the program's folder and finds its entry; false with the reason in error().
    bool load();
    const std::string& error() const { return _error; }

    // Runs the entry with the program's arguments: the application's loop, to its end.
    int run(TavrinHost& host) const;

private:
    std::vector<std::string> _arguments;
    HMODULE _library = nullptr; // kept loaded to the end of the process
    TavrinAppMain _entry = nullptr;
    std::string _error;
};

} // namespace tavrin::host
