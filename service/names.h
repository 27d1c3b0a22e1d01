#pragma once

// The service's own fixed names and limits (the pipe's words and names are in service_pipe.h).

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tavrin::service {

inline constexpr std::string_view kConfigFileName = "tavrin_vpn_core.json";

// One command line may carry a whole configuration document in base64; anything longer is refused
// rather than buffered without bound.
inline constexpr std::size_t kMaxLineBytes = std::size_t(4) << 20;
inline constexpr std::size_t kReadChunkBytes = 4096;
// A client that is slow to send holds a place the application may be waiting for; these limits hand it
// on. Each complete line must arrive within kLineLimit of the previous one (or of the connection).
inline constexpr std::chrono::milliseconds kLineLimit{1000};
inline constexpr std::chrono::milliseconds kConnectionLimit{30000};
// A client that does not take its replies within this is dropped.
inline constexpr std::chrono::milliseconds kWriteLimit{5000};
// How long a connection stays open after its last reply, so the client reads it before the close; a
// denied caller gets less, so it cannot hold the service.
inline constexpr std::chrono::milliseconds kReplyLinger{500};
inline constexpr std::chrono::milliseconds kDeniedLinger{50};
// Connections served at once; the POSIX listener queues kListenBacklog beyond them, the Windows pipe
// holds one connected caller until a place is free.
inline constexpr int kMaxClients = 8;
inline constexpr int kListenBacklog = 16;
// Denied callers given their kDeniedLinger at once, each on a thread of its own, never on the thread
// that takes callers; beyond them a denied caller is closed right after its reply is sent.
inline constexpr int kMaxRefusals = 4;
// How long ending the core may wait for it to go.
inline constexpr std::chrono::milliseconds kCoreStopWait{3000};
// A core that has ended this soon after its launch did not start (its document or its surroundings
// failed it): START answers it as failed rather than "OK". A START whose core runs waits this long for
// its reply.
inline constexpr std::chrono::milliseconds kCoreSettle{300};
// How often a new core is looked at meanwhile.
inline constexpr std::chrono::milliseconds kCoreSettlePoll{10};

} // namespace tavrin::service
