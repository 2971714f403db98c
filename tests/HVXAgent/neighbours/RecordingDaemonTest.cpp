/*
 * Exercises two test doubles: a daemon that records broadcasts, and a fake account. The daemon
 * tests install the double as the shared instance, ask it for a proxy, call the proxy and then
 * read back what was recorded. The account test stands apart and needs no shared instance.
 */
#include <gtest/gtest.h>

#include <memory>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "platform/instances/Instances.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"

namespace {

class RecordingDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { hvx::Instances::installForTesting<HVXDaemon>(daemon_); }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  std::shared_ptr<hvx::testing::RecordingDaemon> daemon_ = std::make_shared<hvx::testing::RecordingDaemon>();
};

TEST_F(RecordingDaemonTest, RecordsEachEventWithTheAudienceAskedFor) {
  auto proxy = HVXDaemon::sharedInstance()->broadcasterForTopicIgnoreServiceListenerMessageContext(
      std::string("com.vexlo.torvik"), true, nullptr);
  ASSERT_TRUE(proxy);
  proxy->accountEnabledOnService(std::string("A"), std::string("com.vexlo.torvik"));

  auto events = daemon_->events();
  // Asserted, not just expected: the lines below read events[0], which an empty list would put out
  // of range.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].selector, "accountEnabled:onService:");
  EXPECT_EQ(events[0].audience.broadcaster, "broadcasterForTopicIgnoreServiceListenerMessageContext");
  EXPECT_EQ(events[0].audience.topic, "com.vexlo.torvik");
  EXPECT_TRUE(events[0].audience.ignoreServiceListener);
}

TEST_F(RecordingDaemonTest, RefusingDaemonGivesNoProxy) {
  // A refusal shows up as an empty proxy, so whoever asks for a broadcaster has to check it before
  // calling through it.
  daemon_->setRefusesBroadcasts(true);
  EXPECT_FALSE(HVXDaemon::sharedInstance()->broadcasterWithMessageContext(nullptr));
}

TEST_F(RecordingDaemonTest, ProxyKeptAfterTheDaemonIsGoneStillRecordsSafely) {
  auto proxy = daemon_->broadcasterWithMessageContext(nullptr);
  // The fixture's own pointer is dropped as well, right after the shared instance, so the proxy is
  // what remains to be called.
  hvx::Instances::resetForTesting();
  daemon_.reset();
  proxy->daemonConnected();  // must not touch the released daemon
}

TEST(FakeAccountTest, BroadcastBlockVisitsTheAccountThenItsAdHocAccounts) {
  auto adHoc = std::make_shared<hvx::testing::FakeAccount>();
  adHoc->uniqueIDValue = "B";
  auto account = std::make_shared<hvx::testing::FakeAccount>();
  account->uniqueIDValue = "A";
  account->adHocAccountsValue = {adHoc};
  std::vector<std::string> visited;
  account->_broadcastAccountMessageBlock(
      [&visited](const std::shared_ptr<HVXDAccount>& each) { visited.push_back(each->uniqueID()); });
  EXPECT_EQ(visited, (std::vector<std::string>{"A", "B"}));
}

}  // namespace
