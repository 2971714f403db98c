#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/notify/NotifyFileName.h"
#include "platform/notify/NotifyStateDirectory.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::NotifyFileName;
using platform::NotifyRecord;
using platform::NotifyStateDirectory;

struct NameCase {
  const char* name;
  const char* file;
};

// GoogleTest finds this by argument type and prints the name of a failing case instead of the
// struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NotifyFileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(NotifyFileNames, EscapeToSafeFileNames) {
  EXPECT_EQ(NotifyFileName::forName(GetParam().name), std::string(GetParam().file));
}

// Only a leading dot or tilde is escaped, so ".." becomes "%2E."; the percent sign is escaped too,
// which keeps a literal "%2F" apart from an escaped slash. The two UTF-8 bytes of the accented
// letter are escaped one by one.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyFileNames,
    ::testing::Values(NameCase{"com.vexlo.halvixd.launched", "com.vexlo.halvixd.launched"},
                      NameCase{"user.0._HVXDaemonRunningNotifyToken", "user.0._HVXDaemonRunningNotifyToken"},
                      NameCase{"a/b", "a%2Fb"}, NameCase{"..", "%2E."}, NameCase{".hidden", "%2Ehidden"},
                      NameCase{"50%", "50%25"}, NameCase{"two words", "two%20words"},
                      NameCase{"~tilde", "%7Etilde"}, NameCase{"caf\xc3\xa9", "caf%C3%A9"}));

TEST(NotifyFileName, EmptyNameHasNoFile) { EXPECT_FALSE(NotifyFileName::forName("")); }

TEST(NotifyFileName, LongNamesAreHashedAndStayDistinct) {
  const std::string longA(300, 'a');
  // Differs from longA in the last of 300 characters only, so names cut to a shorter length would
  // collide.
  const std::string longB = std::string(299, 'a') + "b";
  auto a = NotifyFileName::forName(longA);
  auto b = NotifyFileName::forName(longB);
  ASSERT_TRUE(a && b);
  // A tilde and 64 more characters; since a leading tilde is escaped in short names, no plain name
  // can look like a hashed one.
  EXPECT_EQ(a->size(), 65u);
  EXPECT_EQ(a->front(), '~');
  EXPECT_NE(*a, *b);
  // Just at the limit the name is still escaped; escaping that crosses it hashes.
  EXPECT_EQ(NotifyFileName::forName(std::string(200, 'x')), std::string(200, 'x'));
  // Each slash escapes to three characters, so 67 of them make 201, one past the limit of 200.
  EXPECT_EQ(NotifyFileName::forName(std::string(67, '/'))->front(), '~');
}

TEST(NotifyFileName, EveryStateFileNameIsVisibleAndFlat) {
  std::set<std::string> seen;
  // Starts at 1 and tries each non-zero byte in first position, where the rules are strictest.
  for (int c = 1; c < 256; ++c) {
    auto file = NotifyFileName::forName(std::string(1, static_cast<char>(c)) + "x");
    ASSERT_TRUE(file);
    EXPECT_TRUE(NotifyFileName::isStateFile(*file));
    EXPECT_EQ(file->find('/'), std::string::npos);
    EXPECT_TRUE(seen.insert(*file).second) << "two names share " << *file;
  }
  // The directory's own files begin with a dot, which an escaped or hashed name cannot do.
  EXPECT_FALSE(NotifyFileName::isStateFile(".lock"));
  EXPECT_FALSE(NotifyFileName::isStateFile(".tmp-1-2"));
}

TEST(QLUserScopedNotification, PrefixesTheUser) {
  EXPECT_EQ(QLUserScopedNotification("kQalmoAllowedNotifyRegister"),
            "user." + std::to_string(::getuid()) + ".kQalmoAllowedNotifyRegister");
}

class NotifyStateDirectoryTest : public ::testing::Test {
 protected:
  std::string fileBytes(const std::string& name) {
    // Reads past the class under test to get the bytes on disk; a file that cannot be opened gives
    // an empty string.
    std::ifstream in(root_.run() / "notify" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Declared before directory_, whose path is taken from it.
  hvx::test::TemporaryRoot root_;
  NotifyStateDirectory directory_{root_.run() / "notify"};
};

TEST_F(NotifyStateDirectoryTest, StateAndGenerationChangeIndependently) {
  // A name never written reads as a zero record, not as an error.
  EXPECT_EQ(directory_.read("name"), NotifyRecord{});
  ASSERT_TRUE(directory_.setState("name", 0x0102030405060708ULL));
  ASSERT_TRUE(directory_.bumpGeneration("name"));
  ASSERT_TRUE(directory_.bumpGeneration("name"));
  EXPECT_EQ(directory_.read("name"), (NotifyRecord{0x0102030405060708ULL, 2}));
  // Setting the state again leaves the generation at 2, so a watcher can tell posts from state
  // changes.
  ASSERT_TRUE(directory_.setState("name", 5));
  EXPECT_EQ(directory_.read("name"), (NotifyRecord{5, 2}));
}

TEST_F(NotifyStateDirectoryTest, FileIsSixteenLittleEndianBytesOnlyForTheOwner) {
  ASSERT_TRUE(directory_.setState("name", 0x0102));
  ASSERT_TRUE(directory_.bumpGeneration("name"));
  const std::string bytes = fileBytes("name");
  ASSERT_EQ(bytes.size(), 16u);
  // The explicit length keeps the embedded zeros. State 0x0102 is stored as 02 01 in the first
  // eight bytes, and generation 1 starts at byte 8.
  EXPECT_EQ(bytes, std::string("\x02\x01\0\0\0\0\0\0\x01\0\0\0\0\0\0\0", 16));
  struct stat info {};
  ASSERT_EQ(::stat((root_.run() / "notify" / "name").c_str(), &info), 0);
  // The mask leaves out the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_.run() / "notify").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(NotifyStateDirectoryTest, DamagedFileReadsAsZeroAndIsRepairedByTheNextChange) {
  // The directory must exist first, because the next line writes the file directly.
  ASSERT_TRUE(directory_.ensureExists());
  // Five bytes instead of sixteen; the temporary stream closes at the end of the statement, so the
  // data is written before the read.
  std::ofstream(root_.run() / "notify" / "name", std::ios::binary) << "short";
  EXPECT_EQ(directory_.read("name"), NotifyRecord{});
  ASSERT_TRUE(directory_.bumpGeneration("name"));
  EXPECT_EQ(directory_.read("name"), (NotifyRecord{0, 1}));
  EXPECT_EQ(fileBytes("name").size(), 16u);
}

// Setting the state a file already holds writes nothing (the file is the same one); a damaged
// file is written whole even when the state read from it is the one asked for.
TEST_F(NotifyStateDirectoryTest, TheStateAFileHoldsIsNotWrittenAgain) {
  const std::filesystem::path file = root_.run() / "notify" / "name";
  ASSERT_TRUE(directory_.setState("name", 7));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(directory_.setState("name", 7));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
  ASSERT_TRUE(directory_.setState("name", 8));
  EXPECT_EQ(directory_.read("name"), (NotifyRecord{8, 0}));

  std::ofstream(file, std::ios::binary | std::ios::trunc) << "short";
  ASSERT_TRUE(directory_.setState("name", 0));
  EXPECT_EQ(fileBytes("name").size(), 16u);
}

TEST_F(NotifyStateDirectoryTest, NoTemporaryFilesAreLeftBehind) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(directory_.bumpGeneration("name"));
  for (const auto& entry : std::filesystem::directory_iterator(root_.run() / "notify")) {
    const std::string file = entry.path().filename().string();
    // The lock file may stay; a leftover temporary file would show up here under its own name.
    EXPECT_TRUE(file == "name" || file == ".lock") << file;
  }
}

}  // namespace
