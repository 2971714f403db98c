#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What the exit program stores and the test expects back.
namespace otr_exit_test {

// A class-A shared session: its item is written with class-A protection.
inline constexpr const char* kToken = "hvxotr-300-1";
inline const std::vector<uint8_t> kKey = {0x48, 0x4f, 0x54, 0x52, 0x01, 0xfe};

inline std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", b);
    out += digits;
  }
  return out;
}

}  // namespace otr_exit_test
