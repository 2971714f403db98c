// The message connection halvixd makes until the real one lands: what its peers and senders
// get from it.

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/inert/InstallInertTunnelDeliveryFactories.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"

namespace {

class InertUTunConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hvx::Instances::resetForTesting();
    // Runs whatever is still queued, including work the reset may have posted, while the engine
    // exists.
    engine_.runReady();
  }
  platform::TestEngine engine_;
};

TEST_F(InertUTunConnectionTest, CompletesEachMessageOnceOnMainWithCodeOne) {
  hvx::tunneldelivery::installInertFactories();
  auto factory = HVXUTunConnectionFactory::sharedInstance();
  ASSERT_NE(factory, nullptr);
  auto connection =
      factory->initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
          "UTunDelivery-UrgentCloud", 300, std::nullopt, "device", nullptr, nullptr, true);
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->isCloudEnabled());
  connection->setSupportedMessageTypes({6});
  EXPECT_EQ(connection->supportedMessageTypes(), std::vector<int64_t>{6});
  connection->setEnabled(true);
  // Being enabled does not make this connection connected, so callers must not wait for that
  // before sending.
  EXPECT_FALSE(connection->isConnected());
  EXPECT_TRUE(connection->isEmpty());

  std::vector<std::pair<int64_t, std::optional<std::string>>> completions;
  bool onMain = true;
  auto message = std::make_shared<HVXLocalDeliveryMessage>();
  message->setToDeviceID("device-7");
  // The block captures locals by reference, so it has to run before the test returns; runReady
  // below sees to that.
  message->setCompletionBlock([&](int64_t code, const std::optional<std::string>& deviceID) {
    // The result is accumulated, so one call off the main queue stays visible even if a later one
    // is on it.
    onMain = onMain && platform::Queue::main().isCurrent();
    completions.emplace_back(code, deviceID);
  });
  // Sending from a queue other than main means that onMain can hold only if the connection itself
  // moves the completion to the main queue.
  auto otherQueue = platform::Queue::serial("test.inert.sender");
  otherQueue.async([&] {
    connection->sendMessage(message);
    connection->flushAllMessagesForReason(14);  // holds nothing: no second completion
  });
  engine_.runReady();
  ASSERT_EQ(completions.size(), 1u);
  // Code 1 comes from the send; a completion caused by the flush would be expected to carry its
  // reason, 14.
  EXPECT_EQ(completions[0].first, 1);
  EXPECT_EQ(completions[0].second, "device-7");
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(connection->queueStatistics().empty());
  EXPECT_TRUE(connection->cumulativeIncomingStatistics().empty());
}

}  // namespace
