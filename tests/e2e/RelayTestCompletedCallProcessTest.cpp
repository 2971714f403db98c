// Two daemons complete a relay test: B waits as the callee, A calls; B's daemon takes the
// initiate and accepts it, both relay links allocate and bind their channel at the loopback
// relay and each one's test data reaches the other. A's stop releases its allocation while B's
// session stays, and a second call after the stop works. An initiate from a caller that is not
// B's remote party is ignored, and a caller that invites itself is rejected with reason 1.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/Hex.h"
#include "tests/e2e/RelayTestHarness.h"

namespace {

using hvx::e2e::RelayTestHarness;

constexpr int64_t kCompletedCallBound = 6;

bool completedCallBoundWithTestData(const RelayTestHarness::LinkState& state) {
  return state.relayState == kCompletedCallBound && state.text.find("testDataReceived 0") == std::string::npos;
}

// The "released" counter of every TURN-style session at the relay, added up.
int64_t completedCallReleases(RelayTestHarness& harness) {
  const hvx::tools::AdminClient::Reply reply = harness.relay().admin().get("/admin/sessions");
  const hvx::Value* sessions = reply.body.find("turnSessions");
  int64_t released = 0;
  for (const hvx::Value& session : sessions && sessions->arrayValue() ? *sessions->arrayValue() : hvx::Value::Array{}) {
    const std::optional<hvx::ValueDictionary> counters = session.get<hvx::ValueDictionary>("counters");
    if (counters) released += hvx::Value(*counters).get<int64_t>("released").value_or(0);
  }
  return released;
}

class RelayTestCompletedCallFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs(); }

  // B waits, A calls; both links bound with the other's test data arrived.
  void call() {
    RelayTestHarness::Device& a = harness_.a();
    RelayTestHarness::Device& b = harness_.b();
    const hvx::test::HvxctlRun waiting = harness_.relayTest(b, "start");
    ASSERT_EQ(waiting.exitCode, 0) << waiting.output;
    const hvx::test::HvxctlRun calling = harness_.relayTest(a, "start");
    ASSERT_EQ(calling.exitCode, 0) << calling.output;
    const std::optional<RelayTestHarness::LinkState> atB = harness_.waitForLinkState(b, completedCallBoundWithTestData);
    ASSERT_TRUE(atB && completedCallBoundWithTestData(*atB)) << harness_.linkStates() << harness_.logs(20);
    const std::optional<RelayTestHarness::LinkState> atA = harness_.waitForLinkState(a, completedCallBoundWithTestData);
    ASSERT_TRUE(atA && completedCallBoundWithTestData(*atA)) << harness_.linkStates() << harness_.logs(20);
    EXPECT_GT(atA->packetsReceived, 0);
    EXPECT_GT(atB->packetsReceived, 0);
    EXPECT_EQ(atA->conference, atB->conference) << "both links serve the server's conference";
    EXPECT_FALSE(harness_.sendsFrom(b, 2).empty()) << "B's accept went through hvx-pushd";
  }

  RelayTestHarness harness_;
};

}  // namespace

TEST_F(RelayTestCompletedCallFixture, BothLinksBindAndExchangeTestDataAStopReleasesAndACallAgainWorks) {
  ASSERT_NO_FATAL_FAILURE(call());
  RelayTestHarness::Device& a = harness_.a();
  RelayTestHarness::Device& b = harness_.b();

  ASSERT_EQ(harness_.relayTest(a, "stop").exitCode, 0);
  ASSERT_TRUE(harness_.devices().waitFor(a, [&] { return completedCallReleases(harness_) >= 1; }))
      << "A's stop released no allocation at the relay\n" << harness_.logs();
  const std::optional<RelayTestHarness::LinkState> stoppedA = harness_.linkState(a);
  ASSERT_TRUE(stoppedA);
  EXPECT_GE(stoppedA->relayState, 7) << stoppedA->text;
  const std::optional<RelayTestHarness::LinkState> stillB = harness_.linkState(b);
  ASSERT_TRUE(stillB);
  EXPECT_EQ(stillB->relayState, kCompletedCallBound) << "B's session stays\n" << stillB->text;

  ASSERT_NO_FATAL_FAILURE(call());
}

TEST(RelayTestCompletedCallRefusals, AnInitiateFromACallerThatIsNotTheRemotePartyIsIgnored) {
  RelayTestHarness harness({.remotePartyOfA = std::nullopt, .remotePartyOfB = "someone-else@example.com"});
  ASSERT_TRUE(harness.start()) << harness.error() << "\n" << harness.logs();
  ASSERT_EQ(harness.relayTest(harness.b(), "start").exitCode, 0);
  ASSERT_EQ(harness.relayTest(harness.a(), "start").exitCode, 0);
  ASSERT_TRUE(harness.devices().waitFor(harness.a(), [&] { return !harness.pushesTo(harness.b(), 1).empty(); }))
      << "the initiate did not reach B\n" << harness.logs();
  EXPECT_NE(harness.b().daemon->waitForLineWith("is not the remote party"), "") << harness.logs();
  EXPECT_TRUE(harness.sendsFrom(harness.b(), 2).empty()) << "B accepted a stranger's invitation";
  const std::optional<RelayTestHarness::LinkState> atB = harness.linkState(harness.b());
  ASSERT_TRUE(atB);
  EXPECT_LT(atB->relayState, 3) << atB->text;
}

TEST(RelayTestCompletedCallRefusals, ACallerInvitingItselfWithOneDeviceIsRejectedWithReasonOne) {
  RelayTestHarness harness({.remotePartyOfA = "a@example.com", .remotePartyOfB = std::nullopt});
  ASSERT_TRUE(harness.start()) << harness.error() << "\n" << harness.logs();
  RelayTestHarness::Device& a = harness.a();
  const std::optional<hvx::Data> tokenOfA = harness.tokenOf(a);
  ASSERT_TRUE(tokenOfA);
  // A invites its own login: the service lists and pushes its one device, A itself.
  ASSERT_EQ(harness.relayTest(a, "start").exitCode, 0);
  EXPECT_NE(a.daemon->waitForLineWith("We're inviting ourselves and we are the only peer"), "") << harness.logs();
  std::vector<hvx::ValueDictionary> rejects;
  ASSERT_TRUE(harness.devices().waitFor(a, [&] {
    rejects = harness.sendsFrom(a, 3);
    return !rejects.empty();
  })) << "A sent no reject\n" << harness.logs();
  const std::optional<hvx::ValueDictionary> body = hvx::Value(rejects.front()).get<hvx::ValueDictionary>("body");
  ASSERT_TRUE(body);
  EXPECT_EQ(hvx::Value(*body).get<int64_t>("y"), 1);
  EXPECT_EQ(hvx::Value(*body).get<hvx::Data>("target-token"), *tokenOfA);
  EXPECT_TRUE(harness.sendsFrom(a, 2).empty()) << "no accept of its own invitation";
}
