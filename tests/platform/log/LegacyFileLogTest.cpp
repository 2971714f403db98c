/*
 * Exercises the legacy file log, partly through the shared Logger's switch and partly by opening
 * LegacyFileLog directly. Through the Logger, a test first sets a temporary root, then turns the
 * switch on, logs, and reads the file back as plain text. The direct tests cover refused paths and
 * rotation, where the size limit must be chosen by the test. The fixture's recording sink sees the
 * same records as the file, which lets one test compare the two.
 */
#include "platform/log/LegacyFileLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/HVXLog.h"
#include "platform/log/LogLineFormat.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/log/LogTestSupport.h"

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Masks off the file type bits, so the result compares directly with an octal mode such as 0600.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class LegacyFileLogTest : public LogTest {};

TEST_F(LegacyFileLogTest, SwitchOpensAPrivateFileUnderTheLibrary) {
  useTemporaryRoot();
  hvx::Logger& logger = hvx::Logger::shared();
  ASSERT_TRUE(logger.setLegacyLoggingEnabled(true));
  // Copied while the switch is on: legacyLogPath() is empty once it goes off, and the file still
  // has to be read after that.
  const std::filesystem::path path = logger.legacyLogPath();
  EXPECT_EQ(path.parent_path(), platform::RootDirectory::library() / "Logs");
  EXPECT_EQ(path.extension(), ".log");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);

  HVXLogV(hvx::LogLevel::Default, "Registration", "HVXAgent", "GDR", "Ignoring update %d", 3);
  QLLog("*** Quit ***");
  ASSERT_TRUE(logger.setLegacyLoggingEnabled(false));
  EXPECT_TRUE(logger.legacyLogPath().empty());
  HVXLogV(hvx::LogLevel::Default, "Registration", "HVXAgent", "GDR", "after the switch went off");

  const std::string contents = readFile(path);
  EXPECT_NE(contents.find(" Default Registration/HVXAgent/GDR: Ignoring update 3\n"), std::string::npos) << contents;
  // QLLog passes no component or subcategory, and a dash fills each empty place.
  EXPECT_NE(contents.find(" Default Default/-/-: *** Quit ***\n"), std::string::npos) << contents;
  EXPECT_EQ(contents.find("after the switch"), std::string::npos);
}

TEST_F(LegacyFileLogTest, AppendsToAnExistingFile) {
  useTemporaryRoot();
  hvx::Logger& logger = hvx::Logger::shared();
  ASSERT_TRUE(logger.setLegacyLoggingEnabled(true));
  QLLogString("Registration", "Sub", "first");
  ASSERT_TRUE(logger.setLegacyLoggingEnabled(false));
  ASSERT_TRUE(logger.setLegacyLoggingEnabled(true));
  QLLogString("Registration", "Sub", "second");
  // Read while the log is still open, so the lines must reach the file without waiting for a
  // close. Had reopening truncated the file, find("first") would return npos, the largest value,
  // and the comparison would fail.
  const std::string contents = readFile(logger.legacyLogPath());
  EXPECT_LT(contents.find("first"), contents.find("second"));
}

// On the test engine every line carries the test's calendar, in both logs, and moves with it.
TEST_F(LegacyFileLogTest, LinesOnTheTestEngineCarryTheTestCalendar) {
  platform::TestEngine engine;
  engine.setWallClock(929433600.25);  // 2030-06-15T08:00:00.250Z
  useTemporaryRoot();
  hvx::Logger& logger = hvx::Logger::shared();
  ASSERT_TRUE(logger.setLegacyLoggingEnabled(true));
  QLLogString("Registration", "Sub", "at the start");
  engine.advance(61.5);
  QLLog("a minute later");

  std::vector<hvx::LogRecord> records = recording_->records();
  // Looks a record up by its text and falls back to an empty record, so a lost line fails the
  // checks below instead of dereferencing end().
  auto byText = [&](const std::string& text) {
    auto found = std::find_if(records.begin(), records.end(), [&](const hvx::LogRecord& r) { return r.text == text; });
    return found == records.end() ? hvx::LogRecord{} : *found;
  };
  EXPECT_EQ(byText("at the start").date, 929433600.25);
  EXPECT_EQ(byText("a minute later").date, 929433600.25 + 61.5);
  // The start, 08:00:00.250, plus 61.5 seconds is 08:01:01.750. The 25 characters are the 24 of
  // the timestamp and the space after it.
  EXPECT_EQ(hvx::formatStructuredLogLine(byText("a minute later")).substr(0, 25), "2030-06-15T08:01:01.750Z ");
  const std::string contents = readFile(logger.legacyLogPath());
  EXPECT_EQ(contents.substr(0, 25), "2030-06-15T08:00:00.250Z ") << contents;
}

TEST_F(LegacyFileLogTest, WithoutARootTheSwitchStaysOff) {
  platform::RootDirectory::setCurrent({});
  std::string error;
  EXPECT_FALSE(hvx::Logger::shared().setLegacyLoggingEnabled(true, &error));
  EXPECT_FALSE(error.empty());
  // A failed switch must leave the gate closed, not half open with no file behind it.
  EXPECT_FALSE(QLShouldLog());
}

TEST_F(LegacyFileLogTest, RefusesAPathThatIsNotARegularFile) {
  useTemporaryRoot();
  const std::filesystem::path dir = root_ / "log-dir";
  std::filesystem::create_directories(dir);
  std::string error;
  EXPECT_EQ(hvx::LegacyFileLog::open(dir, 100, &error), nullptr);
  EXPECT_FALSE(error.empty());
  const std::filesystem::path link = root_ / "link.log";
  std::filesystem::create_symlink(root_ / "elsewhere.log", link);
  EXPECT_EQ(hvx::LegacyFileLog::open(link, 100, &error), nullptr) << "a symbolic link is not followed";
  // The link's target did not exist beforehand, so its absence shows that open() did not create a
  // file through the link.
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere.log"));
}

TEST_F(LegacyFileLogTest, RotatesWhenTheNextLineWouldPassTheLimit) {
  useTemporaryRoot();
  hvx::LogRecord r;
  r.toLegacyLog = true;
  r.facility = "F";
  // One-digit numbers and fixed padding give the lines equal length, so one measured line is
  // enough to work out the limit.
  auto textOf = [](int i) { return "line " + std::to_string(i) + std::string(40, '.'); };
  r.text = textOf(0);
  const size_t lineLength = hvx::formatLegacyLogLine(r).size();
  const uint64_t limit = 2 * lineLength + lineLength / 2;  // two lines fit, three do not

  const std::filesystem::path path = root_ / "Logs" / "test.log";
  std::string error;
  auto log = hvx::LegacyFileLog::open(path, limit, &error);
  ASSERT_NE(log, nullptr) << error;
  for (int i = 0; i < 5; ++i) {
    r.text = textOf(i);
    log->write(r);
  }
  std::filesystem::path older = path;
  // Appends to the whole file name without a separator, giving test.log.1.
  older += ".1";
  const std::string previous = readFile(older);
  const std::string current = readFile(path);
  EXPECT_EQ(previous.find("line 0"), std::string::npos) << "the oldest file was replaced";
  EXPECT_NE(previous.find("line 2"), std::string::npos);
  EXPECT_NE(previous.find("line 3"), std::string::npos);
  EXPECT_NE(current.find("line 4"), std::string::npos);
  EXPECT_EQ(current.size(), lineLength);
}

}  // namespace
