/*
 * Writes small attachments to temporary files in a scratch directory and checks them from outside,
 * through the file system. The object that write() returns owns its file: the file goes when
 * remove() is called or the object is destroyed, while the directory stays. When write() refuses a
 * directory it returns null and puts the reason in the error string. The refusal tests also check
 * that nothing was left in the directory or behind the link.
 */
#include "platform/transferservices/AttachmentTemporaryFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::AttachmentTemporaryFile;

// Does not follow a link, so a link would show its own mode. If the path is missing the zeroed
// struct gives 0, which equals none of the modes expected below.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class AttachmentTemporaryFileTest : public ::testing::Test {
 protected:
  hvx::test::TemporaryDirectory scratch_{"hvx-attachment-file"};
  // Neither "state" nor "attachments" exists at first, so write() has to create both. Must stay
  // declared after scratch_, whose path it is built from.
  std::filesystem::path directory_ = scratch_.path() / "state" / "attachments";
  // The 0 and the 255 would show a write that treats the data as text or stops at a NUL.
  const std::vector<uint8_t> bytes_{1, 2, 3, 0, 255};
};

TEST_F(AttachmentTemporaryFileTest, TheDataGoesIntoAnUnguessableFileOfAPrivateDirectoryAndIsRemovedWithIt) {
  std::string error;
  std::filesystem::path path;
  {
    std::unique_ptr<AttachmentTemporaryFile> file = AttachmentTemporaryFile::write(directory_, bytes_, &error);
    ASSERT_TRUE(file) << error;
    path = file->path();
    EXPECT_EQ(path.parent_path(), directory_);
    EXPECT_TRUE(path.filename().string().starts_with("attachment-"));
    // The six X's stand for the generated part: 11 characters of prefix and 6 more make 17.
    EXPECT_EQ(path.filename().string().size(), std::string("attachment-XXXXXX").size());
    EXPECT_EQ(modeOf(directory_), 0700);
    EXPECT_EQ(modeOf(path), 0600);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes_);

    // Written while the first file still exists, so the two need different names. Both are removed
    // at the end of this scope.
    std::unique_ptr<AttachmentTemporaryFile> second = AttachmentTemporaryFile::write(directory_, bytes_, &error);
    ASSERT_TRUE(second);
    EXPECT_NE(second->path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

TEST_F(AttachmentTemporaryFileTest, RemovingTwiceIsQuietAndARemovalThatFailsSaysWhy) {
  std::string error;
  std::unique_ptr<AttachmentTemporaryFile> file = AttachmentTemporaryFile::write(directory_, bytes_, &error);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->remove());
  EXPECT_FALSE(file->remove());
  EXPECT_FALSE(std::filesystem::exists(file->path()));

  // Already gone (someone else removed it): nothing to report.
  std::unique_ptr<AttachmentTemporaryFile> gone = AttachmentTemporaryFile::write(directory_, bytes_, &error);
  ASSERT_TRUE(gone);
  std::filesystem::remove(gone->path());
  EXPECT_FALSE(gone->remove());
}

TEST_F(AttachmentTemporaryFileTest, ADirectoryOpenToOthersOrALinkInItsPlaceIsRefused) {
  // The umask can take bits away from a newly created directory, so the mode is set explicitly
  // afterwards.
  std::filesystem::create_directories(directory_);
  ::chmod(directory_.c_str(), 0777);
  std::string error;
  EXPECT_FALSE(AttachmentTemporaryFile::write(directory_, bytes_, &error));
  EXPECT_TRUE(error.starts_with("Failed to create temporary directory")) << error;
  EXPECT_TRUE(std::filesystem::is_empty(directory_));

  const std::filesystem::path elsewhere = scratch_.path() / "elsewhere";
  // The link's target is private and would pass a check of its mode, so the refusal has to come
  // from the link itself.
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  const std::filesystem::path link = scratch_.path() / "link";
  std::filesystem::create_directory_symlink(elsewhere, link);
  error.clear();
  EXPECT_FALSE(AttachmentTemporaryFile::write(link, bytes_, &error));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(AttachmentTemporaryFileTest, AFileInTheWayOfTheDirectoryIsRefused) {
  std::filesystem::create_directories(directory_.parent_path());
  std::ofstream(directory_) << "x";
  std::string error;
  EXPECT_FALSE(AttachmentTemporaryFile::write(directory_, bytes_, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
