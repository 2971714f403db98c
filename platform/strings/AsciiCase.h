#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// ASCII case folding: the one definition of "ignoring case" in halvix. Only the letters A-Z and
// a-z are folded; every other byte, including every byte of a multi-byte UTF-8 sequence, is
// compared as it stands. All functions are pure and may run on any thread.
namespace hvx {

constexpr char asciiToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A copy with A-Z turned into a-z (asciiLowercase) or a-z into A-Z (asciiUppercase).
std::string asciiLowercase(std::string_view s);
std::string asciiUppercase(std::string_view s);

// True when both strings have the same length and the same bytes after folding.
bool asciiEqualIgnoringCase(std::string_view a, std::string_view b);

// Three-way comparison of the folded strings, byte by byte as unsigned values, the shorter
// string first on a common prefix: negative, zero or positive.
int asciiCompareIgnoringCase(std::string_view a, std::string_view b);

// True when s starts with prefix / contains needle, ignoring case. An empty prefix or needle
// is always found.
bool asciiHasPrefixIgnoringCase(std::string_view s, std::string_view prefix);
bool asciiContainsIgnoringCase(std::string_view haystack, std::string_view needle);

// Function objects for containers keyed ignoring case, e.g.
// std::unordered_map<std::string, V, AsciiCaseInsensitiveHash, AsciiCaseInsensitiveEqual> or
// std::map<std::string, V, AsciiCaseInsensitiveLess>. All three are transparent, so lookups
// by std::string_view or const char* need no temporary string.
struct AsciiCaseInsensitiveHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const;
};

struct AsciiCaseInsensitiveEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return asciiEqualIgnoringCase(a, b); }
};

struct AsciiCaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return asciiCompareIgnoringCase(a, b) < 0; }
};

}  // namespace hvx
