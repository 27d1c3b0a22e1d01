/*
 * Exchanges support messages with the server and remembers the newest reply the user has seen.
 * Each request first obtains the device id, then awaits the API and reduces the answer to a
 * thread, an id or a flag, with exceptions turned into the empty result of that type. hasUnread
 * combines the stored id with a fetch limited to later messages, and markSeenOutId moves that id
 * forward.
 */
#include "services/support_service.h"

#include "services/device_identity_service.h"
#include "services/preference_store.h"

namespace tavrin {

namespace {

Json sendBody(const QString& deviceId, const QString& text, const Json& meta) {
    Json body{{"device_id", json::toStd(deviceId)}, {"text", json::toStd(text)}};
    // An empty or non-object meta is left out altogether, so the server sees no "meta" field
    // instead of an empty one.
    if (meta.is_object() && !meta.empty())
        body["meta"] = meta;
    return body;
}

Json closeBody(const QString& deviceId) {
    return Json{{"device_id", json::toStd(deviceId)}};
}

bool closedIn(const Json& answer) {
    const Json* status = json::find(answer, "status");
    const Json* closed = json::find(answer, "closed");
    // Either {"status":"closed"} or {"closed":true} is enough. The type checks come first because
    // get throws on a value of another type, so {"closed":"yes"} simply reads as not closed.
    return (status && status->is_string() && status->get<std::string>() == "closed") ||
           (closed && closed->is_boolean() && closed->get<bool>());
}

} // namespace

// Only the addresses are kept, so api and clock must outlive the service and its running tasks.
SupportService::SupportService(ApiClient& api, const Clock& clock) : _api(&api), _clock(&clock) {}

QCoro::Task<SupportThread> SupportService::fetchThread(std::optional<std::int64_t> after) {
    try {
        const QString deviceId = co_await DeviceIdentityService::getOrCreateDeviceId();
        const Json answer = co_await _api->get(ApiEndpoints::supportThread(deviceId, after));
        co_return SupportThread::fromJson(answer, _clock->now());
    } catch (...) {
        co_return SupportThread{};
    }
}

QCoro::Task<std::optional<std::int64_t>> SupportService::send(QString text, Json meta) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        co_return std::nullopt;
    try {
        const QString deviceId = co_await DeviceIdentityService::getOrCreateDeviceId();
        const Json answer = co_await _api->post(ApiEndpoints::supportSend, sendBody(deviceId, trimmed, meta));
        const Json* id = json::find(answer, "message_id");
        // An answer without a numeric message_id is reported like a failure, although the request
        // itself went through.
        if (id && id->is_number())
            co_return json::intValue(id);
        co_return std::nullopt;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> SupportService::close() {
    try {
        const QString deviceId = co_await DeviceIdentityService::getOrCreateDeviceId();
        const Json answer = co_await _api->post(ApiEndpoints::supportClose, closeBody(deviceId));
        co_return closedIn(answer);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> SupportService::hasUnread() {
    // The server answers only messages after the given id, so any reply in the answer is unread.
    const std::int64_t seen = co_await lastSeenOutId();
    // A failed fetch comes back as the empty thread, so being offline does not raise the unread
    // mark.
    const SupportThread thread = co_await fetchThread(seen);
    co_return thread.newestOutId() > 0;
}

QCoro::Task<std::int64_t> SupportService::lastSeenOutId() {
    try {
        co_return PreferenceStore::instance().getInt(QLatin1String(kLastSeenOutIdKey)).value_or(0);
    } catch (...) {
        co_return 0;
    }
}

QCoro::Task<void> SupportService::markSeenOutId(std::int64_t id) {
    if (id <= 0)
        co_return;
    try {
        PreferenceStore& store = PreferenceStore::instance();
        // With 7 stored, marking 5 writes nothing and marking 9 stores 9. No suspension lies
        // between the read and the write, so other coroutines on this thread cannot slip in
        // between.
        if (id > store.getInt(QLatin1String(kLastSeenOutIdKey)).value_or(0))
            store.setInt(QLatin1String(kLastSeenOutIdKey), id);
    } catch (...) {
    }
}

} // namespace tavrin
