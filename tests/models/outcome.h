#pragma once

#include "base/errors.h"

#include <QString>

namespace tavrin::testing {

// "" when fn succeeds, else "Format: <message>" or "Unsupported: <message>"; other failures escape.
template <typename Fn> QString outcome(Fn fn) {
    try {
        fn();
        return QString();
    } catch (const FormatError& e) {
        return QStringLiteral("Format: ") + e.message();
    } catch (const UnsupportedTransportException& e) {
        return QStringLiteral("Unsupported: ") + e.message();
    }
}

} // namespace tavrin::testing
