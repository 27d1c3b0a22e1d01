#include "services/announcement_service.h"

#include "core/completion.h"
#include "core/http_clients.h"
#include "services/api_client.h"
#include "services/preference_store.h"

#include <QNetworkReply>
#include <QtDebug>

#include <memory>

namespace tavrin {

namespace {

struct PlainAnswer {
    bool finished = false;
    int status = 0;
    QByteArray body;
};

// One GET without session headers; unfinished when the limit passed first.
QCoro::Task<PlainAnswer> plainGet(QUrl url, Scheduler& scheduler, Millis limit) {
    std::unique_ptr<QNetworkAccessManager> client = newHttpClient();
    QNetworkRequest request(url);
    request.setTransferTimeout(0); // the limit below covers the whole exchange
    QNetworkReply* reply = client->get(request);
    Completion<bool> ending;
    QObject::connect(reply, &QNetworkReply::finished, reply, [ending] { ending.complete(true); });
    const auto timer = scheduler.singleShot(limit, [ending] { ending.complete(false); });
    auto wait = ending.wait();
    PlainAnswer answer;
    answer.finished = co_await wait;
    scheduler.cancel(timer);
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    if (answer.finished) {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
    } else {
        reply->abort();
    }
    client.release()->deleteLater(); // the reply may still be inside its own signal
    co_return answer;
}

} // namespace

QCoro::Task<std::optional<Announcement>> AnnouncementService::fetch(Scheduler& scheduler) {
    try {
        const QUrl url(ApiClient::defaultOrigin() + ApiEndpoints::announcement);
        const PlainAnswer answer = co_await plainGet(url, scheduler, kFetchLimit);
        if (!answer.finished || answer.status != 200)
            co_return std::nullopt;
        const Json body = json::parse(answer.body);
        if (!body.is_object() || body.empty())
            co_return std::nullopt;
        co_return Announcement::fromJson(body);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> AnnouncementService::isDismissed(std::int64_t id) {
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
    static RefreshSignal signal;
    return signal;
}

} // namespace tavrin
