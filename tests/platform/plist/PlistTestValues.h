#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "platform/value/Value.h"

// Values the codec tests share.
namespace plisttest {

using hvx::Value;
using hvx::ValueDictionary;

// What every reader of the format understands: no null, integers in 0..2^63-1, dates whose
// fraction is a whole number of microseconds, no uid.
inline Value portableValue() {
  return Value(ValueDictionary{
      {"false", false},
      {"true", true},
      {"zero", 0},
      {"byte", 255},
      {"short", 65535},
      {"word", uint64_t{4294967295}},
      {"int64_max", std::numeric_limits<int64_t>::max()},
      {"pi", 3.141592653589793},
      {"negative_half", -0.5},
      {"ascii", "hello"},
      {"empty_string", ""},
      {"unicode", "gr\u00fc\u00dfe \u2713 \U0001F600"},
      {"long_string", std::string(100, 'x')},
      {"data", hvx::Data{0, 1, 2, 0xfe, 0xff}},
      {"empty_data", hvx::Data{}},
      {"date", hvx::Date{730902896.25}},
      {"empty_array", Value::Array{}},
      {"empty_dict", ValueDictionary{}},
      {"nested", ValueDictionary{{"level1", ValueDictionary{{"level2", Value::Array{1, "two", ValueDictionary{{"three", 3.0}}}}}}}},
      {"long_array", Value::Array{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  });
}

// portableValue plus what only some readers hold: signed and large unsigned integers and uids
// (Python's plistlib reads them; libplist does not keep the sign).
inline Value pythonValue() {
  Value v = portableValue();
  ValueDictionary& d = *v.mutableDictionary();
  d.insert("minus_one", -1);
  d.insert("int64_min", std::numeric_limits<int64_t>::min());
  d.insert("two_to_63", uint64_t{1} << 63);
  d.insert("uint64_max", std::numeric_limits<uint64_t>::max());
  d.insert("uid", hvx::Uid{7});
  d.insert("big_uid", hvx::Uid{70000});
  return v;
}

// Everything the binary format holds, null and a fractional date included.
inline Value everyKind() {
  Value v = pythonValue();
  ValueDictionary& d = *v.mutableDictionary();
  d.insert("null", nullptr);
  d.insert("fine_date", hvx::Date{-12345.000123456789});
  d.insert("array_with_null", Value::Array{nullptr, 1, nullptr});
  return v;
}

}  // namespace plisttest
