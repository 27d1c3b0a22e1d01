#pragma once

// The canonical JSON form that manifest signatures cover: object members ordered by their keys as
// UTF-16 code units, no whitespace, integers only, minimal string escapes. Signer and verifier must
// produce the same bytes, so both use this one encoder.

#include "base/json.h"

#include <QByteArray>

#include <string>

namespace tavrin {

struct ManifestCanonicalJson {
    // Raises ManifestVerificationException (malformed) for a non-integer number or a value JSON text
    // cannot hold.
    static std::string encode(const Json& value);
    static QByteArray bytes(const Json& map);
    // A copy of the manifest without "signature" and "key_id".
    static Json bodyForSigning(const Json& map);
};

} // namespace tavrin
