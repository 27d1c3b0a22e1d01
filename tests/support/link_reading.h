#pragma once

// What the link reader says of a share link, as the profile service reads one.

#include "base/errors.h"
#include "models/endpoint_reading.h"

#include <QString>

namespace tavrin::testing {

// The reader's reason for refusing link, or an empty text when it takes it.
inline QString linkReaderRefusal(const QString& link) {
    try {
        endpoint_reading::validateActiveTransport(endpoint_reading::normalizeProtocol(std::nullopt, link),
                                                  link);
    } catch (const FormatError& e) {
        return e.message();
    }
    return {};
}

} // namespace tavrin::testing
