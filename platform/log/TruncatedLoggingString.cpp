/*
 * Shortens text and raw bytes for log lines to their length plus, from 16 units on, a short
 * prefix. The string form counts and cuts by the steps utf8CharacterLength returns; the byte form
 * indexes its bytes directly.
 */
#include "platform/log/TruncatedLoggingString.h"

namespace {

// Strings shorter than this show nothing but their length.
constexpr size_t kShownFromLength = 16;
constexpr size_t kShownCharacters = 4;
constexpr size_t kShownBytes = 2;

}  // namespace

namespace hvx {

// For non-empty text the result is at least 1 and at most text.size(), so a caller stepping by it
// always advances and ends. A sequence cut short, such as a final E2 82, counts as two one-byte
// characters.
size_t utf8CharacterLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 1;
  if (text.size() < length) return 1;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

std::string truncatedLoggingStringForBytes(std::span<const uint8_t> bytes) {
  std::string out = "<";
  out += std::to_string(bytes.size());
  out += " bytes";
  if (bytes.size() >= kShownFromLength) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += ": ";
    for (size_t i = 0; i < kShownBytes; ++i) {
      out += kHex[bytes[i] >> 4];
      out += kHex[bytes[i] & 0xF];
    }
    out += "...";
  }
  out += ">";
  return out;
}

}  // namespace hvx

std::string QLTruncatedLoggingStringForString(std::string_view value) {
  if (value.empty()) return "<empty>";
  size_t characters = 0;
  size_t prefixBytes = 0;
  for (size_t at = 0; at < value.size();) {
    at += hvx::utf8CharacterLength(value.substr(at));
    ++characters;
    // The cut must fall between characters: a two-byte character followed by three ASCII ones
    // gives a prefix of 5 bytes.
    if (characters == kShownCharacters) prefixBytes = at;
  }
  std::string out = "<";
  out += std::to_string(characters);
  out += " chars";
  if (characters >= kShownFromLength) {
    out += ": ";
    out.append(value.substr(0, prefixBytes));
    out += "...";
  }
  out += ">";
  return out;
}
