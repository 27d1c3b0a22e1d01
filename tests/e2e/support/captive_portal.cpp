#include "support/captive_portal.h"

#include "support/test_internet.h"

namespace tavrin::testing {

CaptivePortal::CaptivePortal(QByteArray statusLine, const QString& leaf, const QHostAddress& address)
    : CaptiveServer(serverTls(leaf), std::move(statusLine), address, 443) {
    side.reset();
}

} // namespace tavrin::testing
