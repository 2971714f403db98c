// A committed row survives SIGKILL: a child process stores rows and prints each one once its
// create has returned; the test kills it mid-stream, and a new opening of the file (here, in
// this process) finds every printed row, whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include "HVXAgent/store/records/HVXOutgoingMessageQueries.h"
#include "StoreDatabaseFixture.h"
#include "tests/support/ChildProcess.h"

namespace {

class DatabaseKillProcessTest : public hvx::test::StoreDatabaseFixture {};

TEST_F(DatabaseKillProcessTest, EveryRowPrintedBeforeTheKillIsInTheFile) {
  hvx::test::ChildProcess child({HVX_STORE_KILL_CHILD, root_.path().string(), "100000"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitUntil([&] { return child.countLinesEndingWith("") >= 40; }));
  child.deliver(SIGKILL);
  const int status = child.waitForExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << child.output();

  size_t committed = 0;
  for (const std::string& line : child.lines()) {
    std::istringstream words(line);
    std::string word, guid;
    int64_t recordID = 0;
    if (!(words >> word >> guid >> recordID) || word != "committed") continue;
    ++committed;
    HVXOutgoingMessageRecordRef handle = HVXOutgoingMessageRecordCreateWithRecordID(recordID, kHVXDataProtectionClassD);
    ASSERT_TRUE(handle) << guid;
    std::optional<HVXOutgoingMessageRecordBulk> bulk = HVXOutgoingMessageRecordBulkCopy(handle, kHVXDataProtectionClassD);
    ASSERT_TRUE(bulk) << guid;
    EXPECT_EQ(bulk->values.guid, guid);
    ASSERT_TRUE(bulk->values.data);
    EXPECT_EQ(bulk->values.data->size(), 512u) << guid;
  }
  EXPECT_GE(committed, 40u);
  EXPECT_EQ(hvx::test::sqliteShell(databasePath(kHVXDataProtectionClassD), "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
