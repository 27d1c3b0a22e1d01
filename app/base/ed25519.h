#pragma once

// Ed25519 signature check (RFC 8032) through OpenSSL.

#include <QByteArray>

namespace tavrin {

// Whether signature is a valid signature of message under the 32-byte publicKey. A key or signature of
// the wrong length never verifies. A failure of the library itself raises std::runtime_error.
bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

} // namespace tavrin
