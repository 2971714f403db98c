/*
 * Checks the conversion between dates and ISO 8601 text in both directions, each from a table of
 * named cases. Dates are seconds from 2001-01-01T00:00:00Z, so earlier ones are negative.
 * Formatting gives no text outside the years 0000 to 9999 or for values that are not finite.
 * Parsing takes shortened forms but insists on the final Z and refuses fractions, so text written
 * with a fraction cannot be read back.
 */
#include "platform/value/DateText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using hvx::Date;
using hvx::DateText;

namespace {

// name becomes part of the gtest test name, so it has to be unique within the table and made of
// letters, digits and underscores.
struct FormatCase {
  const char* name;
  double seconds;
  bool withFraction;
  const char* text;  // nullptr: no text form
};

class DateFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DateFormat, WritesIso8601) {
  const FormatCase& c = GetParam();
  const std::optional<std::string> text = DateText::format(Date{c.seconds}, c.withFraction);
  // Has to come before the other branch, since a std::string cannot be built from a null pointer.
  if (!c.text) {
    EXPECT_EQ(text, std::nullopt);
  } else {
    EXPECT_EQ(text, std::string(c.text));
  }
}

// Whole seconds round down, not toward zero: -0.5 gives 23:59:59 of the day before. With a
// fraction the value is rounded to microseconds first, so 59.9999999 becomes 60 and carries into
// the minute, leaving no fraction to write.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateFormat,
    ::testing::Values(FormatCase{"epoch", 0, false, "2001-01-01T00:00:00Z"},
                      FormatCase{"before_epoch_rounds_down", -0.5, false, "2000-12-31T23:59:59Z"},
                      FormatCase{"before_epoch_with_fraction", -0.5, true, "2000-12-31T23:59:59.5Z"},
                      FormatCase{"after_february", 762525296.789, false, "2025-03-01T12:34:56Z"},
                      FormatCase{"microseconds", 0.000001, true, "2001-01-01T00:00:00.000001Z"},
                      FormatCase{"fraction_rounds_up_to_next_second", 59.9999999, true, "2001-01-01T00:01:00Z"},
                      FormatCase{"unix_epoch", -978307200, false, "1970-01-01T00:00:00Z"},
                      FormatCase{"year_zero", -63145526400, false, "0000-01-01T00:00:00Z"},
                      FormatCase{"before_year_zero", -63145526401, false, nullptr},
                      FormatCase{"year_9999", 252423993599, false, "9999-12-31T23:59:59Z"},
                      FormatCase{"after_9999", 252423993600, false, nullptr},
                      FormatCase{"nan", std::numeric_limits<double>::quiet_NaN(), false, nullptr},
                      FormatCase{"infinity", std::numeric_limits<double>::infinity(), false, nullptr}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// An empty seconds means the text must be refused, which keeps that case apart from a valid date
// at 0.
struct ParseCase {
  const char* name;
  const char* text;
  std::optional<double> seconds;
};

class DateParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DateParse, ReadsIso8601) {
  const ParseCase& c = GetParam();
  const std::optional<Date> date = DateText::parse(c.text);
  if (!c.seconds) {
    EXPECT_EQ(date, std::nullopt);
  } else {
    ASSERT_TRUE(date);
    // Exact comparison is fine because the expected values are whole seconds, which a double holds
    // exactly at this size.
    EXPECT_EQ(date->secondsSince2001, *c.seconds);
  }
}

// The leap day can be checked by hand: 23 years of 365 days, 5 leap days and 59 days into 2024
// make 8459 days, times 86400 is 730857600. The same day in 2023 does not exist and is refused,
// not moved to March 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateParse,
    ::testing::Values(ParseCase{"full", "2001-01-01T00:00:01Z", 1}, ParseCase{"leap_day", "2024-02-29T00:00:00Z", 730857600},
                      ParseCase{"date_only", "2001-01-02Z", 86400}, ParseCase{"year_only", "2002Z", 31536000},
                      ParseCase{"minutes", "2001-01-01T00:02Z", 120}, ParseCase{"no_zone", "2001-01-01T00:00:00", {}},
                      ParseCase{"offset_zone", "2001-01-01T00:00:00+01:00", {}},
                      ParseCase{"fraction", "2001-01-01T00:00:00.5Z", {}},
                      ParseCase{"february_30", "2023-02-29T00:00:00Z", {}},
                      ParseCase{"hour_24", "2001-01-01T24:00:00Z", {}},
                      ParseCase{"month_13", "2001-13-01T00:00:00Z", {}}, ParseCase{"letters", "20x1-01-01Z", {}},
                      ParseCase{"trailing", "2001-01-01T00:00:00Zx", {}}, ParseCase{"empty", "", {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
