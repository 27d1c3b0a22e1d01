/*
 * Fetches the current announcement and remembers which one the user dismissed. A bad status,
 * malformed body or exception in the fetch ends as an empty result. The dismissal calls share one
 * stored id, so the check compares against the latest marking alone.
 */
#include "services/announcement_service.h"

#include "services/api_client.h"
#include "services/plain_http.h"
#include "services/preference_store.h"

#include <QtDebug>

#include <memory>

namespace tavrin {

QCoro::Task<std::optional<Announcement>> AnnouncementService::fetch(Scheduler& scheduler) {
    try {
        const QUrl url(ApiClient::defaultOrigin() + ApiEndpoints::announcement);
        const PlainAnswer answer = co_await plainGet(url, scheduler, kFetchLimit);
        if (!answer.finished || answer.status != 200)
            co_return std::nullopt;
        const Json body = json::parse(answer.body);
        // An empty object is the same as no announcement and never reaches the model's parser.
        if (!body.is_object() || body.empty())
            co_return std::nullopt;
        co_return Announcement::fromJson(body);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> AnnouncementService::isDismissed(std::int64_t id) {
    // One id is kept: after 7 and then 8 are marked, 7 no longer counts as dismissed.
    co_return PreferenceStore::instance().getInt(QLatin1String(kDismissedIdKey)) == id;
}

QCoro::Task<void> AnnouncementService::markDismissed(std::int64_t id) {
    try {
        PreferenceStore::instance().setInt(QLatin1String(kDismissedIdKey), id);
    } catch (const std::exception& e) {
        // The overlay closes either way; the announcement may come back at the next start.
        qWarning().noquote() << QStringLiteral(
                                    "TAVRIN_ANNOUNCEMENT state=dismiss_store_failed id=%1 error=%2")
                                    .arg(id)
                                    .arg(QString::fromUtf8(e.what()));
    }
    co_return;
}

RefreshSignal& AnnouncementService::refreshSignal() {
    // Built on the first call and shared by all callers.
    static RefreshSignal signal;
    return signal;
}

} // namespace tavrin
