/*
 * Drives the shared device objects over a temporary root and checks what they read, what they post
 * and what the reload command answers. A test writes device.plist or a preference file, asks for a
 * reload or a cache reset, and compares the accessors with the new content. The fixture collects
 * posted names in posted_, so the tests can check both which notifications went out and in what
 * order. TearDown resets the instances, so that one test's objects do not serve the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/device/DeviceControlCommands.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/QLCarrierSettings.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/instances/Instances.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::ControlReply;
using platform::ControlRequest;

// The process's instances over a temporary root, with the default notification centre watched.
class DeviceSharedInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    // The callback captures this, so the observer has to be removed in TearDown before posted_ is
    // destroyed. The prefix check keeps unrelated notifications out of the exact comparisons
    // below.
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        "", {}, std::nullopt, [this](const platform::Notification& note) {
          if (note.name.starts_with("Pellux") || note.name.starts_with("QLMobile")) posted_.push_back(note.name);
        });
    platform::addDeviceControlCommands(registry_);
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(token_);
    hvx::Instances::resetForTesting();
  }

  std::filesystem::path deviceFile() const { return root_.path() / "conf" / "device.plist"; }

  // The reply is read as soon as dispatch returns, so the command has to answer before then; one
  // that answered later would show up here as the "no reply" failure.
  ControlReply run(std::vector<std::string> arguments = {}) {
    std::optional<ControlReply> reply;
    registry_.dispatch(ControlRequest("reload-device-facts", std::move(arguments)),
                       platform::ControlResponder([&](ControlReply r) { reply = std::move(r); }));
    return reply.value_or(ControlReply::failure("no reply"));
  }

  // Declared first, so it is built before the other members and destroyed after them.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  platform::ControlCommandRegistry registry_;
  platform::NotificationObserverToken token_;
  std::vector<std::string> posted_;
};

TEST_F(DeviceSharedInstanceTest, BothObjectsShareOneSetOfFacts) {
  ASSERT_TRUE(hvx::test::writeConfDictionary(deviceFile(), {{"SIMInserted", true}, {"requiresSIMInserted", true}}));
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance();
  ASSERT_TRUE(device && network);
  EXPECT_EQ(device, PXDeviceSupport::sharedInstance());
  EXPECT_TRUE(device->SIMInserted());
  EXPECT_TRUE(network->requiresSIMInserted());

  // SIMInserted is left out, which counts as no SIM, hence the removal notification. Only device
  // is told to update, yet network gives the new value too, because both read the same facts.
  ASSERT_TRUE(hvx::test::writeConfDictionary(deviceFile(), {{"requiresSIMInserted", false}}));
  device->_updateCapabilities();
  EXPECT_FALSE(network->requiresSIMInserted());
  EXPECT_EQ(posted_, (std::vector<std::string>{"PelluxDeviceSIMRemovedNotification",
                                               "PelluxDeviceRegistrationStateChangedNotification"}));
}

TEST_F(DeviceSharedInstanceTest, ReloadCommandPostsThroughTheCentre) {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  ASSERT_TRUE(device);

  // The test has written no file yet, so the reload finds the facts it already had: a success that
  // posts nothing.
  ControlReply unchanged = run();
  ASSERT_TRUE(unchanged.ok) << unchanged.error;
  EXPECT_EQ(unchanged.result, hvx::Value("nothing changed"));

  ASSERT_TRUE(hvx::test::writeConfDictionary(deviceFile(), {{"callingBlocked", true}}));
  ControlReply changed = run();
  ASSERT_TRUE(changed.ok) << changed.error;
  EXPECT_EQ(changed.result, hvx::Value("posted PelluxDeviceRestictionsChangedNotification"));
  EXPECT_EQ(posted_, std::vector<std::string>{"PelluxDeviceRestictionsChangedNotification"});
  EXPECT_TRUE(device->callingBlocked());

  // The unclosed plist cannot be read. The reload fails and the facts from the last good file stay
  // in force, so callingBlocked is still true.
  ASSERT_TRUE(hvx::test::writeConfText(deviceFile(), "<plist>"));
  ControlReply refused = run();
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("refused"), std::string::npos) << refused.error;
  EXPECT_TRUE(device->callingBlocked());

  EXPECT_FALSE(run({"now"}).ok);
}

// The carrier's permission is read from its preference domain; a reset makes a cached read see
// the file as it is after a carrier change.
TEST_F(DeviceSharedInstanceTest, CarrierSettingsResetDropsTheCachedDomain) {
  const std::filesystem::path carrier = root_.path() / "prefs" / "com.vexlo.carrier.plist";
  ASSERT_TRUE(hvx::test::writeConfDictionary(carrier, {{"AllowQalmo", true}}));
  // This read fills the cache. Without it the last read would go to the file anyway, and the test
  // would pass even if the reset did nothing.
  ASSERT_TRUE(QLGetCachedDomainBoolForKey(kQLCarrierSettingsDomain, "AllowQalmo"));

  ASSERT_TRUE(hvx::test::writeConfDictionary(carrier, {{"AllowQalmo", false}}));
  QLResetCachedCarrierSettings();
  EXPECT_FALSE(QLGetCachedDomainBoolForKey(kQLCarrierSettingsDomain, "AllowQalmo"));
}

}  // namespace
