#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// The lines of `lines` that start with `prefix`, without it.
std::vector<std::string> after(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> rest;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) rest.push_back(line.substr(prefix.size()));
  }
  return rest;
}

// The registry's quiet time before a save (5 s) cut to a twentieth on `root`: each change waits
// for its save. The override's file, owner-only as a trusted override must be.
void writeShortAccountSaveDelay(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "prefs");
  ::chmod((root / "prefs").c_str(), 0700);
  const std::filesystem::path file = root / "prefs" / "com.vexlo.hvx.plist";
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                      << "<key>AccountSaveDelayScale</key><real>0.05</real></dict></plist>";
  ::chmod(file.c_str(), 0600);
}

// A registry killed with SIGKILL loses no change it reported saved; a new process loads every
// saved account equal, enabled as it was.
TEST(AccountRegistryProcessTest, KillLosesNothingReportedSaved) {
  hvx::test::TemporaryDirectory root("hvx-registry");
  ASSERT_FALSE(root.path().empty());
  writeShortAccountSaveDelay(root.path());

  hvx::test::ChildProcess writer({HVX_ACCOUNT_REGISTRY_PROGRAM, root.path().string(), "change", "2"});
  ASSERT_TRUE(writer.started());
  ASSERT_TRUE(writer.waitForLine("saved R1")) << writer.output();
  ASSERT_TRUE(writer.waitForLine("saved R2")) << writer.output();
  ASSERT_TRUE(writer.waitForLine("changed extra")) << writer.output();
  writer.deliver(SIGKILL);
  const int status = writer.waitForExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << writer.output();
  const std::vector<std::string> saved = after(writer.lines(), "saved ");

  hvx::test::ChildProcess reader({HVX_ACCOUNT_REGISTRY_PROGRAM, root.path().string(), "list"});
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(reader.waitForLine("done")) << reader.output();
  EXPECT_EQ(reader.waitForExitCode(), 0);

  std::set<std::string> listed;
  for (const std::string& line : after(reader.lines(), "account ")) listed.insert(line);
  for (const std::string& id : saved) {
    const std::string expected =
        id + " enabled {\"AccountType\": 1, \"LoginAs\": \"" + id + "@example.com\"}";
    EXPECT_TRUE(listed.count(expected)) << expected << "\n" << reader.output();
  }
  // The last change, made after the last reported save, may or may not have reached the disk.
  EXPECT_LE(listed.size(), saved.size() + 1) << reader.output();
  EXPECT_GE(listed.size(), saved.size());
}

}  // namespace
