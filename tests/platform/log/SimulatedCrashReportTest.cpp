/*
 * Exercises the simulated crash reports by letting the real calls write files and then reading
 * those files back. With a temporary root in place, a test triggers a report, lists the report
 * directory under root_ and checks the file's name and text. The expected names and contents come
 * from the running process: its program name and its pid. One test clears the current root instead
 * and expects a logged warning.
 */
#include "platform/log/QLLogSimulateCrashForException.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "tests/platform/log/LogTestSupport.h"

namespace {

class SimulatedCrashReportTest : public LogTest {
 protected:
  // Takes the error_code overload, so a directory that does not exist gives an empty list and a
  // failed size check rather than an exception. The order of the paths is unspecified.
  std::vector<std::filesystem::path> reports() const {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(root_ / "Library" / "Halvix" / "Logs" / "DiagnosticReports", error)) {
      found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(SimulatedCrashReportTest, WritesTheProgramTheExceptionAndTheStackUnderTheRoot) {
  useTemporaryRoot();
  QLLogSimulateCrashForException("registry failed");
  const std::vector<std::filesystem::path> written = reports();
  ASSERT_EQ(written.size(), 1u);
  const std::string program(hvx::simulatedCrashProgramName());
  const std::string name = written[0].filename().string();
  EXPECT_EQ(name.rfind(program + "_", 0), 0u) << name;
  EXPECT_NE(name.find("_" + std::to_string(::getpid()) + ".crash"), std::string::npos) << name;

  std::ifstream in(written[0]);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("Process: " + program + " [" + std::to_string(::getpid()) + "]\nDate: ", 0), 0u) << text;
  EXPECT_NE(text.find("\nException: registry failed\nBacktrace:\n#0 "), std::string::npos) << text;
  EXPECT_TRUE(recording_->containsText("Simulated crash report written to " + written[0].string()));
}

TEST_F(SimulatedCrashReportTest, WithoutARootNothingIsWrittenAndAWarningSaysSo) {
  platform::RootDirectory::setCurrent({});
  const std::filesystem::path stray = std::filesystem::current_path() / "Library";
  // Sampled before the call, because the working directory may hold a Library folder of its own;
  // what counts is that the call leaves this unchanged.
  const bool existed = std::filesystem::exists(stray);
  QLLogSimulateCrashForException("no root");
  EXPECT_TRUE(recording_->containsText("Could not write a simulated crash report: no root directory"));
  EXPECT_EQ(std::filesystem::exists(stray), existed);
}

TEST_F(SimulatedCrashReportTest, AProcessReportCarriesItsNameAndReasonAndANameThatLeavesTheDirectoryIsNotUsed) {
  useTemporaryRoot();
  QLLogSimulateCrashForProcess("hvxtunneld", "control channel stalled");
  QLLogSimulateCrashForProcess("../../escape", "elsewhere");
  std::vector<std::filesystem::path> written = reports();
  ASSERT_EQ(written.size(), 2u);  // both inside the reports' directory
  std::sort(written.begin(), written.end());
  const std::string program(hvx::simulatedCrashProgramName());
  std::vector<std::string> names;
  for (const std::filesystem::path& path : written) names.push_back(path.filename().string());
  // Sorting cannot settle which file is which, as that depends on how the program name compares
  // with hvxtunneld. If neither name has the prefix, named becomes written[1] and the check on it
  // fails with its path.
  const bool namedFirst = names[0].rfind("hvxtunneld_", 0) == 0;
  const std::filesystem::path& named = namedFirst ? written[0] : written[1];
  const std::filesystem::path& fallback = namedFirst ? written[1] : written[0];
  EXPECT_EQ(named.filename().string().rfind("hvxtunneld_", 0), 0u) << named;
  EXPECT_EQ(fallback.filename().string().rfind(program + "_", 0), 0u) << fallback;
  std::ifstream in(named);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("Process: hvxtunneld [", 0), 0u) << text;
  EXPECT_NE(text.find("\nReason: control channel stalled\nBacktrace:\n"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(root_.parent_path() / "escape"));
}

}  // namespace
