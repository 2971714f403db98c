/*
 * Percent-encodes text byte by byte and checks the outer shape of a URL. The two functions are
 * independent and share only ASCII letter and digit ranges, which do not vary with the locale.
 */
#include "platform/strings/URLEscaping.h"

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string QLCopyURLEscapedString(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  // A lower bound: each escaped byte takes three characters, so the string may still grow.
  escaped.reserve(text.size());
  for (char ch : text) {
    // A plain char may be negative from 0x80 up, which would index outside kHex; as unsigned, 0xC3
    // gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      escaped.push_back(ch);
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 0x0F]);
    }
  }
  return escaped;
}

namespace hvx {

bool isWellFormedURL(std::string_view url) {
  const size_t colon = url.find(':');
  // ":x" has no scheme and "x:" has nothing after it, so both fail.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= url.size()) return false;
  if (!isAsciiLetter(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace hvx
