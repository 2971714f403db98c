/*
 * Checks the clean-up of the incoming files directory on a real temporary tree, with time driven
 * by the test engine. The tests build a tree, call cleanupIncomingFilesDirectory, and then look at
 * the disk and at the recorded log lines that tell which path was taken. The clean-up has two
 * steps, a move aside at once and a removal after a delay, so tests that cover the second step
 * advance the engine between their checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HVXAgent/core/IncomingFilesCleanup.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

class IncomingFilesCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    // With an empty root the paths below would be relative, such as Library/Halvix/IncomingFiles,
    // and the clean-up would work under the current directory. A fatal failure here keeps the test
    // body from running.
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override { hvx::Logger::shared().resetSettingsForTesting(); }

  static void writeFile(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "data";
  }
  // Lists one level, in no fixed order. A missing directory also gives an empty list, so the tests
  // pair a check for emptiness with is_directory.
  std::vector<fs::path> entries(const fs::path& dir) const {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
    return out;
  }
  bool logged(const std::string& text) const { return log_->containsText(text); }
  std::string logText() const {
    std::string all;
    for (const hvx::LogRecord& record : log_->records()) all += record.text + "\n";
    return all;
  }
  // lstat reports on a link itself rather than on its target. The mask strips the file type, so a
  // directory's 040700 becomes 0700; a failed call gives 0, which matches no mode expected here.
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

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
  // A GUID in text form has 36 characters, 32 hex digits and 4 hyphens. The earlier leftover has a
  // 24-character name and holds no sub/b.bin, so it cannot pass for the moved directory.
  for (const fs::path& p : aside) foundMoved |= fs::exists(p / "sub" / "b.bin") && p.filename().string().size() == 36;
  EXPECT_TRUE(foundMoved);
  EXPECT_TRUE(logged("HVX incoming files directory cleanup-on-init took "));

  // Just short of sixty seconds both entries are still there. The last tenth triggers the removal,
  // which takes the earlier leftover as well.
  engine_.advance(59.9);
  EXPECT_EQ(entries(toBeDeleted_).size(), 2u);
  engine_.advance(0.1);
  EXPECT_FALSE(fs::exists(toBeDeleted_));
  EXPECT_TRUE(logged("Delayed background file removal took "));
  EXPECT_TRUE(fs::is_directory(incoming_));
}

// A fresh root has no incoming files: nothing to move, nothing to warn about.
TEST_F(IncomingFilesCleanupTest, MissingDirectoryIsCreatedEmptyWithoutAWarning) {
  hvx::core::cleanupIncomingFilesDirectory(incoming_, toBeDeleted_);
  EXPECT_FALSE(logged("Failed to move incoming files"));
  EXPECT_FALSE(logged("Last resort file removal took "));
  EXPECT_TRUE(fs::is_directory(incoming_));
  EXPECT_TRUE(entries(incoming_).empty());
}

TEST_F(IncomingFilesCleanupTest, BothDirectoriesArePrivateWhateverTheUmask) {
  // Under 022 a plain mkdir with 0777 gives 0755, so 0700 has to come from the clean-up itself.
  // The umask belongs to the whole process, so it is put back before the expectations.
  const mode_t previous = ::umask(022);
  writeFile(incoming_ / "a.bin");
  fs::permissions(incoming_, fs::perms(0755));
  hvx::core::cleanupIncomingFilesDirectory(incoming_, toBeDeleted_);
  ::umask(previous);
  EXPECT_EQ(modeOf(incoming_), 0700u) << "made again after the move";
  EXPECT_EQ(modeOf(toBeDeleted_), 0700u);
}

TEST_F(IncomingFilesCleanupTest, UnmovableDirectoryIsEmptiedAtOnce) {
  // The to-be-deleted path is a file, so nothing can be moved into it.
  writeFile(incoming_ / "a.bin");
  const fs::path blocked = dir_.path() / "blocked";
  writeFile(blocked);
  hvx::core::cleanupIncomingFilesDirectory(incoming_, blocked / "");
  EXPECT_TRUE(logged("Refusing to-be-deleted directory " + blocked.string() + ": it is not a directory"));
  // The engine is not advanced in this test, so the emptying has to happen inside the call.
  EXPECT_TRUE(logged("Last resort file removal took "));
  EXPECT_TRUE(fs::is_regular_file(blocked));
  EXPECT_TRUE(fs::is_directory(incoming_));
  EXPECT_TRUE(entries(incoming_).empty());
}

// Symbolic links where the directories or their entries should be, some made before the
// clean-up and some swapped in before the delayed removal: what they point to outside stays
// whole, and the links themselves are refused or removed, never followed.
TEST_F(IncomingFilesCleanupTest, NoRemovalFollowsALink) {
  struct Case {
    const char* name;
    bool linkIncoming;          // IncomingFiles is a link to the outside directory
    bool linkToBeDeleted;       // delete is a link to it at start
    bool swapToBeDeletedLater;  // delete is replaced by a link to it before the removal
    bool linkInsideIncoming;    // IncomingFiles holds a link to it
    const char* warning;
  };
  // The last row expects the ordinary timing line, not a refusal, because a link among the files
  // does not stop the move.
  const Case cases[] = {
      {"to-be-deleted is a link", false, true, false, false, "Refusing to-be-deleted directory "},
      {"incoming files is a link", true, false, false, false, "Refusing incoming files directory "},
      {"to-be-deleted swapped for a link", false, false, true, false, "Not removing to-be-deleted directory "},
      {"a link among the incoming files", false, false, false, true, "HVX incoming files directory cleanup-on-init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvx::test::TemporaryDirectory scratch("hvx-incoming-case");
    const fs::path library = scratch.path() / "Library" / "Halvix";
    const fs::path incoming = library / "IncomingFiles";
    const fs::path toBeDeleted = library / "delete";
    const fs::path outside = scratch.path() / "outside";
    writeFile(outside / "precious.txt");
    writeFile(outside / "nested" / "precious.txt");
    fs::create_directories(library);
    if (c.linkIncoming) {
      fs::create_directory_symlink(outside, incoming);
    } else {
      writeFile(incoming / "a.bin");
    }
    if (c.linkToBeDeleted) fs::create_directory_symlink(outside, toBeDeleted);
    if (c.linkInsideIncoming) fs::create_directory_symlink(outside, incoming / "link");
    // The cases share one sink, so a line left by an earlier case must not satisfy the check of
    // this one.
    log_->clear();

    hvx::core::cleanupIncomingFilesDirectory(incoming, toBeDeleted / "");
    if (c.swapToBeDeletedLater) {
      // The real directory is renamed to free its name for the link. This comes after the move
      // aside but before the clock advances, so the delayed step meets a path that has changed.
      fs::rename(toBeDeleted, library / "moved-away");
      fs::create_directory_symlink(outside, toBeDeleted);
    }
    engine_.advance(hvx::core::kDelayedIncomingFilesRemovalSeconds);

    // A removal that followed the link would have taken these files; the nested one covers a
    // recursive removal.
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
    EXPECT_TRUE(fs::exists(outside / "nested" / "precious.txt"));
    EXPECT_TRUE(logged(c.warning)) << logText();
    if (c.linkIncoming) {
      EXPECT_TRUE(fs::is_symlink(incoming)) << "refused, not replaced";
    }
    if (c.linkInsideIncoming) {
      EXPECT_FALSE(fs::exists(toBeDeleted)) << "the moved files and the link in them are gone";
      EXPECT_TRUE(entries(incoming).empty());
    }
  }
}

}  // namespace
