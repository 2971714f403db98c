#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"

#include <openssl/evp.h>

uint16_t HVXUTunDeliveryController::hashForString(const std::string& topic) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(topic.data(), topic.size(), digest, &length, EVP_md5(), nullptr) != 1 || length < 2) return 0;
  return static_cast<uint16_t>((digest[0] << 8) | digest[1]);
}
