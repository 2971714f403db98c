// A message whose store completion reported it stored survives SIGKILL: a child process stores
// messages through the store and prints each GUID its completion reported; the test kills it at
// varied moments and reads every printed GUID back through a new store in this process. A sent
// message killed right after its deletion leaves its text in none of the class's files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "MessageStoreFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

class MessageStoreKillProcessTest : public hvx::test::MessageStoreFixture {};

TEST_F(MessageStoreKillProcessTest, EveryGUIDReportedStoredBeforeTheKillIsReadBack) {
  size_t expectedTotal = 0;
  for (size_t killAfter : {5u, 40u, 120u}) {
    hvx::test::ChildProcess child({HVX_MESSAGE_STORE_KILL_CHILD, root_.path().string(), "100000"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitUntil([&] { return child.countLinesEndingWith("") >= killAfter; }));
    child.deliver(SIGKILL);
    const int status = child.waitForExit();
    ASSERT_TRUE(WIFSIGNALED(status)) << child.output();
    std::set<std::string> printed;
    for (const std::string& line : child.lines()) {
      std::istringstream words(line);
      std::string word, guid;
      if (words >> word >> guid && word == "stored") printed.insert(guid);
    }
    EXPECT_GE(printed.size(), killAfter);
    expectedTotal += printed.size();

    // A new store (as after a restart) reads them back.
    engine_.runReady();
    hvx::Instances::releaseForTesting<::HVXDMessageStoreMap>();
    hvx::Instances::releaseForTesting<hvx::store::HVXDatabaseStoreTable>();
    auto messages = store()->unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(1000000, 200, std::nullopt);
    std::set<std::string> kept;
    if (messages) {
      for (const auto& message : *messages) {
        kept.insert(*message->guid());
        EXPECT_EQ(message->data()->size(), 256u);
      }
    }
    for (const std::string& guid : printed) EXPECT_TRUE(kept.count(guid)) << guid << " after " << killAfter;
    // The next child starts on an empty table.
    ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD), "DELETE FROM outgoing_message"));
    engine_.runReady();
    hvx::Instances::releaseForTesting<::HVXDMessageStoreMap>();
    hvx::Instances::releaseForTesting<hvx::store::HVXDatabaseStoreTable>();
  }
  EXPECT_GE(expectedTotal, 165u);
}

// The sender dies right after a send's deletion: the sent text is in none of the class's files
// (the log above all, which the next start alone would otherwise empty).
TEST_F(MessageStoreKillProcessTest, ASentMessagesTextDoesNotOutliveItsDeletion) {
  const std::string text = "sent-text-marker-51c9-" + std::string(600, 'q');
  hvx::test::ChildProcess child({HVX_SENT_MESSAGE_KILL_CHILD, root_.path().string(), text});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitForLine("deleted")) << child.output();
  child.deliver(SIGKILL);
  const int status = child.waitForExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << child.output();
  const std::filesystem::path database = databasePath(kHVXDataProtectionClassC);
  ASSERT_TRUE(std::filesystem::exists(database));
  for (const std::filesystem::path& file : {database, std::filesystem::path(database.string() + "-wal")}) {
    if (!std::filesystem::exists(file)) continue;
    const std::vector<uint8_t> bytes = hvx::test::readFile(file);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), text.begin(), text.begin() + 22), bytes.end())
        << file << " still holds the sent text";
  }
}

}  // namespace
