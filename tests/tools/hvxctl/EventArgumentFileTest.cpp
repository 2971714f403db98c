// hvxctl call's --save: the option's words, and the file it keeps an event's argument in, which
// "@FILE" must read back as the same value.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/hvxctl/CallArguments.h"
#include "tools/hvxctl/EventArgumentFile.h"

namespace {

// Checks the --save option of hvxctl call from its words to the file on disk.
// takeEventArgumentSave strips the option from the front of the words, and writeEventArgumentFile
// then stores a value that readCallArgument must load back equal. The failure test makes sure a
// refused write changes nothing in the directory. This helper returns a file's raw bytes for those
// checks and for failure messages, and gives an empty string when the file cannot be opened.
std::string eventArgumentFileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The option counts only before the selector. In the second row --save follows getLocalDeviceInfo,
// so all four words stay as call arguments and no save is set.
TEST(HvxctlEventArgumentSaveTest, TakesTheLeadingOptionAndRefusesAnIncompleteOrRepeatedOne) {
  struct Case {
    std::vector<std::string> words;
    bool accepted;
    std::optional<std::string> selector;  // what --save names, when accepted
    std::vector<std::string> rest;
  };
  // The refused rows cover a missing file and selector word, an empty selector, and a second
  // --save after a complete first one.
  const std::vector<Case> cases{
      {{"--save", "localDeviceInfo:", "info.plist", "getLocalDeviceInfo"}, true, "localDeviceInfo:", {"getLocalDeviceInfo"}},
      {{"getLocalDeviceInfo", "--save", "x:", "f"}, true, std::nullopt, {"getLocalDeviceInfo", "--save", "x:", "f"}},
      {{"--save", "localDeviceInfo:"}, false, std::nullopt, {}},
      {{"--save", "", "info.plist", "getLocalDeviceInfo"}, false, std::nullopt, {}},
      {{"--save", "a:", "one.plist", "--save", "b:", "two.plist", "sel"}, false, std::nullopt, {}},
  };
  for (const Case& row : cases) {
    // takeEventArgumentSave edits the vector in place, so each row works on a copy and the
    // original stays available for the trace.
    std::vector<std::string> words = row.words;
    std::optional<hvxctl::EventArgumentSave> save;
    std::string error;
    SCOPED_TRACE(::testing::PrintToString(row.words));
    ASSERT_EQ(hvxctl::takeEventArgumentSave(&words, &save, &error), row.accepted) << error;
    if (!row.accepted) {
      // The words and save are not checked after a refusal; only a non-empty reason is required.
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(words, row.rest);
    ASSERT_EQ(save.has_value(), row.selector.has_value());
    if (save) {
      EXPECT_EQ(save->selector, *row.selector);
      // The file name is fixed here and has no column in the table, so an accepted row with a save
      // must use info.plist.
      EXPECT_EQ(save->file, "info.plist");
    }
  }
}

TEST(HvxctlEventArgumentFileTest, KeepsADeviceInfoThatAtFileReadsBackUnchanged) {
  hvx::test::TemporaryDirectory scratch("hvxctl-event-argument");
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path file = scratch.path() / "info.plist";
  // An older, longer file is replaced whole.
  std::ofstream(file) << std::string(8192, 'x');
  // Each entry strains the encoding in its own way: bytes that are not text, a negative number, a
  // boolean that must not turn into an integer, markup characters that need escaping, and 2^40,
  // which does not fit in 32 bits.
  const hvx::Value info(hvx::ValueDictionary{
      {"bt-id", hvx::Value("A0C0A0C0-1111-4111-8111-00000000000A")},
      {"key", hvx::Value(hvx::Data{0x00, 0xff, 0x3c, 0x26, 0x0a})},
      {"classes", hvx::Value(hvx::Value::Array{hvx::Value(int64_t{-3}), hvx::Value(true), hvx::Value("<&>")})},
      {"nested", hvx::Value(hvx::ValueDictionary{{"n", hvx::Value(int64_t{1} << 40)}})},
  });
  std::string error;
  // The old file holds 8192 bytes of x, so any tail left behind the new content would spoil the
  // read below.
  ASSERT_TRUE(hvxctl::writeEventArgumentFile(info, file, &error)) << error;
  const std::optional<hvx::Value> read = hvxctl::readCallArgument("@" + file.string(), &error);
  ASSERT_TRUE(read) << error << "\n" << eventArgumentFileText(file);
  EXPECT_EQ(*read, info);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions. The file already existed with
  // the mode the plain stream gave it, so the writer has to end up with owner-only access whatever
  // was there before.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// The first two cases fail on the value and aim at the existing file; the third has a writable
// value and fails on the path alone.
TEST(HvxctlEventArgumentFileTest, AValueWithoutXmlFormOrAnUnwritablePlaceLeavesNothingBehind) {
  hvx::test::TemporaryDirectory scratch("hvxctl-event-argument-refused");
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path file = scratch.path() / "info.plist";
  std::ofstream(file) << "kept";
  struct Case {
    const char* name;
    hvx::Value value;
    std::filesystem::path file;
  };
  // An XML property list has no null, so an empty value is refused both at the top and inside a
  // dictionary.
  const std::vector<Case> cases{
      {"no argument", hvx::Value(), file},
      {"null inside", hvx::Value(hvx::ValueDictionary{{"k", hvx::Value()}}), file},
      {"missing directory", hvx::Value("text"), scratch.path() / "missing" / "info.plist"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string error;
    EXPECT_FALSE(hvxctl::writeEventArgumentFile(row.value, row.file, &error));
    EXPECT_FALSE(error.empty());
  }
  // The old text survives only if the writer does not truncate the target before it knows the
  // value can be encoded.
  EXPECT_EQ(eventArgumentFileText(file), "kept");
  std::vector<std::string> left;
  // The listing catches a leftover temporary file as well as a missing directory created on the
  // way.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"info.plist"});
}
