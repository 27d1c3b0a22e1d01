#include "session.h"

#include "names.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tavrin::service {

SessionLimits defaultSessionLimits() {
    return {kMaxLineBytes, kLineLimit, kConnectionLimit};
}

void serveConnection(Connection& connection, CommandHandler& handler, const SessionLimits& limits,
                     const Caller& caller) {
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
        // Every line of this read is complete now: each takes its place before the first is carried out.
        std::vector<std::optional<CommandQueue::Place>> places;
        places.reserve(lines.size());
        for (const auto& line : lines) {
            if (CommandHandler::takesTurn(line))
                places.emplace_back(handler.queue().take());
            else
                places.emplace_back();
        }
        bool writable = true;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (places[i])
                places[i]->waitTurn();
            const std::string reply = handler.handle(lines[i], caller);
            // A command whose caller has gone is still carried out; only its reply is lost.
            if (writable)
                writable = connection.write(reply + '\n');
            places[i].reset();
        }
        if (!writable)
            return;
        // The next line's time starts once this read's commands are done (a START may take seconds).
        if (!lines.empty())
            lineDeadline = Clock::now() + limits.line;
        if (buffer.overflowed()) {
            connection.write(std::string(pipe::kErrLineTooLong) + '\n');
            return;
        }
    }
}

} // namespace tavrin::service
