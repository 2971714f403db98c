/*
 * Checks the parser for the kernel's per-process stat line, first on fixed texts and then on the
 * running process. The line holds the process name in parentheses, and that name may itself
 * contain spaces and parentheses, so fields can be counted only after the last closing one.
 */
#include "platform/procfs/ProcessStatus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/procfs/ProcessIdentity.h"

namespace {

using platform::ProcessStatus;

struct StatCase {
  const char* name;
  std::string text;
  // When false, state and startTime are placeholders that the test does not compare.
  bool parses;
  char state;
  uint64_t startTime;
};

void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }

class ProcessStatusParsing : public ::testing::TestWithParam<StatCase> {};

// The state is field 3 and the start time field 22, so the start time is the twentieth word after
// the name. In "9 (x) S 1 ... 18 55" the S is field 3, the numbers 1 to 18 are fields 4 to 21, and
// 55 is field 22.
TEST_P(ProcessStatusParsing, ReadsStateAndStartTimeAfterTheLastParenthesis) {
  std::optional<ProcessStatus> status = ProcessStatus::parse(GetParam().text);
  ASSERT_EQ(status.has_value(), GetParam().parses);
  if (!status) return;
  EXPECT_EQ(status->state, GetParam().state);
  EXPECT_EQ(status->startTime, GetParam().startTime);
}

// Fields 3 to 24 as the kernel writes them, starttime (field 22) being 987654.
const std::string kFieldsAfterName = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 19 20\n";

// In "42 (a) T (x) y) R" a cut at the first parenthesis would give state T; the last one gives R.
// A start time of "12x" is refused as a whole and not read as 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessStatusParsing,
    ::testing::Values(
        StatCase{"plain", "42 (app) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 12345 1000 10", true, 'S', 12345},
        StatCase{"plain_with_newline", "123 (cat)" + kFieldsAfterName, true, 'S', 987654},
        StatCase{"stopped", "42 (app) T 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 777 1000 10", true, 'T', 777},
        StatCase{"name_with_parens_and_spaces",
                 "42 (a) T (x) y) R 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 99 1000", true, 'R', 99},
        StatCase{"name_ending_in_numbers_and_parenthesis", "123 (a) b (c) 1 2)" + kFieldsAfterName, true, 'S', 987654},
        StatCase{"start_time_is_the_last_field", "9 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 55\n", true, 'S',
                 55},
        StatCase{"truncated", "42 (app) S 1 42 42 0", false, '?', 0},
        StatCase{"too_few_fields", "123 (cat) S 1 2 3", false, '?', 0},
        StatCase{"no_name", "42 app S 1", false, '?', 0},
        StatCase{"no_parenthesis", "123 cat S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5", false, '?', 0},
        StatCase{"bad_start", "42 (app) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 12x 1000", false, '?', 0},
        StatCase{"start_not_a_number", "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5x 1", false, '?', 0},
        StatCase{"long_state", "42 (app) SS 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 1 1", false, '?', 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ProcessStatus, ReadsThisProcessAndNoOther) {
  std::optional<ProcessStatus> self = ProcessStatus::read(::getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(self->startTime, 0u);
  // Neither 0 nor a negative number is the id of a single process, so both give an empty result.
  EXPECT_FALSE(ProcessStatus::read(0));
  EXPECT_FALSE(ProcessStatus::read(-1));
}

TEST(ProcessIdentity, ReadsThisProcess) {
  EXPECT_TRUE(platform::ProcessIdentity::startTime(::getpid()).has_value());
  // The kernel's own link for the calling process serves as the independent answer.
  EXPECT_EQ(platform::ProcessIdentity::executablePath(::getpid()),
            std::filesystem::read_symlink("/proc/self/exe").string());
}

}  // namespace
