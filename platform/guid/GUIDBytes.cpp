/*
 * Converts GUID text to raw bytes and back, high nibble first; for 16 bytes each function undoes
 * the other, apart from letter case and dash placement.
 */
#include "platform/guid/GUIDBytes.h"

#include <cstdint>

std::optional<hvx::Data> GUIDBytesFromText(std::string_view text) {
  hvx::Data bytes;
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (nibble < 0) return std::nullopt;
    if (high < 0) {
      high = nibble;
    } else {
      // For "4F", high is 4 and nibble is 15, so the byte is 4 * 16 + 15 = 79.
      bytes.push_back(static_cast<uint8_t>(high * 16 + nibble));
      high = -1;
    }
  }
  if (bytes.size() != 16 || high >= 0) return std::nullopt;
  return bytes;
}

std::string GUIDTextFromBytes(const hvx::Data& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0xF]);
  }
  return text;
}
