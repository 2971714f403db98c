/*
 * Overwrites the held bytes with OPENSSL_cleanse before they are dropped, by destruction or by
 * assignment.
 */
#include "platform/crypto/SecretBytes.h"

#include <openssl/crypto.h>

namespace hvx::crypto {

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret goes first, since the move may free its storage unwiped.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace hvx::crypto
