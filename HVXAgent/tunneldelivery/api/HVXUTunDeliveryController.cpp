#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"

#include <openssl/evp.h>

#include <memory>

uint16_t HVXUTunDeliveryController::hashForString(const std::string& topic) {
  // Fetched once: every envelope names its topic by this hash, and an implicit fetch by name
  // on each digest cost more than the digest of a topic.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* md5 = fetched ? fetched : EVP_md5();
  // One context per thread, kept: a context made per digest (as a one-shot digest makes it)
  // costs several allocations for a few dozen bytes hashed, once per envelope.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                      &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex2(context.get(), md5, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), topic.data(), topic.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length < 2) {
    return 0;
  }
  return static_cast<uint16_t>((digest[0] << 8) | digest[1]);
}
