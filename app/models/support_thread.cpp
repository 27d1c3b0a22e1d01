/*
 * Turns a support answer into a sorted conversation. The thread reader walks the list, hands each
 * object in it to the message reader and keeps what comes back. A member of the wrong kind throws
 * and loses the whole answer, while an incomplete message is dropped alone. The caller passes in
 * the current time, which stands in for an unreadable one.
 */
#include "models/support_thread.h"

#include "base/errors.h"

#include <algorithm>

namespace tavrin {

std::optional<SupportMessage> SupportMessage::fromJson(const Json& json, const QDateTime& now) {
    const Json* id = json::find(json, "id");
    if (id && !id->is_number())
        throw TypeError(QStringLiteral("support message id is not a number"));
    const Json* body = json::find(json, "body");
    if (body && !body->is_string())
        throw TypeError(QStringLiteral("support message body is not a string"));
    SupportMessage message;
    message.body = body ? json::toQString(body->get<std::string>()).trimmed() : QString();
    if (!id || message.body.isEmpty())
        return std::nullopt;
    message.id = *json::intValue(id);
    const auto created = json::timeValue(json::find(json, "created_at"));
    message.createdAt = created ? created->toLocalTime() : now;
    // Anything but the exact text "out" counts as "in", so such a message is not seen by
    // newestOutId.
    const Json* direction = json::find(json, "direction");
    message.direction = direction && direction->is_string() && direction->get<std::string>() == "out"
                            ? QStringLiteral("out")
                            : QStringLiteral("in");
    return message;
}

SupportThread SupportThread::fromJson(const Json& json, const QDateTime& now) {
    SupportThread thread;
    if (!json.is_object())
        throw TypeError(QStringLiteral("support thread answer is not an object"));
    if (const Json* messages = json::find(json, "messages")) {
        if (!messages->is_array())
            throw TypeError(QStringLiteral("support messages is not a list"));
        for (const Json& element : *messages) {
            if (!element.is_object())
                continue;
            if (auto message = SupportMessage::fromJson(element, now))
                thread.messages.append(*message);
        }
    }
    // Messages with equal ids stay in answer order; duplicates are not removed.
    std::stable_sort(thread.messages.begin(), thread.messages.end(),
                     [](const SupportMessage& a, const SupportMessage& b) { return a.id < b.id; });
    if (const Json* status = json::find(json, "status"); status && status->is_string())
        thread.status = json::toQString(status->get<std::string>());
    // A thread_id of another kind is ignored rather than thrown on, unlike a message id.
    if (const Json* id = json::find(json, "thread_id"); id && id->is_number())
        thread.threadId = json::intValue(id);
    return thread;
}

// Looks at every message, so it does not depend on the sort: ids 3 out, 5 out, 8 in give 5.
std::int64_t SupportThread::newestOutId() const {
    std::int64_t newest = 0;
    for (const SupportMessage& message : messages) {
        if (message.direction == QLatin1String("out"))
            newest = std::max(newest, message.id);
    }
    return newest;
}

} // namespace tavrin
