#pragma once

// The user's support conversation with the provider, keyed by the device id (no sign-in needed), and
// whether a reply from support is still unread. Nothing here fails to its caller: a failure is the empty
// thread, nothing, false or 0.

#include "base/clock.h"
#include "models/support_thread.h"
#include "services/api_client.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>

namespace tavrin {

class SupportService {
public:
    static constexpr auto kLastSeenOutIdKey = "support_last_seen_out_id";

    // api: a client without a session, built by the owner.
    explicit SupportService(ApiClient& api, const Clock& clock = systemClock());

    // The thread, or only the messages after after when it is above 0.
    QCoro::Task<SupportThread> fetchThread(std::optional<std::int64_t> after = std::nullopt);
    // The new message's id; nothing for a blank text (nothing is sent) or a failure. meta, when it is
    // a non-empty object, goes with the message.
    QCoro::Task<std::optional<std::int64_t>> send(QString text, Json meta = Json::object());
    QCoro::Task<bool> close();
    // Whether support replied after the newest reply the user has seen.
    QCoro::Task<bool> hasUnread();

    static std::int64_t newestOutId(const SupportThread& thread) { return thread.newestOutId(); }
    static QCoro::Task<std::int64_t> lastSeenOutId();
    // Remembers id as seen when it is above the stored one; the stored id never decreases.
    static QCoro::Task<void> markSeenOutId(std::int64_t id);

private:
    ApiClient* _api;
    const Clock* _clock;
};

} // namespace tavrin
