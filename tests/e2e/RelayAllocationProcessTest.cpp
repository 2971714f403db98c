// Relay allocations through hvx-pushd's relay service and hvx-relayd, as two running daemons
// meet them: a request for B's token makes one relay session and reaches B's allocator as a
// recipient's response; responses and status pushes injected at hvx-pushd reach the allocator
// of the default paired device.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/push/PushFrames.h"
#include "tests/e2e/TwoDeviceHarness.h"
#include "tests/support/PushTestClient.h"
#include "tests/support/RelayServerProcess.h"

namespace {

using hvx::e2e::TwoDeviceHarness;

constexpr const char* kRelayProcessTopic = "com.vexlo.hvx.trexa";

// Counts occurrences rather than lines: a text found twice in one line counts twice. The search
// resumes past the whole match, so matches never overlap, and `text` must not be empty or the
// position would not advance.
size_t relayProcessLinesWith(const TwoDeviceHarness::Device& device, const std::string& text) {
  const std::string log = device.log();
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// An unknown token, a missing "topics" entry or one that is not an array gives false rather than a
// failure, so a wait can poll this before the daemon has connected.
bool relayProcessListensOnTopic(TwoDeviceHarness& harness, const hvx::Data& token) {
  std::optional<hvx::ValueDictionary> device = harness.pushes().device(token);
  const hvx::Value* topics = device ? device->find("topics") : nullptr;
  if (!topics || !topics->arrayValue()) return false;
  for (const hvx::Value& topic : *topics->arrayValue()) {
    if (topic.stringValue() && *topic.stringValue() == kRelayProcessTopic) return true;
  }
  return false;
}

// Wall-clock time since the epoch, not a steady clock, because the value goes into a message that
// another process reads.
int64_t relayProcessNowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RelayAllocationProcessTest : public ::testing::Test {
 protected:
  // The order matters: the push server takes the relay's state directory as an argument, so the
  // relay is started before the harness is built.
  void SetUp() override {
    ASSERT_TRUE(relay_.start()) << "hvx-relayd did not come up";
    TwoDeviceHarness::Options options;
    options.pushServerArguments = {"--relay", relay_.stateDirectory().string()};
    harness_ = std::make_unique<TwoDeviceHarness>(options);
    ASSERT_TRUE(harness_->start()) << harness_->error();
    std::optional<hvx::Data> token = harness_->pushTokenOf(harness_->b());
    ASSERT_TRUE(token);
    tokenOfB_ = *token;
    // Having a token is not enough: the tests push on this topic right away, so set-up ends only
    // once the push server lists the topic for that token.
    ASSERT_TRUE(harness_->waitFor(harness_->b(), [&] { return relayProcessListensOnTopic(*harness_, tokenOfB_); }))
        << "B's daemon does not listen on the relay topic\n" << harness_->logs();
  }

  // A response for the default paired device's session, as the relay service would push it.
  hvx::ValueDictionary pairedDeviceResponse() const {
    // Fifteen zero bytes and a final 1, which as a UUID reads
    // 00000000-0000-0000-0000-000000000001.
    hvx::Data pairedID(16, 0);
    pairedID[15] = 1;
    // The identifiers are fixed bytes, so two calls differ only in "qe", set 600000 ms (ten
    // minutes) ahead of the call. That lets a second injection pass for a duplicate of the first.
    return {{"c", 200},
            {"U", hvx::Data(16, 0x41)},
            {"qids", pairedID},
            {"txsi", hvx::Data(16, 0x52)},
            {"txst", hvx::Data(32, 0x63)},
            {"txsk", hvx::Data(20, 0x74)},
            {"txip", hvx::Data{127, 0, 0, 1}},
            {"txp", static_cast<int64_t>(relay_.ports().udp)},
            {"qe", relayProcessNowMilliseconds() + 600000},
            {"qswv", hvx::Data{0, 0, 0, 1}}};
  }

  // Declared before `harness_` and so destroyed after it: the relay outlives the push server that
  // was started with its directory.
  hvx::test::RelayServerProcess relay_{HVX_RELAYD};
  std::unique_ptr<TwoDeviceHarness> harness_;
  hvx::Data tokenOfB_;
};

TEST_F(RelayAllocationProcessTest, ARequestForBsTokenMakesOneSessionThatBsAllocatorHolds) {
  TwoDeviceHarness& harness = *harness_;
  hvx::test::PushTestClient initiator;
  ASSERT_TRUE(initiator.connectAndHello(harness.pushes().pushPort()));
  ASSERT_TRUE(initiator.publish({kRelayProcessTopic}));
  // Sixteen bytes of 0x29 under "U" are what the daemon's log later prints as
  // 29292929-2929-2929-2929-292929292929.
  const hvx::ValueDictionary body{
      {"U", hvx::Data(16, 0x29)},
      {"qids", hvx::Data(16, 0x37)},
      {"dtl", hvx::Value::Array{hvx::ValueDictionary{{"t", tokenOfB_}, {"sT", hvx::Data{1}}, {"tP", harness.b().uri()}}}},
      {"sP", "mailto:initiator@example.com"},
      {"qv", 1},
      {"txpv", 1},
      {"qai", kRelayProcessTopic}};
  initiator.send(kRelayProcessTopic, 200, body);

  // Waits for a message that carries "qal" and passes over others. This also makes the unchecked
  // find("qal") below valid.
  std::optional<::platform::PushMessageFrame> response =
      initiator.waitFor<::platform::PushMessageFrame>([](const auto& frame) { return frame.message.contains("qal"); });
  ASSERT_TRUE(response) << "the initiator got no response with \"qal\"";
  const hvx::Value::Array* statuses = response->message.find("qal")->arrayValue();
  ASSERT_TRUE(statuses && statuses->size() == 1u);
  EXPECT_EQ(*statuses->front().find("t")->dataValue(), tokenOfB_);
  // `sessions` points into this reply, so the reply is kept in a local for as long as the pointer
  // is used.
  hvx::relayd::RelaydAdminClient::Reply listed = relay_.admin().get("/admin/sessions");
  const hvx::Value* sessions = listed.body.find("sessions");
  ASSERT_TRUE(sessions && sessions->arrayValue());
  ASSERT_EQ(sessions->arrayValue()->size(), 1u);
  // Ties the two sides together: the relay's single session has the same token that the initiator
  // was given in "txst".
  EXPECT_EQ(*sessions->arrayValue()->front().find("token"), *response->message.find("txst"));

  // Both counts must be exactly 1 at the same moment, so a response handled twice would not
  // satisfy the wait.
  EXPECT_TRUE(harness.waitFor(harness.b(), [&] {
    return relayProcessLinesWith(harness.b(), "allocate response ID 29292929-2929-2929-2929-292929292929 is for recipient.") ==
               1 &&
           relayProcessLinesWith(harness.b(), "recipient waits for session acceptance") == 1;
  })) << harness.logs(60);
}

TEST_F(RelayAllocationProcessTest, InjectedPushesReachTheDefaultPairedDeviceOnceAndStatusesAreLogged) {
  TwoDeviceHarness& harness = *harness_;
  // The first response must have brought up its link before the second is injected; otherwise the
  // log could not show which of them was taken as the duplicate.
  ASSERT_TRUE(harness.pushes().inject(tokenOfB_, kRelayProcessTopic, pairedDeviceResponse()));
  EXPECT_TRUE(harness.waitFor(harness.b(), [&] {
    return relayProcessLinesWith(harness.b(), "bring up GlobalLink link for cloud messaging") == 1;
  })) << harness.logs(60);

  ASSERT_TRUE(harness.pushes().inject(tokenOfB_, kRelayProcessTopic, pairedDeviceResponse()));
  EXPECT_TRUE(harness.waitFor(harness.b(), [&] {
    return relayProcessLinesWith(harness.b(), "detected duplicate response. Ignore it.") == 1;
  })) << harness.logs(60);

  // The token here is 32 bytes of 0x85, unlike any other value in the test, so its digits in the
  // log can only come from this status.
  const hvx::ValueDictionary status{{"c", 255}, {"s", 5041}, {"p", hvx::ValueDictionary{{"t", hvx::Data(32, 0x85)}}}};
  ASSERT_TRUE(harness.pushes().inject(tokenOfB_, kRelayProcessTopic, status));
  EXPECT_TRUE(harness.waitFor(harness.b(), [&] {
    return relayProcessLinesWith(harness.b(), "Failed to allocate TX for recipient with token") == 1 &&
           relayProcessLinesWith(harness.b(), "with error 5041") == 1;
  })) << harness.logs(60);
  // The duplicate brought up nothing more.
  EXPECT_EQ(relayProcessLinesWith(harness.b(), "bring up GlobalLink link for cloud messaging"), 1u);
  // The token is logged truncated.
  std::string wholeToken;
  // Builds the 64 hex digits of that token. They contain no letters, so the search does not depend
  // on upper or lower case.
  for (int i = 0; i < 32; ++i) wholeToken += "85";
  EXPECT_EQ(relayProcessLinesWith(harness.b(), wholeToken), 0u);
}

}  // namespace
