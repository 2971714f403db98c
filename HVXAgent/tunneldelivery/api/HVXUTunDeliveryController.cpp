#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"

#include <openssl/evp.h>

uint16_t HVXUTunDeliveryController::hashForString(const std::string& topic) {
  // Fetched once: every envelope names its topic by this hash, and an implicit fetch by name
  // on each digest cost more than the digest of a topic.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* md5 = fetched ? fetched : EVP_md5();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(topic.data(), topic.size(), digest, &length, md5, nullptr) != 1 || length < 2) return 0;
  return static_cast<uint16_t>((digest[0] << 8) | digest[1]);
}
