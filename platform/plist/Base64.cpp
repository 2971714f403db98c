/*
 * Turns bytes into Base64 text and back, three bytes to four digits, with a 24-bit group held in a
 * uint32_t. The decoding table is computed at compile time from the alphabet the encoder uses, so
 * the two directions agree. Neither direction keeps state between calls.
 */
#include "platform/plist/Base64.h"

#include <array>

namespace hvx {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = makeDecodeTable();

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string Base64::encode(const Data& bytes, size_t lineLength) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4 + (lineLength ? bytes.size() / lineLength + 1 : 0));
  size_t column = 0;
  auto put = [&](char c) {
    // The break goes in front of the next character, not after a full line, so the text doesn't
    // end with a newline.
    if (lineLength != 0 && column == lineLength) {
      out += '\n';
      column = 0;
    }
    out += c;
    ++column;
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    put(kAlphabet[group >> 18]);
    put(kAlphabet[(group >> 12) & 63]);
    put(kAlphabet[(group >> 6) & 63]);
    put(kAlphabet[group & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest != 0) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    put(kAlphabet[group >> 18]);
    put(kAlphabet[(group >> 12) & 63]);
    put(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

std::optional<Data> Base64::decode(std::string_view text) {
  Data out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  size_t digits = 0;  // in the current group of four
  size_t padding = 0;
  for (char c : text) {
    if (isSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int8_t digit = kDecodeTable[static_cast<unsigned char>(c)];
    if (digit < 0 || padding != 0) return std::nullopt;
    group = (group << 6) | static_cast<uint32_t>(digit);
    if (++digits == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      digits = 0;
    }
  }
  // One leftover digit holds 6 bits, too few for a byte. Padding, if present, must complete the
  // last group: "TQ==" has 2 + 2 = 4, while "TQ=" has 2 + 1 = 3 and is refused.
  if (digits == 1 || padding > 2 || (padding != 0 && digits + padding != 4)) return std::nullopt;
  // Two digits hold 12 bits, of which the top 8 count: "TQ" is 19 and 16, the group is 1232, and
  // 1232 >> 4 is 77, the letter M.
  if (digits == 2) {
    out.push_back(static_cast<uint8_t>(group >> 4));
  } else if (digits == 3) {
    out.push_back(static_cast<uint8_t>(group >> 10));
    out.push_back(static_cast<uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace hvx
