#pragma once

#include <openssl/evp.h>

#include <memory>

namespace hvx::crypto {

// A counted reference to an OpenSSL key. Keys are handed out only this way, so that whoever
// drops a key (a purge, a reload) never frees one that another caller still holds.
using KeyRef = std::shared_ptr<EVP_PKEY>;

// Takes ownership of a freshly made key; null gives null.
KeyRef adoptKey(EVP_PKEY* key);

// Whether `key` is an RSA, Ed25519 or X25519 key that holds its private half (false for null).
bool holdsPrivateKey(const KeyRef& key);

}  // namespace hvx::crypto
