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
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunConnection.h"

namespace automatic_test {
namespace {

// A message connection whose connected state the test sets, for every connection of every peer.
class DeviceStateTestConnection final : public hvx::tunneldelivery::testing::QuietUTunConnection {
 public:
  // The flag is shared with the factory, so a connection reads the value the test stored last,
  // whether it was made before or after that store.
  explicit DeviceStateTestConnection(std::shared_ptr<std::atomic<bool>> connected) : connected_(std::move(connected)) {}
  // The flag is read at each call and no copy is kept. Storing a new value therefore changes
  // existing connections at once but announces nothing by itself.
  bool isConnected() const override { return connected_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> connected_;
};
using DeviceStateTestConnections =
    hvx::tunneldelivery::testing::SharedStateUTunConnectionFactory<DeviceStateTestConnection, std::atomic<bool>>;

class DeliveryDeviceStateTest : public AutomaticAccountsFixture {
 protected:
  // The order matters: the base fixture comes first because root_ and engine_ are used here, and
  // the connection factory and the notifier are installed before the controller is created and the
  // registry starts, so neither can pick up another instance.
  void SetUp() override {
    AutomaticAccountsFixture::SetUp();
    setPaired(true);
    hvx::Instances::installForTesting<::HVXUTunConnectionFactory>(connections_);
    notify_ = platform::SystemNotify::create(root_.path() / "run" / "notify");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // notify_.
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
  // The registry stops before this reference to the controller is dropped, and the base fixture is
  // torn down last because both were built on top of it.
  void TearDown() override {
    stopRegistry();
    controller_.reset();
    AutomaticAccountsFixture::TearDown();
  }

  // The paired device's state word as another process reads it.
  uint64_t state() {
    // Queued work runs first, so an announcement still waiting on the engine is counted. A failed
    // read gives 0, the same as a word with no bits set, which is why the test checks the token
    // separately.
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
    // The whole expected word, so a bit that wrongly stays set fails the step just as a missing
    // one does.
    uint64_t state;
  };
  // The steps build on each other and can't be reordered: each starts from the bits the one before
  // left. Nearby and cloud each change only their own bit, while the connected bit needs both the
  // link and the connections: with the link up and the flag still false, the word stays at kNear.
  const std::vector<Step> steps = {
      {"nearby", [&] { controller_->defaultPeerNearbyChanged(true); }, kNear},
      {"the link is up but the connections are not", [&] { controller_->defaultPeerConnectivityChanged(true); },
       kNear},
      {"the link goes down and comes back with the connections up",
       [&] {
         // The flag changes while the link is down, so the connectivity change that follows is the
         // one that finds the connections up and adds kConn.
         controller_->defaultPeerConnectivityChanged(false);
         connections_->state->store(true);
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
