#pragma once

// The service's one-line text protocol: line framing, base64 payloads and the command table.

#include "command_queue.h"
#include "core_controller.h"
#include "service_pipe/service_pipe.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::service {

// Collects bytes and hands out complete lines (LF-terminated, trailing CRs removed, empty lines skipped).
// Bytes after the last LF wait for more input.
class LineBuffer {
public:
    explicit LineBuffer(std::size_t maxLine) : _maxLine(maxLine) {}

    // Appends data; returns the lines it completed, in order. Once a line grows past the limit the
    // buffer is overflowed: it keeps nothing more and the caller should end the connection.
    std::vector<std::string> feed(std::string_view data);
    bool overflowed() const { return _overflowed; }

private:
    std::string _pending;
    std::size_t _maxLine;
    bool _overflowed = false;
};

// Standard base64 (A-Z a-z 0-9 + /) with optional "=" padding; absent for an empty or malformed text.
std::optional<std::string> decodeBase64(std::string_view text);

// Decides whether a decoded START payload may be given to the core.
using ConfigCheck = std::function<bool(std::string_view document)>;

// Computes the reply line (without LF) of one command line. One handler serves every connection; the
// lines that act on the core wait for their turn in its queue.
class CommandHandler {
public:
    CommandHandler(CoreController& core, ConfigCheck check) : _core(core), _check(std::move(check)) {}
    std::string handle(std::string_view line);

    // Whether the line must wait for its turn: every line but PING, which answers at once.
    static bool takesTurn(std::string_view line) { return line != pipe::kPing; }
    CommandQueue& queue() { return _queue; }

private:
    CoreController& _core;
    ConfigCheck _check;
    CommandQueue _queue;
};

} // namespace tavrin::service
