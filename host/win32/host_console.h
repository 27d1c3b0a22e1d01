#pragma once

// The host's console and command line in plain Win32: the console it writes its few lines to, and its
// arguments as UTF-8 for the application library's entry.

#include <string>
#include <vector>

namespace tavrin::host {

// Attaches to the console of the process that started this one; when there is none and a debugger
// runs, opens a console of its own. Standard output and error that lead nowhere then go to it.
void attachConsole();

// Allocates a console and points standard output and error at it; nothing when none can be had.
void OpenDebugConsole();

// The command line split into arguments, without the program; empty when it cannot be split.
std::vector<std::string> ProgramArguments();

// UTF-16 text as UTF-8, at most 32767 characters of it; empty for no text and for text that is not
// valid UTF-16.
std::string WideToUtf8(const wchar_t* text);

// One line "tavrin_vpn: ..." on standard error, when that leads anywhere.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace tavrin::host
