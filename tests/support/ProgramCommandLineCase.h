// One row of a loopback server's command-line table: the arguments, the exit code and a line
// the program must print. The servers' program tests run their tables through one check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace hvx::test {

struct ProgramCommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  const char* printed;  // a line that starts with this is printed
};

inline void PrintTo(const ProgramCommandLineCase& c, std::ostream* os) { *os << c.name; }

// For INSTANTIATE_TEST_SUITE_P: each case is named by its row.
inline std::string programCommandLineCaseName(const ::testing::TestParamInfo<ProgramCommandLineCase>& info) {
  return info.param.name;
}

// Runs `program` with the case's arguments and checks its exit code and printed line.
inline void expectProgramExitsAndSays(const std::string& program, const ProgramCommandLineCase& c) {
  std::vector<std::string> all{program};
  all.insert(all.end(), c.arguments.begin(), c.arguments.end());
  ChildProcess run(all, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.waitForExitCode(), c.exitCode) << run.output();
  const std::vector<std::string>& lines = run.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.printed, 0) == 0; }))
      << run.output();
}

}  // namespace hvx::test
