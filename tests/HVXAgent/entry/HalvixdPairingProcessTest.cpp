#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
constexpr const char* kProcessGoneUniqueID = "UNIQUE-PROCESS-GONE";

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

// The service registry's stored sub-services of `root` (layout version 1): one entry for the
// paired device and one for a device no longer paired.
void writeStoredSubServices(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "prefs");
  ::chmod((root / "prefs").c_str(), 0700);
  std::ofstream out(root / "prefs" / "com.vexlo.hvx.subservices.plist");
  out << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Version</key><integer>1</integer>"
      << "<key>SubServicesMap</key><dict>"
      << "<key>" << kProcessPairedUniqueID << "</key><dict/>"
      << "<key>" << kProcessGoneUniqueID << "</key><dict/>"
      << "</dict></dict></plist>";
}

// The pairing state as the daemon published it under the user's scoped name.
uint64_t processPairingState(const std::filesystem::path& root) {
  const std::string name = "user." + std::to_string(::getuid()) + ".com.vexlo.hvx.pairing-state-changed";
  return platform::NotifyStateDirectory(root / "run" / "notify").read(*platform::NotifyFileName::forName(name)).state;
}

TEST(HalvixdPairingProcess, LoadsTheStoredPairedDeviceAndKeepsItsStateAndLocalAccountsUntilItIsRemoved) {
  hvx::test::TemporaryDirectory root("hvx-pairing-process");
  ASSERT_FALSE(root.path().empty());
  writePairedDeviceItem(root.path(), {pairing_test::keyedDevice(kProcessPairedCBUUID, kProcessPairedUniqueID, true)});
  writeStoredSubServices(root.path());
  {
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    const std::string loaded = daemon.waitForLineWith("Loaded paired devices");
    EXPECT_NE(loaded.find(kProcessPairedCBUUID), std::string::npos) << daemon.process().output();
    EXPECT_EQ(processPairingState(root.path()), 1u);
    // The paired device's state name is updated (not connected: state 0).
    const std::string stateName = std::string("com.vexlo.hvx.device-state-") + kProcessPairedUniqueID;
    EXPECT_FALSE(daemon.waitForLineWith("device with uniqueID " + stateName + " - nearby NO").empty())
        << daemon.process().output();
    // The service registry keeps the paired device's sub-services and drops the other's.
    EXPECT_FALSE(daemon.waitForLineWith(std::string("Stale entries: [\"") + kProcessGoneUniqueID + "\"]").empty())
        << daemon.process().output();
    // While paired the daemon sets up its Local accounts.
    EXPECT_FALSE(daemon.waitForLineWith("Setting up local").empty()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith(" => Creating a local account for service").empty())
        << daemon.process().output();
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  {
    // Still paired after a restart: the stored Local accounts are kept, none made anew.
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Setting up local").empty()) << daemon.process().output();
    EXPECT_EQ(daemon.countLinesWith("Cleaning up local account"), 0u) << daemon.process().output();
    EXPECT_EQ(daemon.countLinesWith(" => Creating a local account for service"), 0u) << daemon.process().output();
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  writePairedDeviceItem(root.path(), {});
  {
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Loaded paired devices").empty());
    EXPECT_EQ(processPairingState(root.path()), 0u);
    EXPECT_FALSE(daemon.waitForLineWith("Not setting up local").empty()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Cleaning up local account").empty()) << daemon.process().output();
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
}

}  // namespace
