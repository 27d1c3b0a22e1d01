#pragma once

// The captive-check host of the test internet, in the test's own process: HTTPS on the captive-check address
// (port 443) with a leaf of the test PKI, answering every request of a kept-alive connection with a fixed
// status line and no body. It keeps each request's head and the address it came from.

#include "captive_server.h"
#include "support/address_plan.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

namespace tavrin::testing {

class CaptivePortal : public tools::CaptiveServer {
public:
    explicit CaptivePortal(QByteArray statusLine = "HTTP/1.1 204 No Content",
                           const QString& leaf = QStringLiteral("captive"),
                           const QHostAddress& address = QHostAddress(QString(plan::kCaptive)));
};

} // namespace tavrin::testing
