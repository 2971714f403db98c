/*
 * Checks that the fakes for the delivery and OTR controllers can be reached through the real
 * classes' sharedInstance(). Each fake is installed first; then the test drives the api side and
 * looks at the effect on the fake, or announces through the fake and looks at the delegate.
 * TearDown resets the installed instances so that they do not reach the next test.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/instances/Instances.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace {

class RecordingConnectivity : public HVXUTunDeliveryControllerConnectivityDelegate {
 public:
  void deliveryControllerUniqueIDIsConnected(HVXUTunDeliveryController&, const std::string& id, bool connected) override {
    last = id + (connected ? ":up" : ":down");
  }
  std::string last;
};

class DeliveryApiFakes : public ::testing::Test {
 protected:
  void TearDown() override { hvx::Instances::resetForTesting(); }
};

// The fakes stand behind the api classes' sharedInstance and hold connectivity delegates weakly.
TEST_F(DeliveryApiFakes, SharedInstancesAndWeakConnectivityDelegates) {
  auto fake = std::make_shared<hvx::test::FakeUTunDeliveryController>();
  hvx::Instances::installForTesting<HVXUTunDeliveryController>(fake);
  auto otr = std::make_shared<hvx::test::FakeOTRController>();
  hvx::Instances::installForTesting<HVXOTRController>(otr);

  auto delegate = std::make_shared<RecordingConnectivity>();
  HVXUTunDeliveryController::sharedInstance()->addConnectivityDelegate(delegate);
  fake->announceConnected("dev-1", true);
  EXPECT_EQ(delegate->last, "dev-1:up");
  HVXUTunDeliveryController::sharedInstance()->removeConnectivityDelegate(delegate);
  // The delegate is alive but removed, so last must keep its old text; a delivered call would have
  // changed it to "dev-1:down".
  fake->announceConnected("dev-1", false);
  EXPECT_EQ(delegate->last, "dev-1:up");

  HVXOTRController::sharedInstance()->resumeSessionNegotiation();
  EXPECT_EQ(otr->resumptions(), 1);
  EXPECT_FALSE(HVXUTunDeliveryController::sharedInstance()->defaultPeerIsCloudConnected());
}

}  // namespace
