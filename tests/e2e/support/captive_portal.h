#pragma once

// The captive-check host of the test internet, in the test's own process on the internet side: HTTPS on
// the captive-check address (port 443) with a leaf of the test PKI, answering every request of a
// kept-alive connection with a fixed status line and no body. It keeps each request's head and the
// address it came from.

#include "captive_server.h"
#include "support/address_plan.h"
#include "support/test_internet.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <optional>

namespace tavrin::testing {

namespace detail {
// The first base: on the internet side while the server base listens, back once the portal is made.
struct PortalSide {
    std::optional<InternetSide> side{std::in_place};
};
} // namespace detail

class CaptivePortal : private detail::PortalSide, public tools::CaptiveServer {
public:
    explicit CaptivePortal(QByteArray statusLine = "HTTP/1.1 204 No Content",
                           const QString& leaf = QStringLiteral("captive"),
                           const QHostAddress& address = QHostAddress(QString(plan::kCaptive)));
};

} // namespace tavrin::testing
