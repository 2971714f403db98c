/*
 * Turns hex or plain text from the crypto tests into bytes, throwing on malformed hex so a
 * mistyped vector cannot pass unnoticed.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hvx::crypto::vectors {

// Test vectors are written as hexadecimal text; spaces are ignored.
inline std::vector<uint8_t> fromHex(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit in a test vector");
  };
  std::vector<uint8_t> out;
  // Holds the first digit of a pair, or -1 when none is waiting, since 0 is a real digit. For "9f"
  // it holds 9, then 9 << 4 | 15 gives 0x9f.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = value(c);
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | value(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in a test vector");
  return out;
}

inline std::vector<uint8_t> bytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace hvx::crypto::vectors
