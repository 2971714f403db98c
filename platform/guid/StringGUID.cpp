/*
 * Draws two 64-bit random words, overwrites the fixed version and variant bits, and prints the
 * words as five hexadecimal groups.
 */
#include "platform/guid/StringGUID.h"

#include <cstdio>

#include "platform/runtime/Random.h"

std::string StringGUID() {
  uint64_t high = platform::Random::next();
  uint64_t low = platform::Random::next();
  high = (high & ~0xF000ull) | 0x4000ull;                        // version 4
  low = (low & ~(0x3ull << 62)) | (0x2ull << 62);                // variant 10xx
  // 36 characters plus the terminating NUL, which the returned string leaves out.
  char text[37];
  std::snprintf(text, sizeof text, "%08llX-%04llX-%04llX-%04llX-%012llX", static_cast<unsigned long long>(high >> 32),
                static_cast<unsigned long long>((high >> 16) & 0xFFFF), static_cast<unsigned long long>(high & 0xFFFF),
                static_cast<unsigned long long>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return std::string(text, 36);
}
