/*
 * Fixes what equality between Values means. Each table row holds two values and the expected
 * answer, and the parameterized test compares them in both directions. Kinds must match before
 * contents count, arrays compare in order, and dictionaries compare by key whatever their order. A
 * last test repeats the dictionary rule with 200 entries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/value/Value.h"

using hvx::Value;
using hvx::ValueDictionary;

namespace {

struct EqualityCase {
  const char* name;
  Value a;
  Value b;
  bool equal;
};

class ValueEquality : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(ValueEquality, ComparesDeeply) {
  const EqualityCase& c = GetParam();
  EXPECT_EQ(c.a == c.b, c.equal);
  EXPECT_EQ(c.b == c.a, c.equal) << "equality is symmetric";
}

// Under the usual floating-point rules NaN differs from itself, so the two NaN rows pass only if
// Value compares doubles and dates with a rule of its own.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Signedness is not part of an integer's identity: 7 stored from either type is equal. The number
// is, so -1 and the largest uint64_t differ although their 64 bits are the same. The nested rows
// differ only at the innermost level, which a shallow comparison would miss.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueEquality,
    ::testing::Values(
        EqualityCase{"null_null", Value(), Value(nullptr), true},
        EqualityCase{"signed_unsigned_same_number", Value(int64_t{7}), Value(uint64_t{7}), true},
        EqualityCase{"minus_one_vs_uint64_max", Value(-1), Value(std::numeric_limits<uint64_t>::max()), false},
        EqualityCase{"integer_vs_double", Value(1), Value(1.0), false},
        EqualityCase{"integer_vs_bool", Value(1), Value(true), false},
        EqualityCase{"date_vs_double", Value(hvx::Date{1}), Value(1.0), false},
        EqualityCase{"uid_vs_integer", Value(hvx::Uid{1}), Value(1), false},
        EqualityCase{"nan_equals_itself", Value(kNaN), Value(kNaN), true},
        EqualityCase{"nan_date", Value(hvx::Date{kNaN}), Value(hvx::Date{kNaN}), true},
        EqualityCase{"plus_minus_zero", Value(0.0), Value(-0.0), true},
        EqualityCase{"string_vs_data", Value("ab"), Value(hvx::Data{'a', 'b'}), false},
        EqualityCase{"dictionary_key_order", Value(ValueDictionary{{"a", 1}, {"b", Value::Array{1, 2}}}),
                     Value(ValueDictionary{{"b", Value::Array{1, 2}}, {"a", 1}}), true},
        EqualityCase{"array_order_matters", Value(Value::Array{1, 2}), Value(Value::Array{2, 1}), false},
        EqualityCase{"nested_difference", Value(ValueDictionary{{"a", ValueDictionary{{"b", Value::Array{1, 2}}}}}),
                     Value(ValueDictionary{{"a", ValueDictionary{{"b", Value::Array{1, 3}}}}}), false},
        EqualityCase{"nested_kind_change", Value(ValueDictionary{{"a", Value::Array{"1"}}}),
                     Value(ValueDictionary{{"a", Value::Array{1}}}), false},
        EqualityCase{"empty_array_vs_empty_dictionary", Value(Value::Array{}), Value(ValueDictionary{}), false},
        EqualityCase{"different_key_sets", Value(ValueDictionary{{"a", 1}, {"b", 1}}),
                     Value(ValueDictionary{{"a", 1}, {"c", 1}}), false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ValueEqualityLarge, IndexedDictionariesCompareIgnoringOrder) {
  ValueDictionary forward;
  ValueDictionary backward;
  // k0 is first in one dictionary and last in the other, so comparing entries by position would
  // fail.
  for (int i = 0; i < 200; ++i) forward.insert("k" + std::to_string(i), i);
  for (int i = 199; i >= 0; --i) backward.insert("k" + std::to_string(i), i);
  EXPECT_EQ(Value(forward), Value(backward));
  // Replaces one value and leaves the key sets equal, so the difference can be found only by
  // comparing values.
  backward.set("k100", -1);
  EXPECT_NE(Value(forward), Value(backward));
}

}  // namespace
