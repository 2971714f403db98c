#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HVXAgent/core/IncomingFilesCleanup.h"
#include "platform/log/Logger.h"
#include "platform/log/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

class IncomingFilesCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override { hvx::Logger::shared().resetSettingsForTesting(); }

  static void writeFile(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "data";
  }
  std::vector<fs::path> entries(const fs::path& dir) const {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
    return out;
  }
  bool logged(const std::string& text) const { return log_->containsText(text); }

  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory dir_{"hvx-incoming"};
  fs::path incoming_ = dir_.path() / "Library" / "Halvix" / "IncomingFiles";
  fs::path toBeDeleted_ = dir_.path() / "Library" / "Halvix" / "delete" / "";
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedLog_{log_};
};

TEST_F(IncomingFilesCleanupTest, MovesTheFilesAsideAndRemovesThemSixtySecondsLater) {
  writeFile(incoming_ / "a.bin");
  writeFile(incoming_ / "sub" / "b.bin");
  writeFile(toBeDeleted_ / "left-by-an-earlier-start" / "c.bin");

  hvx::core::cleanupIncomingFilesDirectory(incoming_, toBeDeleted_);

  EXPECT_TRUE(fs::is_directory(incoming_));
  EXPECT_TRUE(entries(incoming_).empty());
  // Moved under a GUID beside what an earlier start left.
  std::vector<fs::path> aside = entries(toBeDeleted_);
  ASSERT_EQ(aside.size(), 2u);
  bool foundMoved = false;
  for (const fs::path& p : aside) foundMoved |= fs::exists(p / "sub" / "b.bin") && p.filename().string().size() == 36;
  EXPECT_TRUE(foundMoved);
  EXPECT_TRUE(logged("HVX incoming files directory cleanup-on-init took "));

  engine_.advance(59.9);
  EXPECT_EQ(entries(toBeDeleted_).size(), 2u);
  engine_.advance(0.1);
  EXPECT_FALSE(fs::exists(toBeDeleted_));
  EXPECT_TRUE(logged("Delayed background file removal took "));
  EXPECT_TRUE(fs::is_directory(incoming_));
}

TEST_F(IncomingFilesCleanupTest, MissingDirectoryFallsBackAndIsCreatedEmpty) {
  hvx::core::cleanupIncomingFilesDirectory(incoming_, toBeDeleted_);
  EXPECT_TRUE(logged("Failed to move incoming files to to-be-deleted directory "));
  EXPECT_TRUE(logged("-- delete anyway"));
  EXPECT_TRUE(logged("Last resort file removal took "));
  EXPECT_TRUE(fs::is_directory(incoming_));
  EXPECT_TRUE(entries(incoming_).empty());
}

TEST_F(IncomingFilesCleanupTest, UnmovableDirectoryIsEmptiedAtOnce) {
  // The to-be-deleted path is a file, so nothing can be moved into it.
  writeFile(incoming_ / "a.bin");
  const fs::path blocked = dir_.path() / "blocked";
  writeFile(blocked);
  hvx::core::cleanupIncomingFilesDirectory(incoming_, blocked / "");
  EXPECT_TRUE(logged("Failed to create to-be-deleted directory "));
  EXPECT_TRUE(logged("Last resort file removal took "));
  EXPECT_TRUE(fs::is_directory(incoming_));
  EXPECT_TRUE(entries(incoming_).empty());
}

}  // namespace
