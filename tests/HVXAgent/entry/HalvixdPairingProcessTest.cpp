#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDevice.h"
#include "HVXAgent/pairing/HVXPairedDeviceKeychainPersister.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/notify/NotifyFileName.h"
#include "platform/notify/NotifyStateDirectory.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/HVXAgent/pairing/PairingTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::HalvixdDaemon;

constexpr const char* kProcessPairedCBUUID = "BT-PROCESS-1";
constexpr const char* kProcessPairedUniqueID = "UNIQUE-PROCESS-1";

// Writes the paired-device item of `root`'s credential store as the next daemon will read it:
// the given records, or no item for none.
void writePairedDeviceItem(const std::filesystem::path& root, const std::vector<hvx::pairing::PairedDeviceRef>& devices) {
  auto store = platform::CredentialStore::open(root / "state", std::make_shared<platform::SettableProtectionState>());
  ASSERT_NE(store, nullptr);
  platform::SharedCredentialStore::install(store);
  hvx::pairing::HVXPairedDeviceKeychainPersister persister;
  EXPECT_TRUE(persister.savePairedDevices(devices));
  platform::SharedCredentialStore::install(nullptr);
}

// The pairing state as the daemon published it under the user's scoped name.
uint64_t processPairingState(const std::filesystem::path& root) {
  const std::string name = "user." + std::to_string(::getuid()) + ".com.vexlo.hvx.pairing-state-changed";
  return platform::NotifyStateDirectory(root / "run" / "notify").read(*platform::NotifyFileName::forName(name)).state;
}

TEST(HalvixdPairingProcess, LoadsTheStoredPairedDeviceAndPublishesThePairingStateUntilItIsRemoved) {
  hvx::test::TemporaryDirectory root("hvx-pairing-process");
  ASSERT_FALSE(root.path().empty());
  writePairedDeviceItem(root.path(), {pairing_test::keyedDevice(kProcessPairedCBUUID, kProcessPairedUniqueID, true)});
  {
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    const std::string loaded = daemon.waitForLineWith("Loaded paired devices");
    EXPECT_NE(loaded.find(kProcessPairedCBUUID), std::string::npos) << daemon.process().output();
    EXPECT_EQ(processPairingState(root.path()), 1u);
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  writePairedDeviceItem(root.path(), {});
  {
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Loaded paired devices").empty());
    EXPECT_EQ(processPairingState(root.path()), 0u);
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
}

}  // namespace
