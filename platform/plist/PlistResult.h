#pragma once

#include <optional>
#include <string>

#include "platform/value/Data.h"
#include "platform/value/Value.h"

namespace hvx {

// What a property-list reader gives: the value, or why the input was refused (for logs).
struct PlistDecodeResult {
  std::optional<Value> value;
  std::string error;  // empty on success

  explicit operator bool() const { return value.has_value(); }
};

// What a property-list writer gives: the encoded bytes, or why the value cannot be written.
struct PlistEncodeResult {
  std::optional<Data> bytes;
  std::string error;  // empty on success

  explicit operator bool() const { return bytes.has_value(); }
};

}  // namespace hvx
