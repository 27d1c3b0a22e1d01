#pragma once

// The user's support conversation with the provider.

#include "base/json.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace tavrin {

struct SupportMessage {
    std::int64_t id = 0;
    QString direction;   // "out" from support, "in" from the user
    QString body;        // trimmed, never empty
    QDateTime createdAt; // local time

    // Absent when the object has no id or an empty body. A created_at that is missing or does not parse
    // is now. Raises TypeError for an id that is not a number or a body that is not a string.
    static std::optional<SupportMessage> fromJson(const Json& json, const QDateTime& now);

    bool operator==(const SupportMessage&) const = default;
};

struct SupportThread {
    QList<SupportMessage> messages; // ascending by id
    QString status = QStringLiteral("none");
    std::optional<std::int64_t> threadId;

    // Reads a thread answer: the messages that parse, sorted by id; the status string, else "none"; the
    // numeric thread_id. Raises TypeError for a messages member that is not a list or a message with
    // members of the wrong kind.
    static SupportThread fromJson(const Json& json, const QDateTime& now);

    // The largest id among messages from support; 0 when there is none.
    std::int64_t newestOutId() const;

    bool operator==(const SupportThread&) const = default;
};

} // namespace tavrin
