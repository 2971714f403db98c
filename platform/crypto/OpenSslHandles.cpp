/*
 * Empties the calling thread's OpenSSL error queue for the wrappers.
 */
#include "platform/crypto/OpenSslHandles.h"

#include <openssl/err.h>

namespace hvx::crypto {

void clearOpenSslErrors() { ERR_clear_error(); }

}  // namespace hvx::crypto
