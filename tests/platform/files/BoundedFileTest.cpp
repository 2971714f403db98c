/*
 * Exercises readBoundedFile against real files in a temporary directory: the size bound, the kinds
 * of file it turns away and the caller's check hook. Outcomes are told apart by status, with a
 * reason text for refusals. The fixture's read helper covers the size and symlink options, while
 * the last test fills in the options itself to install a check.
 */
#include "platform/files/BoundedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::BoundedFile;
using platform::BoundedFileOptions;

class BoundedFileTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test builds paths from an
  // empty directory name.
  void SetUp() override { ASSERT_FALSE(directory_.path().empty()); }

  BoundedFile read(const std::filesystem::path& path, uint64_t maxBytes, bool followSymlinks = true) const {
    BoundedFileOptions options;
    options.maxBytes = maxBytes;
    options.followSymlinks = followSymlinks;
    return platform::readBoundedFile(path, options);
  }

  hvx::test::TemporaryDirectory directory_;
};

TEST_F(BoundedFileTest, ReadsUpToTheBoundAndRefusesOneByteMore) {
  const std::filesystem::path file = directory_.path() / "f";
  hvx::test::writeFile(file, hvx::test::bytesOf("12345"));
  BoundedFile atBound = read(file, 5);
  ASSERT_EQ(atBound.status, BoundedFile::Status::read) << atBound.reason;
  EXPECT_EQ(std::string(atBound.bytes.begin(), atBound.bytes.end()), "12345");
  EXPECT_TRUE(atBound.opened);
  EXPECT_EQ(atBound.info.st_size, 5);

  // The same five-byte file with a limit of 4 is refused whole: no four-byte prefix is handed
  // back.
  BoundedFile over = read(file, 4);
  EXPECT_EQ(over.status, BoundedFile::Status::tooLarge);
  EXPECT_EQ(over.reason, "larger than 4 bytes");
  EXPECT_TRUE(over.bytes.empty());
}

TEST_F(BoundedFileTest, TellsMissingFromUnreadable) {
  EXPECT_EQ(read(directory_.path() / "absent", 10).status, BoundedFile::Status::missing);

  // A directory exists, so it must be reported as unreadable and not as missing.
  BoundedFile directory = read(directory_.path(), 10);
  EXPECT_EQ(directory.status, BoundedFile::Status::unreadable);
  EXPECT_EQ(directory.reason, "not a regular file");

  const std::filesystem::path target = directory_.path() / "target";
  hvx::test::writeFile(target, hvx::test::bytesOf("x"));
  std::filesystem::create_symlink(target, directory_.path() / "link");
  EXPECT_EQ(read(directory_.path() / "link", 10).status, BoundedFile::Status::read);
  // The same link was read a moment ago, so only followSymlinks being false can cause this
  // refusal.
  BoundedFile link = read(directory_.path() / "link", 10, false);
  EXPECT_EQ(link.status, BoundedFile::Status::unreadable);
  EXPECT_EQ(link.reason, "is a symbolic link");

  // A FIFO neither blocks the open nor is read.
  const std::filesystem::path fifo = directory_.path() / "fifo";
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read(fifo, 10).status, BoundedFile::Status::unreadable);
}

TEST_F(BoundedFileTest, TheCheckSeesTheOpenedFileAndItsReasonRefusesIt) {
  const std::filesystem::path file = directory_.path() / "f";
  hvx::test::writeFile(file, hvx::test::bytesOf("x"));
  BoundedFileOptions options;
  options.maxBytes = 10;
  // A placeholder that the check overwrites; the comparison with geteuid at the end shows that the
  // check received the real file's owner.
  uid_t seenOwner = 12345;
  // A returned string refuses the file and becomes the result's reason word for word.
  options.check = [&](const struct stat& info) -> std::optional<std::string> {
    seenOwner = info.st_uid;
    return std::string("not ours");
  };
  BoundedFile refused = platform::readBoundedFile(file, options);
  EXPECT_EQ(refused.status, BoundedFile::Status::unreadable);
  EXPECT_EQ(refused.reason, "not ours");
  EXPECT_EQ(seenOwner, ::geteuid());
}

}  // namespace
