// The delivery controller on real threads: sends from many threads fan out on the daemon's
// priority queues while the topics are replaced and Velith candidates come, go and are locked.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/controller/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/HVXAgent/links/fakes/QuietRZLinkManager.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunConnection.h"

namespace {

// Four senders with 150 sends each make 600 messages, the total that the test waits for and checks
// the IDs against.
constexpr int kDeliveryThreadsSenders = 4;
constexpr int kDeliveryThreadsSendsEach = 150;
constexpr int kDeliveryThreadsDevices = 5;
constexpr double kDeliveryThreadsWaitSeconds = 60;
// At most this many rounds of the topic and Velith threads, which stop with the senders.
constexpr int kDeliveryThreadsRounds = 2000;

// A connection that keeps the message ID of every message it is given, from any queue.
struct DeliveryThreadsSink {
  // Guards `messageIDs` only; `count` is atomic so that the waiting test can poll it without
  // taking the lock.
  std::mutex mutex;
  std::vector<uint32_t> messageIDs;
  std::atomic<int> count{0};
};
// Stands at the end of the send path and writes into a sink shared by all connections of the
// factory, so IDs can be compared across devices and priorities.
class DeliveryThreadsConnection final : public hvx::tunneldelivery::testing::QuietUTunConnection {
 public:
  explicit DeliveryThreadsConnection(std::shared_ptr<DeliveryThreadsSink> sink) : sink_(std::move(sink)) {}
  void sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>& message) override {
    {
      std::lock_guard<std::mutex> lock(sink_->mutex);
      sink_->messageIDs.push_back(message->messageID());
    }
    // Raised after the ID is stored. When the test sees 600 here, all 600 IDs are already in the
    // vector.
    sink_->count.fetch_add(1);
  }

 private:
  std::shared_ptr<DeliveryThreadsSink> sink_;
};
using DeliveryThreadsConnections =
    hvx::tunneldelivery::testing::SharedStateUTunConnectionFactory<DeliveryThreadsConnection, DeliveryThreadsSink>;


// Builds the same "thread-dev-N" and "THREAD-BT-N" strings as the Velith thread in the test. They
// have to match, or the two sides would work on different peers and not contend.
hvx::ValueDictionary deliveryThreadsDestination(int device) {
  hvx::ValueDictionary entry;
  entry.set("device-id", hvx::Value("thread-dev-" + std::to_string(device)));
  entry.set("bt-id", hvx::Value("THREAD-BT-" + std::to_string(device)));
  return entry;
}

// Sends one small payload to a single destination. The expected total counts one message per call,
// so adding a second URI here would break that sum.
void deliveryThreadsSend(hvx::tunneldelivery::HVXUTunDeliveryController& controller, int64_t priority,
                         const std::string& topic, int device) {
  // Device 2 gives the one entry "uri-2", holding "thread-dev-2" and "THREAD-BT-2".
  const std::map<std::string, hvx::ValueDictionary> destinations = {
      {"uri-" + std::to_string(device), deliveryThreadsDestination(device)}};
  controller
      .sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
          hvx::Data{1, 2, 3}, nullptr, std::nullopt, std::nullopt, std::nullopt, priority, 0, false, false,
          std::nullopt, std::nullopt, false, false, false, false, false, std::nullopt, std::nullopt, topic, topic,
          std::nullopt, std::nullopt, destinations, false, std::nullopt, 4, nullptr, nullptr);
}

}  // namespace

// Every send makes exactly one message with its own ID, while the stream-ID table is rebuilt and
// the Velith maps change on other threads.
TEST(UTunDeliveryControllerThreads, SendsFromManyThreadsKeepMessageIDsUniqueWhileTopicsAndVelithChange) {
  platform::ProductionEngine engine;
  auto connections = std::make_shared<DeliveryThreadsConnections>();
  hvx::Instances::installForTesting<::HVXUTunConnectionFactory>(connections);
  hvx::Instances::installForTesting<::HVXRZLinkManager>(std::make_shared<hvx::links::testing::QuietRZLinkManager>());
  std::shared_ptr<hvx::tunneldelivery::HVXUTunDeliveryController> controller =
      hvx::tunneldelivery::HVXUTunDeliveryController::create();
  ASSERT_TRUE(controller);
  hvx::Instances::installForTesting<::HVXUTunDeliveryController>(controller);

  const std::vector<std::string> topics = {"com.vexlo.a", "com.vexlo.b", "com.vexlo.c", "abc"};
  std::atomic<bool> sendersDone{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kDeliveryThreadsSenders; ++t) {
    threads.emplace_back([&controller, &topics, t] {
      static constexpr int64_t kPriorities[] = {100, 200, 300};
      for (int i = 0; i < kDeliveryThreadsSendsEach; ++i) {
        deliveryThreadsSend(*controller, kPriorities[(t + i) % 3], topics[static_cast<size_t>(i) % topics.size()],
                            (t + i) % kDeliveryThreadsDevices);
      }
    });
  }
  threads.emplace_back([&controller, &topics, &sendersDone] {
    for (int round = 0; !sendersDone.load() && round < kDeliveryThreadsRounds; ++round) {
      std::set<std::string> set(topics.begin(), topics.begin() + 1 + round % static_cast<int>(topics.size()));
      controller->setTopics(set);
      (void)controller->topicForStreamID(0x9001);
    }
  });
  threads.emplace_back([&controller, &sendersDone] {
    for (int round = 0; !sendersDone.load() && round < kDeliveryThreadsRounds; ++round) {
      // The devices' own Bluetooth IDs: locking resets the connect counts of peers that exist.
      const std::string bt = "THREAD-BT-" + std::to_string(round % kDeliveryThreadsDevices);
      const std::string a = "thread-dev-" + std::to_string(round % kDeliveryThreadsDevices);
      const std::string b = "thread-dev-" + std::to_string((round + 1) % kDeliveryThreadsDevices);
      controller->addVelithPeerBtUUIDConnectBlockFailureBlock(a, bt, nullptr, nullptr);
      controller->addVelithPeerBtUUIDConnectBlockFailureBlock(b, bt, nullptr, nullptr);
      controller->tryNextVelithPeer(bt);
      if (round % 4 == 0) controller->lockVelithPeerBtUUID(a, bt);
      (void)controller->lockedVelithPeerID(bt);
      (void)controller->isPeerForPhoneVelithLocalMessage(bt);
      (void)controller->copyPeerWithID(a);
      if (round % 4 == 2) controller->unlockVelithPeer(bt);
      if (round % 50 == 49) controller->unlockAllVelithPeers();
    }
  });
  for (int t = 0; t < kDeliveryThreadsSenders; ++t) threads[static_cast<size_t>(t)].join();
  sendersDone.store(true);
  for (size_t t = kDeliveryThreadsSenders; t < threads.size(); ++t) threads[t].join();

  const int expected = kDeliveryThreadsSenders * kDeliveryThreadsSendsEach;
  ASSERT_TRUE(engine.runUntil([&] { return connections->state->count.load() >= expected; },
                              kDeliveryThreadsWaitSeconds))
      << connections->state->count.load() << " of " << expected << " messages reached a connection";
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(connections->state->mutex);
    ids = connections->state->messageIDs;
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(expected));
  const std::set<uint32_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size()) << "a message ID was given twice";
  EXPECT_EQ(*unique.begin(), 0u);
  EXPECT_EQ(*unique.rbegin(), static_cast<uint32_t>(expected - 1));
  for (int d = 0; d < kDeliveryThreadsDevices; ++d) {
    EXPECT_TRUE(controller->copyPeerWithID("thread-dev-" + std::to_string(d))) << "device " << d;
  }

  controller.reset();
  hvx::Instances::resetForTesting();
}
