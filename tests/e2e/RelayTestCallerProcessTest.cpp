// The calling side of a relay test between two running daemons: `hvxctl relay-test start` on A
// probes the NAT at hvx-relayd's responder and sends an initiate for B through hvx-pushd's
// invitation service; its delivery moves A's session to the server's conference ID and the
// initiate is pushed to B's token. A scripted "not authenticated" answer makes A's account
// register again, a second one within ten minutes does not.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/Hex.h"
#include "tests/e2e/RelayTestHarness.h"
#include "tests/support/StoredAccountRoot.h"

namespace {

using hvx::e2e::RelayTestHarness;

// The upper-case hex of the "s" of a push to B, the conference ID both sides use.
std::optional<std::string> relayCallerConferenceOf(const hvx::ValueDictionary& pushFrame) {
  const std::optional<hvx::ValueDictionary> message = hvx::Value(pushFrame).get<hvx::ValueDictionary>("message");
  const std::optional<hvx::Data> token = message ? hvx::Value(*message).get<hvx::Data>("s") : std::nullopt;
  if (!token) return std::nullopt;
  return hvx::crypto::hexString(*token, hvx::crypto::HexCase::upper);
}

class RelayTestCallerProcessFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs(); }

  RelayTestHarness harness_;
};

}  // namespace

TEST_F(RelayTestCallerProcessFixture, StartProbesSendsTheInitiateAndTakesTheServersConference) {
  RelayTestHarness::Device& a = harness_.a();
  const hvx::test::HvxctlRun started = harness_.relayTest(a, "start");
  ASSERT_EQ(started.exitCode, 0) << started.output;
  EXPECT_NE(a.daemon->waitForLineWith("Start relay test as Caller"), "") << harness_.logs();
  EXPECT_NE(a.daemon->waitForLineWith("readNexnatResponseWithBuffer - external mapping"), "")
      << "the NAT probe got no answer from " << harness_.nexnatAddress() << "\n" << harness_.logs();

  std::vector<hvx::ValueDictionary> initiates;
  ASSERT_TRUE(harness_.devices().waitFor(a, [&] {
    initiates = harness_.sendsFrom(a, 1);
    return !initiates.empty();
  })) << "hvx-pushd got no initiate from A\n" << harness_.logs();
  const std::optional<hvx::ValueDictionary> body = hvx::Value(initiates.front()).get<hvx::ValueDictionary>("body");
  ASSERT_TRUE(body);
  EXPECT_EQ(hvx::Value(*body).get<int64_t>("N"), 132);
  EXPECT_TRUE(hvx::Value(*body).get<hvx::Data>("B")) << "the connection blob";
  const std::optional<hvx::Value::Array> peers = hvx::Value(*body).get<hvx::Value::Array>("peers");
  ASSERT_TRUE(peers && peers->size() == 1);
  EXPECT_EQ(peers->front().get<std::string>("raw-id"), "mailto:b@example.com");

  std::vector<hvx::ValueDictionary> pushed;
  ASSERT_TRUE(harness_.devices().waitFor(a, [&] {
    pushed = harness_.pushesTo(harness_.b(), 1);
    return !pushed.empty();
  })) << "the initiate was not pushed to B's token\n" << harness_.logs();
  const std::optional<std::string> conference = relayCallerConferenceOf(pushed.front());
  ASSERT_TRUE(conference);

  const std::optional<RelayTestHarness::LinkState> state =
      harness_.waitForLinkState(a, [&](const RelayTestHarness::LinkState& s) { return s.conference == *conference; });
  ASSERT_TRUE(state);
  EXPECT_EQ(state->conference, *conference) << state->text << harness_.logs();
  EXPECT_NE(a.daemon->waitForLineWith("Initiate processed!"), "") << harness_.logs();
}

TEST_F(RelayTestCallerProcessFixture, NotAuthenticatedRegistersTheAccountAgainOnceInTenMinutes) {
  RelayTestHarness::Device& a = harness_.a();
  const std::optional<hvx::Data> tokenOfA = harness_.tokenOf(a);
  ASSERT_TRUE(tokenOfA);
  ASSERT_TRUE(harness_.devices().pushes().setFaults(*tokenOfA, {{"invitationResultCode", hvx::Value(int64_t{5000})}}));
  hvx::test::DirectoryServerProcess& directory = harness_.devices().directory();
  const size_t before = hvx::test::directoryRequestsWithKey(directory, "id-register");

  ASSERT_EQ(harness_.relayTest(a, "start").exitCode, 0);
  EXPECT_NE(a.daemon->waitForLineWith("Message delivery failed with code: 5000"), "") << harness_.logs();
  ASSERT_TRUE(harness_.devices().waitFor(
      a, [&] { return hvx::test::directoryRequestsWithKey(directory, "id-register") > before; }))
      << "A's account did not register again\n" << harness_.logs();
  const size_t afterFirst = hvx::test::directoryRequestsWithKey(directory, "id-register");

  ASSERT_EQ(harness_.relayTest(a, "start").exitCode, 0);
  EXPECT_NE(a.daemon->waitForLineWith("registered again less than 600 s ago, not again"), "") << harness_.logs();
  EXPECT_EQ(a.daemon->countLinesWith("Message delivery failed with code: 5000"), 2u);
  EXPECT_EQ(hvx::test::directoryRequestsWithKey(directory, "id-register"), afterFirst);
  EXPECT_TRUE(harness_.pushesTo(harness_.b(), 1).empty()) << "a refused initiate is pushed to nobody";
}
