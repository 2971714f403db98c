// One device's OTR key storage for the tests and fuzz targets that play two devices: its own
// credential store in the directory given, its own lock state (unlocked) and a system monitor
// over it, and every topic of one data-protection class.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::tunneldelivery::testing {

struct OTRDeviceKeyStorage {
  explicit OTRDeviceKeyStorage(const std::filesystem::path& directory, uint32_t topicClass = 2) {
    protection = std::make_shared<platform::SettableProtectionState>();
    store = platform::CredentialStore::open(directory, protection);
    HVXOTRKeyStorage::Environment keys;
    keys.monitor = QLSystemMonitor::create({}, protection);
    keys.credentialStore = [s = store] { return s; };
    keys.dataProtectionClassOfTopic = [topicClass](const std::string&) -> uint32_t { return topicClass; };
    storage = HVXOTRKeyStorage::create(keys);
  }

  std::shared_ptr<platform::SettableProtectionState> protection;
  std::shared_ptr<platform::CredentialStore> store;
  std::shared_ptr<HVXOTRKeyStorage> storage;
};

}  // namespace hvx::tunneldelivery::testing
