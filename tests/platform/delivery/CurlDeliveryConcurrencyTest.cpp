// The libcurl delivery on the production engine: its transfers on the delivery queue's own
// thread, its completions on the main queue, its in-flight limit against a responder whose
// threads count what they hold.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/platform/delivery/CurlDeliveryTestSupport.h"
#include "tests/support/LoopbackResponder.h"

namespace hvxtest {
namespace {

TEST(CurlDeliveryConcurrency, NoMoreThanTheLimitIsHeldAndEachMessageCompletesOnce) {
  platform::ProductionEngine engine;
  hvx::test::LoopbackResponder responder;
  ASSERT_TRUE(responder.started());
  constexpr size_t kLimit = 4;
  constexpr size_t kMessages = 12;  // three full batches: the responder answers each batch of four at once
  hvx::test::LoopbackResponder::Answer batch;
  batch.body = hvx::test::statusDictionaryPlist(0);
  batch.releaseWhenHeld = kLimit;
  responder.answer("id-query", batch);

  hvx::delivery::CurlMessageDelivery::Options options;
  options.urlForBagKey = [&](const std::string& key) -> std::optional<std::string> { return responder.url(key); };
  options.isAirplaneModeEnabled = [] { return false; };
  std::shared_ptr<hvx::delivery::CurlMessageDelivery> delivery = hvx::delivery::CurlMessageDelivery::create(options);
  delivery->setMaxConcurrentMessages(static_cast<int64_t>(kLimit));

  bool sending = false;
  std::vector<Outcome> outcomes(kMessages);
  std::vector<std::shared_ptr<ScriptedMessage>> messages;
  for (Outcome& outcome : outcomes) {
    auto m = std::make_shared<ScriptedMessage>();
    m->key = "id-query";
    recordCompletion(m, outcome, sending);
    messages.push_back(m);
    sending = true;
    delivery->sendMessage(m);
    sending = false;
  }
  EXPECT_EQ(delivery->queuedMessages().size(), kMessages);
  ASSERT_TRUE(engine.runUntil(
      [&] {
        for (const Outcome& outcome : outcomes) {
          if (outcome.calls == 0) return false;
        }
        return true;
      },
      20));
  EXPECT_EQ(responder.maxHeldAtOnce(), kLimit);
  EXPECT_EQ(responder.requestCount(), kMessages);
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.onMainQueue);
    EXPECT_FALSE(outcome.insideSend);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.resultCode, 0);
  }
  EXPECT_TRUE(delivery->queuedMessages().empty());
  delivery.reset();
  // The transfers end on the delivery queue: let that task run before the engine goes.
  std::atomic<bool> drained{false};
  hvx::delivery::CurlMessageDelivery::deliveryQueue().async([&] { drained = true; });
  EXPECT_TRUE(engine.runUntil([&] { return drained.load(); }, 20));
}

}  // namespace
}  // namespace hvxtest
