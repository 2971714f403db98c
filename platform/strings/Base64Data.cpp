/*
 * Converts between bytes and padded base64 text, working in groups of three bytes and four
 * characters. Both directions pass each group through a 24-bit number with the first byte on top.
 * The decoder is strict and returns none at the first fault, dropping what it has decoded so far.
 */
#include "platform/strings/Base64Data.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string PXStringFromBaseData(const std::vector<uint8_t>& data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits. A single byte 0x4D gives 0x4D0000, whose top two
    // six-bit values are 19 and 16, so the text is "TQ==".
    const uint32_t n = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.append("==");
  } else if (rest == 2) {
    const uint32_t n = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

namespace hvx {

std::optional<std::vector<uint8_t>> _PXDataFromBase64String(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;

  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool lastQuantum = i + 4 == text.size();
    // Padding is allowed for in the last group only, so an "=" in an earlier group reaches
    // base64Value and is refused.
    const size_t significant = lastQuantum ? 4 - padding : 4;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < significant) {
        v = base64Value(text[i + j]);
        if (v < 0) return std::nullopt;  // garbage, or "=" before the last two places
      }
      // Padding places shift in zeros, so n always holds 24 bits and the byte positions below stay
      // the same.
      n = n << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (significant >= 3) out.push_back(static_cast<uint8_t>(n >> 8));
    if (significant == 4) out.push_back(static_cast<uint8_t>(n));
    // Bits that fall into the padding must be zero, so that every byte string has one text.
    if (significant == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    // With three characters, two bytes are used and the low eight bits must be zero. The check
    // above works likewise: "TQ==" gives 0x4D0000 and passes, while "TR==" gives 0x4D1000 and is
    // refused.
    if (significant == 3 && (n & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace hvx
