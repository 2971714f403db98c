/*
 * Implements case-insensitive string operations on top of the two per-character folds in the
 * header. Equality, ordering and hashing all fold to lower case, which keeps them consistent when
 * used as container function objects.
 */
#include "platform/strings/AsciiCase.h"

#include <algorithm>
#include <cstdint>

namespace hvx {

std::string asciiLowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), asciiToLower);
  return out;
}

std::string asciiUppercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), asciiToUpper);
  return out;
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiToLower(a[i]) != asciiToLower(b[i])) return false;
  }
  return true;
}

int asciiCompareIgnoringCase(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    // Compared as unsigned because plain char may be signed, which would sort bytes from 0x80 up
    // before ASCII. Folding to lower case also affects order: "A" counts as 97 and so sorts after
    // "_", which is 95.
    const auto x = static_cast<unsigned char>(asciiToLower(a[i]));
    const auto y = static_cast<unsigned char>(asciiToLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  // Reached only when the common part is equal: "ab" against "ABC" gives -1.
  return a.size() < b.size() ? -1 : 1;
}

bool asciiHasPrefixIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiEqualIgnoringCase(s.substr(0, prefix.size()), prefix);
}

bool asciiContainsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  // The bound adds to start instead of subtracting sizes, and it includes the last position where
  // needle still fits.
  for (size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    if (asciiEqualIgnoringCase(haystack.substr(start, needle.size()), needle)) return true;
  }
  return false;
}

size_t AsciiCaseInsensitiveHash::operator()(std::string_view s) const {
  // FNV-1a over the folded bytes: equal-ignoring-case strings hash alike.
  uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    // The cast stops a negative char from being sign-extended into the upper bits of the hash.
    h ^= static_cast<unsigned char>(asciiToLower(c));
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

}  // namespace hvx
