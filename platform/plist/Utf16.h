#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/value/Data.h"

namespace hvx {

// The UTF-8 / UTF-16 conversions of the binary property list, which stores non-ASCII strings
// as big-endian UTF-16.
class Utf16 {
 public:
  // The number of UTF-16 units `utf8` needs; false when it is not valid UTF-8 (overlong
  // forms, encoded surrogates, code points above U+10FFFF, cut sequences).
  static bool unitsForUtf8(std::string_view utf8, uint64_t& units);
  // Appends `utf8` as big-endian UTF-16. Requires: unitsForUtf8 accepted it.
  static void appendBigEndian(std::string_view utf8, Data& out);
  // Appends `units` big-endian UTF-16 units from `bytes` to `out` as UTF-8; false on an
  // unpaired surrogate.
  static bool appendUtf8FromBigEndian(const uint8_t* bytes, size_t units, std::string& out);
};

}  // namespace hvx
