#include "platform/strings/SHA1HexString.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/strings/HexData.h"

namespace {

std::string sha1Hex(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    // A crypto library without SHA-1 is a broken installation, not a runtime condition.
    std::abort();
  }
  return hvx::hexStringFromData(digest, length);
}

}  // namespace

std::string SHA1HexString(const std::vector<uint8_t>& data) { return sha1Hex(data.data(), data.size()); }

std::string SHA1HexString(std::string_view bytes) { return sha1Hex(bytes.data(), bytes.size()); }
