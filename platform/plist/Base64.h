#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Data.h"

namespace hvx {

// Base64 (RFC 4648, standard alphabet) as XML property lists hold data.
class Base64 {
 public:
  // Encodes with padding, in lines of `lineLength` characters (0: one line).
  static std::string encode(const Data& bytes, size_t lineLength = 0);
  // Decodes, skipping ASCII whitespace; padding at the end is optional. Absent on any other
  // character, on padding before the end, or on a length no encoding produces.
  static std::optional<Data> decode(std::string_view text);
};

}  // namespace hvx
