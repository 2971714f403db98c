// The controller's single-message paths: accessory messages, prepared server messages and the
// fast-dormancy hold while sends are queued.
#include <gtest/gtest.h>

#include "HVXAgent/delivery/messages/HVXServerMessage.h"
#include "platform/runtime/Queue.h"
#include "tests/HVXAgent/delivery/controller/DeliveryControllerFixture.h"

namespace hvx::delivery::test {
namespace {

using DeliveryControllerMessages = DeliveryControllerFixture;

// Gives null both when nothing has been sent and when the newest message is of another type, so
// callers assert on the result before using it.
std::shared_ptr<HVXPeerAccessoryMessage> lastAccessoryMessage(const hvx::test::ScriptedPushDelivery& delivery) {
  if (delivery.sent.empty()) return nullptr;
  return std::dynamic_pointer_cast<HVXPeerAccessoryMessage>(delivery.sent.back());
}

// Both spellings take the same path: "accessory:lamp-7" is targeted as "lamp-7", while "lamp-8"
// has no prefix to strip and is used as it stands. Neither causes a peer query or an encryption
// request, and the access token given to the send arrives on the message unchanged.
TEST_F(DeliveryControllerMessages, AnAccessoryIsTargetedWithoutItsPrefixAndNeedsNoLookup) {
  struct Case {
    const char* name;
    std::string destination;
    std::string target;
  };
  const Case cases[] = {{"prefixed", "accessory:lamp-7", "lamp-7"}, {"plain", "lamp-8", "lamp-8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = send(Send{.to = URIs{c.destination}, .accessToken = Data{9, 9}});
    EXPECT_TRUE(peers_->queries.empty());
    EXPECT_TRUE(encryption_->requests.empty());
    auto message = lastAccessoryMessage(*delivery_);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->targetPeerID(), c.target);
    EXPECT_EQ(message->accessToken(), (Data{9, 9}));
    EXPECT_TRUE(message->hasRequiredKeys(nullptr));
    delivery_->complete(message, 0);
    EXPECT_EQ(outcome->final().code, 0);
    EXPECT_FALSE(outcome->final().error);
  }
}

// Three different failures end in the same report: a transport error, a failing result code
// without an error, and result 0 whose response holds "D" false. The last shows that a result of 0
// alone does not make an accessory send succeed. The caller gets an error with code 21 and an
// HVXUnderlyingError entry even where the transport supplied no error of its own.
TEST_F(DeliveryControllerMessages, AnAccessoryThatCannotBeReachedReportsCode21) {
  struct Case {
    const char* name;
    int64_t result;
    std::optional<HVXError> error;
    std::optional<ValueDictionary> response;
  };
  const Case cases[] = {
      {"transport_error", -1, HVXError("VPSErrorDomain", 5), std::nullopt},
      {"server_failure", 1001, std::nullopt, std::nullopt},
      {"reported_offline", 0, std::nullopt, ValueDictionary{{"D", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = send(Send{.to = URIs{"accessory:lamp"}, .accessToken = Data{9}});
    auto message = lastAccessoryMessage(*delivery_);
    ASSERT_TRUE(message);
    delivery_->complete(message, c.result, c.error, c.response);
    EXPECT_EQ(outcome->final().code, 21);
    ASSERT_TRUE(outcome->final().error);
    EXPECT_EQ(outcome->final().error->code(), 21);
    EXPECT_TRUE(outcome->final().error->userInfo().contains("HVXUnderlyingError"));
  }
}

TEST_F(DeliveryControllerMessages, APreparedMessageGoesOnItsTopicAndReportsTheMappedResult) {
  // Result 0 maps to 0 and so does 1003, while 7000 maps to 2.
  for (const auto& [result, code] : {std::pair<int64_t, int64_t>{0, 0}, {1003, 0}, {7000, 2}}) {
    SCOPED_TRACE(result);
    auto message = HVXServerMessage::initWithPayloadCommand(ValueDictionary{{"k", "v"}}, 165);
    // Declared inside the loop, so a size of 1 means one report for this pass. The completion
    // block holds it by reference, which is why the message must be completed before the pass
    // ends.
    std::vector<Outcome::Report> reports;
    controller_->sendHVXMessageServiceTopicCompletionBlock(
        message, std::nullopt, kTopic,
        [&reports](const std::shared_ptr<::HVXDeliveryController>&, const std::optional<URIs>& uris, int64_t c,
                   const std::optional<HVXError>& error, bool last) { reports.push_back({c, error, last, uris}); });
    // Compares pointers: the prepared message itself is sent, not a copy or a rebuilt one.
    ASSERT_EQ(delivery_->sent.back(), message);
    EXPECT_EQ(message->topic(), kTopic);
    delivery_->complete(message, result);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, code);
    EXPECT_TRUE(reports[0].lastCall);
    EXPECT_FALSE(reports[0].uris);
  }
  EXPECT_TRUE(peers_->forgottenPeers.empty());  // no destination: no result is read for one
}

TEST_F(DeliveryControllerMessages, TheFastDormancyTokenIsHeldWhileASendIsQueued) {
  EXPECT_FALSE(network_->isFastDormancyDisabled());
  // No devices are known yet, so this send waits for its lookup, and that wait alone is enough to
  // hold the token.
  auto outcome = send(Send{});
  EXPECT_TRUE(network_->isFastDormancyDisabled());
  devices(kAlice, 1, 1);
  peers_->answerQuery(true);
  // The hold ends with the answered lookup, although the test has completed no encryption or
  // delivery.
  EXPECT_FALSE(network_->isFastDormancyDisabled());
  // No devices are set for kBob, so this send stays queued in its lookup when the controller is
  // destroyed below.
  send(Send{.to = URIs{kBob}});
  EXPECT_TRUE(network_->isFastDormancyDisabled());
  controller_.reset();  // destroying the controller gives the token up
  EXPECT_FALSE(network_->isFastDormancyDisabled());
}

using DeliveryControllerMessagesDeathTest = DeliveryControllerMessages;

// GoogleTest runs suites whose names end in "DeathTest" before the others, hence the alias for the
// same fixture.
TEST_F(DeliveryControllerMessagesDeathTest, APreparedMessageSentOffTheMainQueueAborts) {
  // In this style the child process runs the test binary again from the start instead of going on
  // from a bare fork, which matters once threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::shared_ptr<HVXDeliveryController> controller = controller_;
        platform::Queue::serial("com.vexlo.test.other").async([controller] {
          // Runs on a serial queue other than the main one. The null completion is never reached,
          // since the queue check is expected to abort first.
          controller->sendHVXMessageServiceTopicCompletionBlock(
              HVXServerMessage::initWithPayloadCommand(std::nullopt, 165), std::nullopt, kTopic, nullptr);
        });
        engine_.runReady();
      },
      "expected to run on the main queue");
}

}  // namespace
}  // namespace hvx::delivery::test
