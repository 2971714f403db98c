/*
 * Tests that writeFileDurably either replaces a file completely or leaves the old contents in
 * place. New bytes go to a sibling file with .tmp added to the name, which is then renamed over
 * the target. The tests steer this path through the options: a substitute write function simulates
 * stalled, short or interrupted writes, and a hook stops the work at a chosen stage. After a
 * failure they look at the result, the old contents and the absence of the temporary file.
 */
#include "platform/files/DurableFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::DurableWriteOptions;
using platform::DurableWriteStage;

// Only a view: the string must outlive the span. A temporary string passed inside a call lives
// until that full expression ends, so bytesOf("new") works as an argument but must not be kept in
// a variable.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string contentsOf(const std::filesystem::path& file) {
  std::vector<uint8_t> bytes = hvx::test::readFile(file);
  return std::string(bytes.begin(), bytes.end());
}

// Writes that make no progress: each call returns 0 and is counted, so a loop shows.
int gZeroWrites = 0;
// The option takes a plain function pointer here, so the call count has to live in a global that
// the test resets.
ssize_t writeNothing(int, const void*, size_t) {
  ++gZeroWrites;
  return 0;
}

// Writes at most 3 bytes a call, failing every other call with EINTR.
int gShortCalls = 0;
ssize_t writeShortAndInterrupted(int fd, const void* bytes, size_t count) {
  // Even-numbered calls fail and odd ones write, starting with a failure: call 0 gives EINTR, call
  // 1 writes up to 3 bytes, call 2 gives EINTR again.
  if (gShortCalls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, bytes, count < 3 ? count : 3);
}

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(directory_.path().empty()); }
  std::filesystem::path file() const { return directory_.path() / "state.plist"; }

  hvx::test::TemporaryDirectory directory_;
};

TEST_F(DurableFileTest, AWriteThatReturnsZeroFailsWithAnErrorInsteadOfLooping) {
  hvx::test::writeFile(file(), hvx::test::bytesOf("old"));
  gZeroWrites = 0;
  DurableWriteOptions options;
  options.write = &writeNothing;
  platform::DurableWriteResult result = platform::writeFileDurably(file(), bytesOf("new contents"), options);
  EXPECT_FALSE(result);
  EXPECT_FALSE(result.replaced);
  // The stub never sets errno, so the EIO text has to come from the writer's own handling of a
  // zero return.
  EXPECT_EQ(result.error, "write state.plist.tmp: " + std::string(std::strerror(EIO)));
  EXPECT_EQ(gZeroWrites, 1);
  EXPECT_EQ(contentsOf(file()), "old");
  EXPECT_FALSE(std::filesystem::exists(directory_.path() / "state.plist.tmp"));

  // The same for writeAll on its own: false with EIO after one call.
  hvx::UniqueFd fd(::open((directory_.path() / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // Clearing errno first proves that the EIO below was set by this call and is not left from the
  // earlier failure.
  errno = 0;
  EXPECT_FALSE(platform::writeAll(fd.get(), bytesOf("x"), &writeNothing));
  EXPECT_EQ(errno, EIO);
  // The counter was not reset after the first half, so 2 means exactly one more call.
  EXPECT_EQ(gZeroWrites, 2);
}

TEST_F(DurableFileTest, ShortAndInterruptedWritesStillWriteEverything) {
  gShortCalls = 0;
  DurableWriteOptions options;
  options.write = &writeShortAndInterrupted;
  // These 34 bytes need at least 12 successful writes of 3 bytes or fewer, each preceded by an
  // EINTR, so both the retry and the advance through the buffer are exercised.
  const std::string text = "a longer text than one short write";
  ASSERT_TRUE(platform::writeFileDurably(file(), bytesOf(text), options));
  EXPECT_EQ(contentsOf(file()), text);
}

TEST_F(DurableFileTest, ReplacesTheFileWithTheModeAskedForAndLeavesNoTemporaryFile) {
  hvx::test::writeFile(file(), hvx::test::bytesOf("old"));
  // A stale temporary file must neither block the write nor leave its longer contents in the
  // result.
  hvx::test::writeFile(directory_.path() / "state.plist.tmp", hvx::test::bytesOf("left by a crash"));
  DurableWriteOptions options;
  options.mode = 0640;
  platform::DurableWriteResult result = platform::writeFileDurably(file(), bytesOf("new"), options);
  ASSERT_TRUE(result) << result.error;
  EXPECT_TRUE(result.replaced);
  EXPECT_EQ(contentsOf(file()), "new");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(directory_.path() / "state.plist.tmp"));
}

TEST_F(DurableFileTest, AWriteStoppedBeforeTheRenameKeepsTheOldFileWhole) {
  for (DurableWriteStage stop : {DurableWriteStage::TemporaryCreated, DurableWriteStage::TemporaryPartlyWritten,
                                 DurableWriteStage::TemporarySynced}) {
    SCOPED_TRACE(static_cast<int>(stop));
    // Each pass starts again from known old contents, so the passes do not depend on one another.
    hvx::test::writeFile(file(), hvx::test::bytesOf("old"));
    DurableWriteOptions options;
    std::vector<DurableWriteStage> seen;
    // Returning false stops the write at that stage; the recorded list then shows that no later
    // stage was reached.
    options.hook = [&](DurableWriteStage stage) {
      seen.push_back(stage);
      return stage != stop;
    };
    platform::DurableWriteResult result = platform::writeFileDurably(file(), bytesOf("new"), options);
    EXPECT_FALSE(result);
    EXPECT_FALSE(result.replaced);
    EXPECT_EQ(seen.back(), stop);
    EXPECT_EQ(contentsOf(file()), "old");
    EXPECT_FALSE(std::filesystem::exists(directory_.path() / "state.plist.tmp"));
  }
}

TEST_F(DurableFileTest, AMissingDirectoryIsAnErrorNamingIt) {
  // The missing parent directory is not created for the caller; the write fails and the error text
  // includes its name.
  platform::DurableWriteResult result =
      platform::writeFileDurably(directory_.path() / "absent" / "file", bytesOf("x"));
  EXPECT_FALSE(result);
  EXPECT_NE(result.error.find("absent"), std::string::npos) << result.error;
  EXPECT_FALSE(platform::syncDirectory(directory_.path() / "absent"));
  EXPECT_TRUE(platform::syncDirectory(directory_.path()));
}

}  // namespace
