// A message whose store completion reported it stored survives SIGKILL: a child process stores
// messages through the store and prints each GUID its completion reported; the test kills it at
// varied moments and reads every printed GUID back through a new store in this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "MessageStoreFixture.h"
#include "tests/support/ChildProcess.h"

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

}  // namespace
