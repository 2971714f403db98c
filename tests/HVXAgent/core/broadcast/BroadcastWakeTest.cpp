/*
 * Checks how an event that finds no listening client wakes the client application, either by a
 * message to its launch service or by posting a notify name. A test listens on the launch
 * endpoint, enqueues with the launch bit, runs the engine and counts the wakes. A wake does not
 * deliver the event, which stays queued until a matching client is there, so wakes and deliveries
 * are checked apart.
 */
#include <gtest/gtest.h>

#include "HVXAgent/core/broadcast/ClientWake.h"
#include "platform/ipc/QLBrask.h"
#include "platform/notify/SystemNotify.h"
#include "tests/HVXAgent/core/broadcast/BroadcastQueuesFixture.h"

namespace broadcast_test {
namespace {

using Strings = std::vector<std::string>;

// The client application's launch endpoint, recording every message it is sent.
class BroadcastWakeTest : public BroadcastQueuesFixture {
 protected:
  void TearDown() override {
    // The handler writes to wakes_ through `this`, so the listener is cancelled and its pending
    // events are run before the base fixture is taken down. Tests that never listen leave it null.
    if (listener_) listener_->cancel();
    engine_.runReady();
    listener_.reset();
    BroadcastQueuesFixture::TearDown();
  }

  void listen(const std::string& name) {
    listener_ = QLBraskCreateServerConnection(
        name, [](const std::string&) {}, [](const std::string&) {},
        [this](const std::shared_ptr<platform::IpcConnection>&, platform::IpcPeerEvent& event) {
          if (event.type == platform::IpcPeerEvent::Type::message && event.message) {
            wakes_.push_back(event.message->body());
          }
        },
        platform::Queue::main());
    ASSERT_TRUE(listener_);
    listener_->resume();
  }

  // With 0 the wait is over at once, and the call merely runs what is ready and shows whether a
  // wake came in.
  size_t wakesAfter(size_t expected) {
    engine_.runUntil([&] { return wakes_.size() >= expected; }, 5);
    engine_.runReady();
    return wakes_.size();
  }

  std::shared_ptr<platform::IpcListener> listener_;
  std::vector<hvx::ValueDictionary> wakes_;
};

TEST_F(BroadcastWakeTest, EachQueuedEventWakesTheLaunchServiceOnce) {
  listen(kLaunchService);
  // No client is registered yet, so all three events stay queued and each asks for its own wake.
  for (int i = 0; i < 3; ++i) enqueue(record(300, false, "m" + std::to_string(i)), kLaunched, kLaunchBit);

  ASSERT_EQ(wakesAfter(3), 3u);
  for (const hvx::ValueDictionary& wake : wakes_) {
    // The wake carries the service name alone and nothing of the event.
    EXPECT_EQ(wake.size(), 1u);
    EXPECT_EQ(stringAt(wake, hvx::core::kHVXClientWakeKey), std::string(kLaunchService));
  }
  EXPECT_TRUE(calls_.empty()) << "woken, not delivered";
  EXPECT_FALSE(log_->containsText("trace event")) << "only the traced topics emit the trace event";

  // Once the woken client registers, the queued events reach it in order.
  auto client = addClient({kLaunched}, kLaunchBit);
  queues_->_flushBroadcastQueuesForServicesExistingServices({kLaunched}, {kLaunched});
  engine_.runReady();
  EXPECT_EQ(deliveredTo(*client, 3), Strings({"m0", "m1", "m2"}));
}

TEST_F(BroadcastWakeTest, NoWakeWithAConsumerPresentOrWithoutLaunchBits) {
  listen(kLaunchService);
  enqueue(record(0, true, "ack-only"), kLaunched);  // queued, but no launch asked for
  auto client = addClient({kLaunched}, kLaunchBit);
  // This enqueue also brings out the event queued before the client came: both GUIDs arrive, the
  // older first, without a flush.
  enqueue(record(0, false, "consumer-present"), kLaunched, kLaunchBit);

  EXPECT_EQ(deliveredTo(*client, 2), Strings({"ack-only", "consumer-present"}));
  EXPECT_EQ(wakesAfter(0), 0u);
}

TEST_F(BroadcastWakeTest, AnUnreachableLaunchServiceLeavesTheEventQueued) {
  Record event = record(0, false, "m1");
  enqueue(event, kLaunched, kLaunchBit);  // nobody listens on the launch service

  EXPECT_TRUE(log_->containsText("Could not open launch service com.example.launched.wake"));
  EXPECT_TRUE(calls_.empty());
  // Getting the same record back shows that the failed wake did not remove it from the queue.
  EXPECT_EQ(dequeue(event->broadcastID(), "m1", kLaunched, 0), event);
}

TEST_F(BroadcastWakeTest, AServiceWithALaunchNotifyNameIsWokenByPostingIt) {
  std::shared_ptr<platform::SystemNotify> notify = platform::SystemNotify::shared();
  ASSERT_TRUE(notify);
  size_t posts = 0;
  ASSERT_NE(notify->registerDispatch(kNotifyName, platform::Queue::main(), [&](platform::SystemNotify::Token) { ++posts; }),
            platform::SystemNotify::kInvalidToken);

  // Posts not yet heard are coalesced, so each event is checked before the next.
  for (size_t i = 1; i <= 2; ++i) {
    enqueue(record(200, false, "m" + std::to_string(i)), kNotified, kLaunchBit);
    // The post is heard through the main queue, so the count changes only while the engine runs.
    engine_.runUntil([&] { return posts >= i; }, 5);
    EXPECT_EQ(posts, i);
  }
  EXPECT_EQ(wakesAfter(0), 0u);
}

TEST_F(BroadcastWakeTest, TheTracedTopicsAlsoEmitTheSystemTraceEvent) {
  const std::string traced = "com.vexlo.private.ferrix.velith.games";
  addService(serviceDefinition(
      traced, traced, {{std::string(HVXServicePropertyLaunchMachServiceNotification), hvx::Value(kLaunchService)}}));
  listen(kLaunchService);
  enqueue(record(0, true, "m1"), traced, kLaunchBit);

  ASSERT_EQ(wakesAfter(1), 1u);
  // The first test checks the opposite for an ordinary topic, where this text must not be logged.
  EXPECT_TRUE(log_->containsText("trace event 0x2B090090"));
}

TEST_F(BroadcastWakeTest, AServiceWithoutLaunchNamesWakesNothing) {
  // Calls the wake function directly, without the queues. The service has neither a launch service
  // nor a notify name, which has a result value of its own.
  EXPECT_EQ(hvx::core::wakeClientForServiceTopic(*service(kMessages), kMessages),
            hvx::core::ClientWakeResult::nothingToWake);
}

}  // namespace
}  // namespace broadcast_test
