/*
 * Turns bytes from a connection into command lines and carries each one out on the single core
 * that all connections share. A START payload goes through decodeBase64 and then the config check
 * before it reaches the core. STATUS, STOP and START hold the same mutex while they use the core,
 * so its state, its owner and the per-user record of changes stay in step. STOP and START first
 * ask whether a later command has voided them, then whether another user owns the core, and only
 * then act.
 */
#include "protocol.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tavrin::service {

// With a limit of 8, "PI" returns nothing; "NG\r\nST" then returns "PING" and leaves "ST" pending
// for the next call.
std::vector<std::string> LineBuffer::feed(std::string_view data) {
    std::vector<std::string> lines;
    if (_overflowed)
        return lines;
    std::size_t start = 0;
    while (start < data.size()) {
        const auto lf = data.find('\n', start);
        const auto piece =
            data.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        // Trailing CRs count towards the limit, since they are removed only once the LF is found.
        // Lines completed earlier in the same call are still returned.
        if (_pending.size() + piece.size() > _maxLine) {
            _overflowed = true;
            _pending.clear();
            return lines;
        }
        _pending.append(piece);
        if (lf == std::string_view::npos)
            break;
        while (!_pending.empty() && _pending.back() == '\r')
            _pending.pop_back();
        if (!_pending.empty())
            lines.push_back(std::move(_pending));
        // A moved-from string has an unspecified value, so it must be cleared before the next line
        // is appended.
        _pending.clear();
        start = lf + 1;
    }
    return lines;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    static constexpr auto table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    // A third "=" stays in the body, where the table's -1 rejects it.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    const auto body = text.substr(0, text.size() - padding);
    // A final group of one character carries no whole byte; padding only completes a group of four.
    if (body.empty() || body.size() % 4 == 1 || (padding && (body.size() + padding) % 4 != 0))
        return std::nullopt;
    std::string out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        const auto v = table[static_cast<unsigned char>(c)];
        if (v < 0)
            return std::nullopt;
        // For "TQ==", 19 and 16 give 1232 with 12 bits held: the top 8 are 77, "M", and the 4 left
        // over are zero.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits of a final partial group must be zero in canonical base64.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::string CommandHandler::handle(std::string_view line, const Caller& caller) {
    if (line == pipe::kPing)
        return std::string(pipe::kPong);
    if (line == pipe::kStatus) {
        std::lock_guard guard(_lock);
        // Another user's core is no tunnel of this caller's: its STOP would be refused.
        const bool own = _core.status() && _owner && _owner->user == caller.user;
        return std::string(own ? pipe::kRunning : pipe::kStopped);
    }
    if (line == pipe::kStop) {
        std::lock_guard guard(_lock);
        if (voidedLocked(caller))
            return std::string(pipe::kOk);
        if (ownedByAnotherLocked(caller))
            return std::string(pipe::kErrOtherUser);
        _owner.reset();
        // When stop() returns false no change is recorded, so this STOP voids none of the user's
        // waiting commands.
        if (_core.stop())
            changedLocked(caller);
        return std::string(pipe::kOk);
    }
    if (line.starts_with(pipe::kStartPrefix)) {
        // This runs before the lock and the ownership tests, so a bad payload gets its own error
        // even when the command is voided.
        const auto document = decodeBase64(line.substr(pipe::kStartPrefix.size()));
        if (!document)
            return std::string(pipe::kErrBadBase64);
        // An empty check refuses every START.
        if (!_check || !_check(*document))
            return std::string(pipe::kErrBadConfig);
        std::lock_guard guard(_lock);
        if (voidedLocked(caller))
            return std::string(pipe::kErrSuperseded);
        if (ownedByAnotherLocked(caller))
            return std::string(pipe::kErrOtherUser);
        const CoreStart outcome = _core.start(*document);
        // A failed START has still changed the core when it ended the one that ran.
        if (outcome.ended || outcome.started)
            changedLocked(caller);
        if (outcome.started)
            _owner = Owner{caller.user, caller.process};
        else
            _owner.reset();
        return std::string(outcome.started ? pipe::kOk : pipe::kErrCoreStartFailed);
    }
    return std::string(pipe::kErrUnknown);
}

bool CommandHandler::ownedByAnotherLocked(const Caller& caller) {
    if (!_owner || _owner->user == caller.user)
        return false;
    // The core's state as STATUS finds it, then its owner's client: either ended frees the core.
    if (!_core.status() || !_owner->process || !_owner->process->running()) {
        // Only the claim is dropped here; a core that still runs is left to the START or STOP that
        // asked.
        _owner.reset();
        return false;
    }
    return true;
}

// After a change by arrival 7, arrival 5 is voided while 7 and 9 go on. The strict comparison
// keeps commands of one connection from voiding each other.
bool CommandHandler::voidedLocked(const Caller& caller) const {
    const auto latest = _latestChange.find(caller.user);
    return latest != _latestChange.end() && caller.arrival < latest->second;
}

void CommandHandler::changedLocked(const Caller& caller) {
    auto& latest = _latestChange[caller.user];
    latest = std::max(latest, caller.arrival);
}

} // namespace tavrin::service
