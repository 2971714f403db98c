#pragma once

#include <openssl/evp.h>

#include <memory>

namespace hvx::crypto {

// A counted reference to an OpenSSL key. Keys are handed out only this way, so that whoever
// drops a key (a purge, a reload) never frees one that another caller still holds.
using KeyRef = std::shared_ptr<EVP_PKEY>;

// Takes ownership of a freshly made key; null gives null.
KeyRef adoptKey(EVP_PKEY* key);

}  // namespace hvx::crypto
