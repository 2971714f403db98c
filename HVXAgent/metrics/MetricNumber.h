#pragma once

#include <cstdint>

#include "platform/value/Value.h"

namespace hvx::metrics {

// A number object as a metric reads it: an integer, a double or a boolean (0 or 1). Any other
// value, null included, is a missing number, which reads as zero.
//
// The integer readings follow the usual number-object rules: an integer takes the low 32 bits
// (so -1 reads as 4294967295 unsigned), a double is truncated towards zero and clamped to the
// type's range (MetricConversions).
class MetricNumber {
 public:
  explicit MetricNumber(const hvx::Value& value);

  bool isGiven() const { return kind_ != Kind::Missing; }
  bool boolValue() const;        // non-zero
  double doubleValue() const;
  float floatValue() const;      // beyond the float range: an infinity of the value's sign
  uint32_t unsignedValue() const;
  int32_t integerValue() const;

 private:
  enum class Kind { Missing, Signed, Unsigned, Real };

  Kind kind_ = Kind::Missing;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double real_ = 0;
};

}  // namespace hvx::metrics
