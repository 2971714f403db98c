/*
 * Compares the text that description() gives for a Value with an expected string. A parameterized
 * test runs once for each row of a table of values. Two further tests pass a callback that is
 * shown a key with its value and returns either text to print instead or an empty optional to let
 * normal printing go on.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/value/Value.h"

using hvx::Value;
using hvx::ValueDictionary;

namespace {

struct DescriptionCase {
  const char* name;
  Value value;
  const char* text;
};

class ValueDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(ValueDescription, PrintsOneLine) { EXPECT_EQ(GetParam().value.description(), GetParam().text); }

// Date counts seconds from the start of 2001 in UTC, so 0.5 prints as half a second past it, while
// 1e300 fits no calendar and falls back to the raw number. Cut data still tells its full length,
// here 40 bytes. The lambda makes each row's name part of the test name, so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueDescription,
    ::testing::Values(
        DescriptionCase{"null", Value(), "null"},
        DescriptionCase{"bools", Value(Value::Array{true, false}), "[true, false]"},
        DescriptionCase{"integers", Value(Value::Array{-1, std::numeric_limits<uint64_t>::max()}),
                        "[-1, 18446744073709551615]"},
        DescriptionCase{"doubles", Value(Value::Array{1.5, 0.1, std::numeric_limits<double>::quiet_NaN()}),
                        "[1.5, 0.1, nan]"},
        DescriptionCase{"escaped_string", Value("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\""},
        DescriptionCase{"data", Value(hvx::Data{0x00, 0xab, 0x10}), "<00ab10>"},
        DescriptionCase{"long_data_is_cut", Value(hvx::Data(40, 0xff)),
                        "<ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff... 40 bytes>"},
        DescriptionCase{"date_with_fraction", Value(hvx::Date{0.5}), "2001-01-01T00:00:00.5Z"},
        DescriptionCase{"date_out_of_range", Value(hvx::Date{1e300}), "date(1e+300)"},
        DescriptionCase{"uid", Value(hvx::Uid{3}), "uid(3)"},
        DescriptionCase{"empty_containers", Value(Value::Array{Value::Array{}, ValueDictionary{}}), "[[], {}]"},
        DescriptionCase{"dictionary_in_order", Value(ValueDictionary{{"b", 1}, {"a", Value::Array{"x"}}}),
                        "{\"b\": 1, \"a\": [\"x\"]}"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ValueDescriptionRedaction, CallbackReplacesChosenKeysAtAnyDepth) {
  const Value message(ValueDictionary{
      {"push-token", hvx::Data{1, 2, 3, 4}},
      {"service", "messages"},
      {"inner", ValueDictionary{{"push-token", "abcdef"}, {"n", 1}}},
      {"list", Value::Array{ValueDictionary{{"push-token", 5}}}},
  });
  int calls = 0;
  const std::string text = message.description([&](std::string_view key, const Value& value) {
    ++calls;
    // Both returns spell out the optional type because the lambda's return type is deduced and the
    // two must agree.
    if (key != "push-token") return std::optional<std::string>();
    return std::optional<std::string>("<" + std::string(Value::kindName(value.kind())) + " hidden>");
  });
  EXPECT_EQ(text,
            "{\"push-token\": <data hidden>, \"service\": \"messages\", \"inner\": {\"push-token\": <string hidden>, "
            "\"n\": 1}, \"list\": [{\"push-token\": <integer hidden>}]}");
  // Four keys at the top, two in inner and one in the dictionary inside list make 7.
  EXPECT_EQ(calls, 7) << "once for each dictionary entry printed, but not inside replaced values";
}

TEST(ValueDescriptionRedaction, ReplacedValueIsNotWalked) {
  const Value v(ValueDictionary{{"secret", ValueDictionary{{"password", "x"}}}});
  std::vector<std::string> seen;
  v.description([&](std::string_view key, const Value&) {
    seen.emplace_back(key);
    return key == "secret" ? std::optional<std::string>("***") : std::nullopt;
  });
  // A walk into the replaced dictionary would have added password here.
  EXPECT_EQ(seen, (std::vector<std::string>{"secret"}));
}

}  // namespace
