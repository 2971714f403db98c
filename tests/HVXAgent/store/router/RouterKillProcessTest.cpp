// A message whose sender was told "persisted" (code 11) survives SIGKILL: a child routes urgent
// messages on the production engine and prints each code 11; the test kills it at varied
// moments and finds every printed message in the store of a new process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "tests/HVXAgent/store/MessageStoreFixture.h"
#include "tests/support/ChildProcess.h"

namespace {

class RouterKillProcessTest : public hvx::test::MessageStoreFixture {};

TEST_F(RouterKillProcessTest, EveryMessageReportedPersistedBeforeTheKillIsStored) {
  for (size_t killAfter : {3u, 30u, 100u}) {
    SCOPED_TRACE(killAfter);
    hvx::test::ChildProcess child({HVX_ROUTER_KILL_CHILD, root_.path().string(), "100000"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitUntil([&] { return child.countLinesEndingWith("") >= killAfter; }));
    child.deliver(SIGKILL);
    const int status = child.waitForExit();
    ASSERT_TRUE(WIFSIGNALED(status)) << child.output();
    std::set<std::string> printed;
    for (const std::string& line : child.lines()) {
      std::istringstream words(line);
      std::string word, identifier;
      if (words >> word >> identifier && word == "persisted") printed.insert(identifier);
    }
    EXPECT_GE(printed.size(), killAfter);

    // A new store (as after a restart) holds each of them.
    engine_.runReady();
    hvx::Instances::releaseForTesting<::HVXDMessageStoreMap>();
    hvx::Instances::releaseForTesting<hvx::store::HVXDatabaseStoreTable>();
    std::set<std::string> kept;
    store()->markAllOutgoingMessagesAsUnsent();
    engine_.runReady();
    if (auto messages = store()->allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(std::string("account"),
                                                                                           std::nullopt)) {
      for (const auto& message : *messages) kept.insert(*message->guid());
    }
    for (const std::string& identifier : printed) EXPECT_TRUE(kept.count(identifier)) << identifier;
    ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD), "DELETE FROM outgoing_message"));
    engine_.runReady();
    hvx::Instances::releaseForTesting<::HVXDMessageStoreMap>();
    hvx::Instances::releaseForTesting<hvx::store::HVXDatabaseStoreTable>();
  }
}

}  // namespace
