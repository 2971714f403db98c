/*
 * Builds a NAT-discovery message, writes it as 16 bytes and reads one back. A request draws its
 * nonce on construction, so it can be written at once. Reading replaces the type, nonce and
 * external address, and leaves the local address, status and start time as they were.
 */
#include "HVXAgent/globallink/nexnat/HVXNexnatMessage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace {

uint32_t nexnatMessageRandomNonce() {
  uint32_t nonce = 0;
  // RAND_bytes returns 1 on success; on any other result the nonce comes from the system's random
  // device instead.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce) != 1) {
    nonce = static_cast<uint32_t>(std::random_device{}());
  }
  // Clears the top bit: 0x9000000A becomes 0x1000000A.
  return nonce & 0x7FFFFFFF;
}

void nexnatMessagePut32(uint8_t* at, uint32_t value) {
  const uint32_t big = htonl(value);
  std::memcpy(at, &big, 4);
}

}  // namespace

HVXNexnatMessage::HVXNexnatMessage(uint64_t type, const sockaddr* local) : type_(type) {
  if (local && local->sa_family == AF_INET) {
    std::memcpy(&local_, local, sizeof(sockaddr_in));
  } else if (local && local->sa_family == AF_INET6) {
    std::memcpy(&local_, local, sizeof(sockaddr_in6));
  }
  if (type == kTypeRequest) nonce_ = nexnatMessageRandomNonce();
}

bool HVXNexnatMessage::writeOutputLength(uint8_t* buffer, size_t* length) const {
  if (!buffer || !length) return false;
  std::memset(buffer, 0, kLength);
  nexnatMessagePut32(buffer, static_cast<uint32_t>(type_));
  nexnatMessagePut32(buffer + 4, nonce_);
  // Address and port are already in network order, so they are copied without htonl. With an IPv6
  // or absent local address, bytes 8 to 15 stay zero.
  if (local_.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local_);
    std::memcpy(buffer + 8, &v4->sin_addr, 4);
    std::memcpy(buffer + 12, &v4->sin_port, 2);
  }
  *length = kLength;
  return true;
}

bool HVXNexnatMessage::readInputLength(const uint8_t* bytes, size_t length) {
  if (!bytes || length != kLength) return false;
  uint32_t big = 0;
  std::memcpy(&big, bytes, 4);
  type_ = ntohl(big);
  std::memcpy(&big, bytes + 4, 4);
  nonce_ = ntohl(big);
  std::memset(&external_, 0, sizeof external_);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&external_);
  v4->sin_family = AF_INET;
  uint8_t inverted[6];
  // An address byte of 192 (0xC0) arrives as 0x3F and is flipped back here.
  for (size_t i = 0; i < 6; ++i) inverted[i] = static_cast<uint8_t>(~bytes[8 + i]);
  std::memcpy(&v4->sin_addr, inverted, 4);
  std::memcpy(&v4->sin_port, inverted + 4, 2);
  return true;
}
