#include "services/plain_http.h"

#include "base/completion.h"
#include "base/http_clients.h"

#include <QNetworkReply>

#include <memory>
#include <optional>

namespace tavrin {

namespace {

QCoro::Task<PlainAnswer> exchange(QUrl url, std::optional<QByteArray> body, QByteArray contentType,
                                  Scheduler& scheduler, Millis limit) {
    std::unique_ptr<QNetworkAccessManager> client = newHttpClient();
    QNetworkRequest request(url);
    request.setTransferTimeout(0); // the limit below covers the whole exchange
    // As the API client: a redirect to another origin would carry the device id and the log there, so
    // it is not followed and is the answer itself.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    QNetworkReply* reply = body ? client->post(request, *body) : client->get(request);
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

QCoro::Task<PlainAnswer> plainGet(QUrl url, Scheduler& scheduler, Millis limit) {
    return exchange(std::move(url), std::nullopt, {}, scheduler, limit);
}

QCoro::Task<PlainAnswer> plainPost(QUrl url, QByteArray body, QByteArray contentType, Scheduler& scheduler,
                                   Millis limit) {
    return exchange(std::move(url), std::move(body), std::move(contentType), scheduler, limit);
}

} // namespace tavrin
