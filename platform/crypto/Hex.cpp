/*
 * Writes each byte high nibble first, so 0x3C becomes '3' then 'c'; empty input gives an empty
 * string.
 */
#include "platform/crypto/Hex.h"

namespace hvx::crypto {

std::string hexString(ByteView bytes, HexCase letterCase) {
  const char* digits = letterCase == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace hvx::crypto
