#include "session.h"

#include "names.h"

#include <algorithm>
#include <array>

namespace tavrin::service {

SessionLimits defaultSessionLimits() {
    return {kMaxLineBytes, kReadIdleLimit, kConnectionLimit};
}

void serveConnection(Connection& connection, CommandHandler& handler, const SessionLimits& limits) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limits.total;
    LineBuffer buffer(limits.maxLine);
    std::array<char, kReadChunkBytes> chunk{};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        const auto count = connection.read(chunk.data(), chunk.size(), std::min(left, limits.idle));
        if (count == 0)
            return;
        for (const auto& line : buffer.feed(std::string_view(chunk.data(), count))) {
            if (!connection.write(handler.handle(line) + '\n'))
                return;
        }
        if (buffer.overflowed()) {
            connection.write(std::string(kReplyLineTooLong) + '\n');
            return;
        }
    }
}

} // namespace tavrin::service
