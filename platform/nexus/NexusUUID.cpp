/*
 * Formats 16-byte UUIDs as text and makes random ones.
 */
#include "platform/nexus/NexusUUID.h"

#include <cstdio>
#include <span>

#include "platform/crypto/SecureRandom.h"

namespace platform {

std::string nexusUUIDString(const NexusUUID& uuid) {
  // 32 digits, 4 hyphens and the terminating zero make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid[0],
                uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                uuid[12], uuid[13], uuid[14], uuid[15]);
  return text;
}

NexusUUID randomNexusUUID() {
  NexusUUID uuid{};
  if (!hvx::crypto::secureRandomFill(std::span<uint8_t>(uuid))) return NexusUUID{};
  // Sets the version nibble to 4 and keeps the low one: 0xAB becomes 0x4B.
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);
  // Sets the top two bits to binary 10, the variant: 0xFF becomes 0xBF.
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

}  // namespace platform
