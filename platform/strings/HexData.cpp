/*
 * Converts between bytes and hexadecimal text. Decoding gives up on the whole text at the first
 * bad pair, so a caller never gets a partial result.
 */
#include "platform/strings/HexData.h"

namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> PXDataFromHexString(std::string_view hex) {
  // Rejecting an odd length here keeps hex[i + 1] inside the text in the loop below.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexDigitValue(hex[i]);
    const int low = hexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "4F" gives 4 << 4 | 15 = 79.
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

namespace hvx {

std::string hexStringFromData(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

}  // namespace hvx
