/*
 * Checks that a captured backtrace is a non-empty list of numbered frames, and that logging one
 * writes a header and then the frames, under the given handle or the default category.
 */
#include "platform/log/Backtrace.h"

#include <gtest/gtest.h>

#include "tests/platform/log/LogTestSupport.h"

namespace {

class BacktraceTest : public LogTest {};

TEST_F(BacktraceTest, CurrentBacktraceNumbersFramesFromZero) {
  auto frames = hvx::currentBacktrace();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].rfind("#0 ", 0), 0u);
  // The last number must match the list's length: with 12 frames the last one starts with "#11 ".
  EXPECT_EQ(frames.back().rfind("#" + std::to_string(frames.size() - 1) + " ", 0), 0u);
}

TEST_F(BacktraceTest, WritesHeaderAndFramesUnderTheHandle) {
  QLLogBacktrace(OSLogHandleForHVXCategory("HVXDAccount"));
  auto records = recording_->records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].text, "Backtrace:");
  EXPECT_EQ(records[1].text.rfind("  #0 ", 0), 0u);
  for (const auto& r : records) {
    EXPECT_EQ(r.category, "HVXDAccount");
    EXPECT_TRUE(r.toStructuredLog);
  }
}

TEST_F(BacktraceTest, GoesToTheLegacyLogToo) {
  enableLegacyLog();
  QLLogBacktrace();
  auto records = recording_->records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_TRUE(records[0].toLegacyLog);
  EXPECT_EQ(records[0].category, "Default");
}

}  // namespace
