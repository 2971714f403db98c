#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

// Byte helpers the STUN suites share: hex text to bytes, socket addresses, and OpenSSL's own
// one-shot HMAC as the independent check of the codec's digest.
namespace hvx::stun_test {

// "0F 00 01" (spaces and any non-hex separators ignored) to bytes.
inline std::vector<uint8_t> hexBytes(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, address, &sin.sin_addr);
  return sin;
}

inline sockaddr_in6 ipv6(const char* address, uint16_t port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  inet_pton(AF_INET6, address, &sin6.sin6_addr);
  return sin6;
}

inline std::vector<uint8_t> opensslHmacSha1(const std::vector<uint8_t>& key, const uint8_t* data, size_t length) {
  std::vector<uint8_t> out(20);
  unsigned int outLength = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, length, out.data(), &outLength);
  out.resize(outLength);
  return out;
}

}  // namespace hvx::stun_test
