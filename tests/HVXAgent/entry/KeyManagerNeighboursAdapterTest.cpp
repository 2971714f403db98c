/*
 * Checks that the adapter reaches its neighbours through the process-wide hvx::Instances registry
 * at call time. The fixture builds the adapter before a test installs anything, so the answers can
 * only follow later installs if each call does its own lookup. Tests install a fake or a
 * plist-backed device store, call the adapter and compare, and TearDown empties the registry for
 * the next test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/entry/KeyManagerNeighboursAdapter.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/instances/Instances.h"
#include "platform/plist/XmlPlistWriter.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/tunneldelivery/fakes/RecordingOTRController.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::entry::KeyManagerNeighboursAdapter;

using CountingOTRController = hvx::tunneldelivery::testing::RecordingOTRController;

// The key manager's neighbours in the daemon: whatever the pairing manager, the OTR controller
// and the device facts answer at the moment of the call.
class KeyManagerNeighboursAdapterTest : public ::testing::Test {
 protected:
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Goes through a real plist file so that the facts are parsed as in the daemon. A failed ASSERT
  // here leaves only this helper, and the calling test goes on. A second call reuses the path but
  // installs a new store.
  void installDeviceFacts(const hvx::ValueDictionary& facts) {
    hvx::PlistEncodeResult xml = hvx::XmlPlistWriter::encode(hvx::Value(facts));
    ASSERT_TRUE(xml);
    const std::filesystem::path file = dir_.path() / "device.plist";
    hvx::test::writeFile(file, *xml.bytes);
    hvx::Instances::installForTesting<PXDeviceSupport>(
        std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(file)));
  }

  hvx::test::TemporaryDirectory dir_;
  KeyManagerNeighboursAdapter adapter_;
};

TEST_F(KeyManagerNeighboursAdapterTest, WithoutAPairingManagerNoDeviceIsPaired) {
  EXPECT_EQ(adapter_.pairedDevicePublicKey(), std::nullopt);
  EXPECT_EQ(adapter_.pairedDevicePublicClassAKey(), std::nullopt);
  EXPECT_EQ(adapter_.pairedDevicePublicClassCKey(), std::nullopt);
}

TEST_F(KeyManagerNeighboursAdapterTest, PairedDeviceKeysAreThePairingManagers) {
  auto pairing = std::make_shared<hvx::test::FakePairingManager>();
  hvx::Instances::installForTesting<HVXPairingManager>(pairing);
  // Three different bytes, so a getter that returned another getter's key would fail. Keys alone
  // are not enough: the adapter answers nullopt until a device is active.
  pairing->setKeys(hvx::Data{0xd}, hvx::Data{0xa}, hvx::Data{0xc});
  EXPECT_EQ(adapter_.pairedDevicePublicKey(), std::nullopt) << "no active device";
  pairing->setPairedDevices({"DEVICE-1"}, std::string("DEVICE-1"));
  EXPECT_EQ(adapter_.pairedDevicePublicKey(), hvx::Data{0xd});
  EXPECT_EQ(adapter_.pairedDevicePublicClassAKey(), hvx::Data{0xa});
  EXPECT_EQ(adapter_.pairedDevicePublicClassCKey(), hvx::Data{0xc});
}

TEST_F(KeyManagerNeighboursAdapterTest, ResumingReachesTheOTRController) {
  auto otr = std::make_shared<CountingOTRController>();
  hvx::Instances::installForTesting<HVXOTRController>(otr);
  adapter_.resumeSessionNegotiation();
  EXPECT_EQ(otr->resumes, 1);
}

TEST_F(KeyManagerNeighboursAdapterTest, BuildFactsComeFromTheDevice) {
  installDeviceFacts({{"isInternalInstall", true}, {"productBuildVersion", "9Z77"}});
  EXPECT_TRUE(adapter_.isInternalInstall());
  EXPECT_EQ(adapter_.productBuildVersion(), "9Z77");
  // Empty facts replace the earlier ones, so both answers must fall back to their defaults.
  installDeviceFacts({});
  EXPECT_FALSE(adapter_.isInternalInstall());
  EXPECT_EQ(adapter_.productBuildVersion(), "1A100") << "the built-in build";
}

}  // namespace
