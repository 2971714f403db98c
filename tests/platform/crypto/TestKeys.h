#pragma once

#include <gtest/gtest.h>

#include "platform/crypto/KeyRef.h"
#include "platform/crypto/RegistrationKeyPair.h"

namespace hvx::crypto::vectors {

// One RSA-2048 pair for the whole test program: generating one costs far more than any test.
inline const RegistrationKeyPair& sharedRegistrationKeyPair() {
  static const RegistrationKeyPair pair = RegistrationKeyPair::generate().value();
  return pair;
}

// An RSA key of another size, made directly with OpenSSL (the library makes only 2048-bit pairs).
inline KeyRef rsaKeyOfBits(size_t bits) { return adoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits)); }

}  // namespace hvx::crypto::vectors
