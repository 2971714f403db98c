/*
 * Formats two random 64-bit draws as an upper-case, hyphenated version 4 UUID.
 */
#include "HVXAgent/registration/RegistrationGUID.h"

#include <cstdint>
#include <cstdio>

#include "platform/runtime/Random.h"

namespace hvx::registration {

std::string makeRecordGUID() {
  uint64_t high = platform::Random::next();
  uint64_t low = platform::Random::next();
  // The third group's first digit becomes 4: 0xABCD turns into 0x4BCD.
  high = (high & ~uint64_t{0xF000}) | uint64_t{0x4000};                   // version 4
  // Only the top two bits are forced, to 10, so the fourth group starts with 8, 9, A or B.
  low = (low & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);           // RFC 4122 variant
  // 32 digits, 4 hyphens and the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%08llX-%04llX-%04llX-%04llX-%012llX",
                static_cast<unsigned long long>(high >> 32), static_cast<unsigned long long>((high >> 16) & 0xFFFF),
                static_cast<unsigned long long>(high & 0xFFFF), static_cast<unsigned long long>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

}  // namespace hvx::registration
