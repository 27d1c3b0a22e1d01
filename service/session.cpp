#include "session.h"

#include "names.h"

#include <algorithm>
#include <array>

namespace tavrin::service {

SessionLimits defaultSessionLimits() {
    return {kMaxLineBytes, kLineLimit, kConnectionLimit};
}

void serveConnection(Connection& connection, CommandHandler& handler, const SessionLimits& limits) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limits.total;
    auto lineDeadline = Clock::now() + limits.line;
    LineBuffer buffer(limits.maxLine);
    std::array<char, kReadChunkBytes> chunk{};
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, lineDeadline) - Clock::now());
        if (left.count() <= 0)
            return;
        const auto count = connection.read(chunk.data(), chunk.size(), left);
        if (count == 0)
            return;
        const auto lines = buffer.feed(std::string_view(chunk.data(), count));
        for (const auto& line : lines) {
            if (!connection.write(handler.handle(line) + '\n'))
                return;
        }
        // The next line's time starts once this read's commands are done (a START may take seconds).
        if (!lines.empty())
            lineDeadline = Clock::now() + limits.line;
        if (buffer.overflowed()) {
            connection.write(std::string(kReplyLineTooLong) + '\n');
            return;
        }
    }
}

} // namespace tavrin::service
