#pragma once

// The service's one-line text protocol: line framing, base64 payloads and the command table.

#include "command_queue.h"
#include "core_controller.h"
#include "service_pipe/service_pipe.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The process of the client at the other end of a connection, held from the moment it connected, so
// that another process given its number later is never taken for it.
class ClientProcess {
public:
    virtual ~ClientProcess() = default;
    virtual bool running() = 0;
};

// Who sent a line: the connection's arrival number, taken where the server accepted it, the account
// the client runs as, and the client's process (none when it could not be held: it counts as ended).
struct Caller {
    std::uint64_t arrival = 0;
    std::string user;
    std::shared_ptr<ClientProcess> process;
};

// Computes the reply line (without LF) of one command line. One handler serves every connection; the
// lines that act on the core wait for their turn in its queue.
//
// The running core belongs to the user whose START began it: while it runs and that START's client
// still runs, START and STOP of any other user are refused, and STATUS reads RUNNING to its user only.
// A START or STOP that changed the core (ended one or started one) voids every command of the same user
// from a connection that arrived before its own and is still waiting: the later command is the one its
// sender meant to be in force. A voided START is refused; a voided STOP answers "OK" and does nothing.
class CommandHandler {
public:
    CommandHandler(CoreController& core, ConfigCheck check) : _core(core), _check(std::move(check)) {}
    std::string handle(std::string_view line, const Caller& caller = {});

    // The next connection's arrival number; the server takes one for each connection it accepts.
    std::uint64_t arrive() { return ++_arrivals; }

    // Whether the line must wait for its turn: every line but PING, which answers at once.
    static bool takesTurn(std::string_view line) { return line != pipe::kPing; }
    CommandQueue& queue() { return _queue; }

private:
    struct Owner {
        std::string user;
        std::shared_ptr<ClientProcess> process;
    };
    // Under _lock: whether caller must leave the running core to its owner.
    bool ownedByAnotherLocked(const Caller& caller);
    // Under _lock: whether a later command of caller's user has changed the core since caller arrived.
    bool voidedLocked(const Caller& caller) const;
    void changedLocked(const Caller& caller);

    CoreController& _core;
    ConfigCheck _check;
    CommandQueue _queue;
    std::atomic<std::uint64_t> _arrivals{0};
    std::mutex _lock;
    std::optional<Owner> _owner;
    // Per user, the latest arrival whose START or STOP changed the core.
    std::map<std::string, std::uint64_t, std::less<>> _latestChange;
};

} // namespace tavrin::service
