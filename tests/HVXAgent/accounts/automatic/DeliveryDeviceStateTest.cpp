// The paired device's state bits as other processes read them, with the real delivery
// controller announcing its default peer to the real account registry, which republishes each
// announcement through the real device-state notifier.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDevicePropertiesStateNotifier.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/controller/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/notify/SystemNotify.h"
#include "tests/HVXAgent/accounts/automatic/AutomaticAccountsFixture.h"

namespace automatic_test {
namespace {

// A message connection whose connected state the test sets, for every connection of every peer.
class DeviceStateTestConnection final : public ::HVXUTunConnection {
 public:
  explicit DeviceStateTestConnection(std::shared_ptr<std::atomic<bool>> connected) : connected_(std::move(connected)) {}
  void setSupportsLegacyOTRSessionToken(bool) override {}
  void setMaxQueueSize(uint64_t) override {}
  void setSupportedMessageTypes(std::vector<int64_t>) override {}
  std::vector<int64_t> supportedMessageTypes() const override { return {}; }
  void setDelegate(std::weak_ptr<HVXUTunConnectionDelegate>) override {}
  void setEnabled(bool) override {}
  void setCbuuid(const std::optional<std::string>&) override {}
  void setIsAlwaysConnected(bool) override {}
  bool isCloudEnabled() const override { return false; }
  bool isConnected() const override { return connected_->load(); }
  bool isEmpty() const override { return true; }
  bool hasSpaceForMessagesWithDataProtectionClass(uint32_t) const override { return true; }
  void sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>&) override {}
  void sendAckForMessageWithSequenceNumber(uint32_t) override {}
  void cancelMessageID(const std::string&) override {}
  void flushAllMessagesForReason(int64_t) override {}
  void dropDisallowedMessages() override {}
  void trafficClassesChanged() override {}
  void clearStats() override {}
  void setEnableOTR(bool) override {}
  void setIsPeerAwake(bool) override {}
  void forceOTRNegotiationPriorityCompletionBlock(const std::string&, int64_t,
                                                  OTRNegotiationCompletion completion) override {
    if (completion) completion(std::nullopt, 0, std::nullopt);
  }
  void admissionPolicyChangedForTopicAllowed(const std::string&, bool) override {}
  hvx::ValueDictionary queueStatistics() const override { return {}; }
  hvx::ValueDictionary sendingMessageStatistics() const override { return {}; }
  hvx::ValueDictionary cumulativeOutgoingStatistics() const override { return {}; }
  hvx::ValueDictionary cumulativeIncomingStatistics() const override { return {}; }

 private:
  std::shared_ptr<std::atomic<bool>> connected_;
};

class DeviceStateTestConnections final : public ::HVXUTunConnectionFactory {
 public:
  std::shared_ptr<::HVXUTunConnection> initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
      const std::string&, int64_t, const std::optional<std::string>&, const std::string&,
      const std::shared_ptr<HVXUTunPeerServiceMap>&, const std::shared_ptr<HVXUTunPeerServiceMap>&, bool) override {
    return std::make_shared<DeviceStateTestConnection>(connected);
  }
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
};

class DeliveryDeviceStateTest : public AutomaticAccountsFixture {
 protected:
  void SetUp() override {
    AutomaticAccountsFixture::SetUp();
    setPaired(true);
    hvx::Instances::installForTesting<::HVXUTunConnectionFactory>(connections_);
    notify_ = platform::SystemNotify::create(root_.path() / "run" / "notify");
    ASSERT_TRUE(notify_);
    hvx::Instances::installForTesting<::HVXDevicePropertiesStateNotifier>(
        std::make_shared<hvx::core::HVXDevicePropertiesStateNotifier>(notify_));
    controller_ = hvx::tunneldelivery::HVXUTunDeliveryController::create();
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(controller_);
    start();
    controller_->localAccountSetupCompleted();
    engine_.runReady();
    token_ = notify_->registerCheck(std::string(HVXDeviceStateTokenPrefix) + "-companion");
  }
  void TearDown() override {
    stopRegistry();
    controller_.reset();
    AutomaticAccountsFixture::TearDown();
  }

  // The paired device's state word as another process reads it.
  uint64_t state() {
    engine_.runReady();
    return notify_->getState(token_).value_or(0);
  }

  std::shared_ptr<DeviceStateTestConnections> connections_ = std::make_shared<DeviceStateTestConnections>();
  std::shared_ptr<platform::SystemNotify> notify_;
  std::shared_ptr<hvx::tunneldelivery::HVXUTunDeliveryController> controller_;
  platform::SystemNotify::Token token_ = platform::SystemNotify::kInvalidToken;
};

}  // namespace

TEST_F(DeliveryDeviceStateTest, PairedDeviceStateFollowsTheDefaultPeersAnnouncements) {
  constexpr uint64_t kNear = kHVXDeviceStatePropertiesIsNearby;
  constexpr uint64_t kConn = kHVXDeviceStatePropertiesIsConnected;
  constexpr uint64_t kCloud = kHVXDeviceStatePropertiesIsCloudConnected;
  struct Step {
    const char* what;
    std::function<void()> act;
    uint64_t state;
  };
  const std::vector<Step> steps = {
      {"nearby", [&] { controller_->defaultPeerNearbyChanged(true); }, kNear},
      {"the link is up but the connections are not", [&] { controller_->defaultPeerConnectivityChanged(true); },
       kNear},
      {"the link goes down and comes back with the connections up",
       [&] {
         controller_->defaultPeerConnectivityChanged(false);
         connections_->connected->store(true);
         controller_->defaultPeerConnectivityChanged(true);
       },
       kNear | kConn},
      {"cloud connected", [&] { controller_->defaultPeerCloudConnectivityChanged(true); }, kNear | kConn | kCloud},
      {"no longer nearby", [&] { controller_->defaultPeerNearbyChanged(false); }, kConn | kCloud},
      {"the link goes down", [&] { controller_->defaultPeerConnectivityChanged(false); }, kCloud},
      {"cloud gone", [&] { controller_->defaultPeerCloudConnectivityChanged(false); }, 0},
  };
  ASSERT_NE(token_, platform::SystemNotify::kInvalidToken);
  EXPECT_EQ(state(), 0u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(state(), step.state);
  }
}

}  // namespace automatic_test
