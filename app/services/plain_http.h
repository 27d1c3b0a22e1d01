#pragma once

// One request to the provider without the API client's session headers, bounded as a whole exchange.
// The announcement and the diagnostics upload use it. Redirects are followed on the request's own origin
// only; one elsewhere is the answer (its status and body).

#include "base/clock.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QUrl>

namespace tavrin {

struct PlainAnswer {
    // False when the limit passed before the answer came (nothing else is set then).
    bool finished = false;
    // 0 when no HTTP answer arrived (no network, refused connection).
    int status = 0;
    QByteArray body;
};

QCoro::Task<PlainAnswer> plainGet(QUrl url, Scheduler& scheduler, Millis limit);
QCoro::Task<PlainAnswer> plainPost(QUrl url, QByteArray body, QByteArray contentType, Scheduler& scheduler,
                                   Millis limit);

} // namespace tavrin
