#pragma once

// Serving one connected client: read, split into lines, answer each line in order.

#include "protocol.h"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tavrin::service {

class Connection {
public:
    virtual ~Connection() = default;
    // Reads at most size bytes, waiting at most limit. Returns the count; 0 when the client closed,
    // failed, the limit passed or the service is stopping.
    virtual std::size_t read(char* buffer, std::size_t size, std::chrono::milliseconds limit) = 0;
    // Sends every byte and flushes; false on failure.
    virtual bool write(std::string_view data) = 0;
};

struct SessionLimits {
    std::size_t maxLine;
    // For each complete line, counted from the connection's start or the line before: the application
    // sends its whole line at once, and a client that trickles or says nothing must not hold the service.
    std::chrono::milliseconds line;
    std::chrono::milliseconds total; // for the whole connection
};

SessionLimits defaultSessionLimits();

// Answers the client's commands until it closes, fails, is late with a line or exceeds a limit. Bytes
// after the last LF are discarded unanswered. A line holds its turn in the handler's queue from the read
// that completed it until its reply is written. Every line is handled as caller's.
void serveConnection(Connection& connection, CommandHandler& handler, const SessionLimits& limits,
                     const Caller& caller = {});

} // namespace tavrin::service
