/*
 * Verifies through OpenSSL's one-shot EVP calls. Unusable input and a failed check both give
 * false, while a verifier that cannot be set up throws.
 */
#include "base/ed25519.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace tavrin {

bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
    // The key call below is told to read 32 bytes whatever the array holds, so a shorter key must
    // be turned away first.
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.constData()), 32),
        &EVP_PKEY_free);
    if (!key)
        return false; // not a point on the curve
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw std::runtime_error("Ed25519 verifier unavailable");
    const int result = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
        std::size_t(signature.size()), reinterpret_cast<const unsigned char*>(message.constData()),
        std::size_t(message.size()));
    // A failure can be 0 or negative, so a plain truth test would accept errors as valid.
    return result == 1;
}

} // namespace tavrin
