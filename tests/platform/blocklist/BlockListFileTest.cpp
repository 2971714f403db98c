/*
 * Runs block-list questions against a real conf/blocklist.txt under a temporary root while that
 * file changes between questions. The first test takes one root through a chain of edits, renames
 * and removals, and asks about the same handles after each; the second changes the root itself.
 * Both go through the helpers that write the file and ask the question, so an answer kept too long
 * shows as a wrong true or false. The order of the steps matters, since each starts from the files
 * the one before left.
 */
#include "platform/blocklist/FLTBlockList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/TemporaryDirectory.h"

namespace hvxtest {
namespace {

bool blocked(const char* handle) { return FLTBlockListIsItemBlocked(CreateFLTItemFromString(handle)); }

// Truncating lets a rewrite of equal length leave the size as it was. The stream closes on return,
// so the whole text is in the file before the next question.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The list is kept between questions; each change to the file, its directory or the root in use
// must show at the very next question. A rewrite of the same size keeps the file's size (and
// likely its modification time): only the watch tells it.
TEST(BlockListFile, EveryChangeTakesEffectAtTheNextQuestion) {
  hvx::test::TemporaryRoot root("hvx-blocklist");
  ASSERT_TRUE(root.ready());
  const std::filesystem::path conf = root.path() / "conf";
  const std::filesystem::path list = conf / "blocklist.txt";
  std::filesystem::create_directories(conf);

  struct Step {
    const char* what;
    std::function<void()> change;
    bool bob;
    bool carol;
  };
  const Step steps[] = {
      {"no file", [] {}, false, false},
      {"a new file", [&] { writeFile(list, "bob@example.com\n"); }, true, false},
      {"asked again, unchanged", [] {}, true, false},
      {"rewritten, same size", [&] { writeFile(list, "cab@example.com\n"); }, false, false},
      {"appended to", [&] { std::ofstream(list, std::ios::app) << "carol@example.com\n"; }, false, true},
      {"removed", [&] { std::filesystem::remove(list); }, false, false},
      {"renamed into place",
       [&] {
         writeFile(root.path() / "staged.txt", "Bob@Example.com\ncarol@example.com\n");
         std::filesystem::rename(root.path() / "staged.txt", list);
       },
       true, true},
      {"conf replaced by another directory",
       [&] {
         const std::filesystem::path other = root.path() / "conf-new";
         std::filesystem::create_directories(other);
         writeFile(other / "blocklist.txt", "carol@example.com\n");
         // The old conf moves away first because a rename cannot replace a directory that still
         // has files in it. The new one arrives with its list already written.
         std::filesystem::rename(conf, root.path() / "conf-old");
         std::filesystem::rename(other, conf);
       },
       false, true},
      {"a change in the replacing directory", [&] { writeFile(list, "bob@example.com\n"); }, true, false},
      {"conf removed", [&] { std::filesystem::remove_all(conf); }, false, false},
      {"conf made again with a list",
       [&] {
         std::filesystem::create_directories(conf);
         writeFile(list, "carol@example.com\n");
       },
       false, true},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(blocked("bob@example.com"), step.bob) << step.what;
    EXPECT_EQ(blocked("carol@example.com"), step.carol) << step.what;
  }
}

// Another root is another file, whatever the previous root's list said.
TEST(BlockListFile, AnotherRootIsReadAfresh) {
  {
    hvx::test::TemporaryRoot first("hvx-blocklist");
    ASSERT_TRUE(first.ready());
    std::filesystem::create_directories(first.path() / "conf");
    writeFile(first.path() / "conf" / "blocklist.txt", "bob@example.com\n");
    EXPECT_TRUE(blocked("bob@example.com"));
  }
  hvx::test::TemporaryRoot second("hvx-blocklist");
  ASSERT_TRUE(second.ready());
  // Asked before the second root has a conf at all: a true could come only from the first root's
  // list.
  EXPECT_FALSE(blocked("bob@example.com"));
  std::filesystem::create_directories(second.path() / "conf");
  writeFile(second.path() / "conf" / "blocklist.txt", "bob@example.com\n");
  EXPECT_TRUE(blocked("bob@example.com"));
}

}  // namespace
}  // namespace hvxtest
