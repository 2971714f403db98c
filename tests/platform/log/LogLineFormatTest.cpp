/*
 * Fixes the layout of the two log line formats, the time stamp they begin with, and the escaping
 * of text that comes from outside. The line tests start from one sample record and change the
 * fields under test, so the expected strings can be spelled out in full or searched for by their
 * distinctive part.
 */
#include "platform/log/LogLineFormat.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>

namespace {

// 2024-05-01T12:34:56.007Z as a date (seconds since 2001-01-01 UTC).
constexpr double kSampleDate = 1714566896.007 - 978307200.0;

hvx::LogRecord sampleRecord() {
  hvx::LogRecord r;
  r.level = hvx::LogLevel::Warning;
  r.text = "Saving key: value";
  r.toStructuredLog = true;
  r.family = hvx::LogFamily::Registration;
  r.category = "Warning";
  r.toLegacyLog = true;
  r.facility = "Registration";
  r.component = "HVXAgent";
  r.date = kSampleDate;
  r.threadID = 4242;
  return r;
}

TEST(LogLineFormat, TimeIsUtcWithMilliseconds) {
  EXPECT_EQ(hvx::formatLogTime(kSampleDate), "2024-05-01T12:34:56.007Z");
  EXPECT_EQ(hvx::formatLogTime(0), "2001-01-01T00:00:00.000Z");
  // One millisecond before 1970: the split into seconds and milliseconds has to round down, or the
  // negative fraction would not come out as .999.
  EXPECT_EQ(hvx::formatLogTime(-978307200.001), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(hvx::formatLogTime(0.0009), "2001-01-01T00:00:00.000Z") << "the millisecond is not rounded up";
  // Values no calendar date can represent give a fixed placeholder of the same width as a real
  // time stamp.
  for (double bad : {std::nan(""), 1e300, -1e300}) {
    EXPECT_EQ(hvx::formatLogTime(bad), "0000-00-00T00:00:00.000Z") << bad;
  }
}

TEST(LogLineFormat, StructuredLineHasTimeLevelCategoryAndText) {
  const std::string line = hvx::formatStructuredLogLine(sampleRecord());
  const std::string expectedStart = "2024-05-01T12:34:56.007Z " + std::string(program_invocation_short_name) + "[";
  const std::string expectedEnd =
      ":4242] Warning Registration:Warning: Saving key: value\n";
  EXPECT_EQ(line, expectedStart + std::to_string(::getpid()) + expectedEnd);
}

TEST(LogLineFormat, LegacyLineHasFacilityComponentAndSubcategory) {
  hvx::LogRecord r = sampleRecord();
  std::string line = hvx::formatLegacyLogLine(r);
  EXPECT_NE(line.find(" Warning Registration/HVXAgent/-: Saving key: value\n"), std::string::npos) << line;
  // The level is still Warning, but an event prints the word Event in its place.
  r.legacyEvent = true;
  r.subcategory = "GDR";
  line = hvx::formatLegacyLogLine(r);
  EXPECT_NE(line.find(" Event Registration/HVXAgent/GDR: "), std::string::npos) << line;
}

TEST(LogLineFormat, OutsideTextCannotStartALineOrDriveATerminal) {
  EXPECT_EQ(hvx::escapeLogText("a\nb\r\tc\x1b[31m\x7f"), "a\\nb\\r\\tc\\x1b[31m\\x7f");
  EXPECT_EQ(hvx::escapeLogText("caf\xC3\xA9"), "caf\xC3\xA9");
  hvx::LogRecord r = sampleRecord();
  r.text = "x\n2024-05-01T00:00:00.000Z forged";
  r.category = "cat\negory";
  const std::string line = hvx::formatStructuredLogLine(r);
  // The first newline found is also the last character, so neither the text nor the category has
  // split the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
