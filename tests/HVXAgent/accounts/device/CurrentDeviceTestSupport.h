#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/accounts/HVXCurrentDevice.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/paths/RootDirectory.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/support/TemporaryDirectory.h"

namespace current_device_test {

using Device = hvx::accounts::HVXCurrentDevice;
using LockState = platform::SettableProtectionState::LockState;

// A private root with its own credential store, lock state and system monitor; restart() plays
// a new daemon process on the same files. Records the log.
class CurrentDeviceEnvironment {
 public:
  CurrentDeviceEnvironment() { boot(LockState::unlocked); }
  ~CurrentDeviceEnvironment() {
    // The device goes first, while the instances it may use are still there. The shared slots are
    // then emptied so that no later test reaches a store on this root.
    device_.reset();
    hvx::Instances::resetForTesting();
    platform::SharedCredentialStore::install(nullptr);
    platform::SharedPreferenceStore::install(nullptr);
  }

  // A new process on the same files, booted into `state`, with no device object yet.
  void restart(LockState state = LockState::unlocked) {
    // A reference obtained from device() before this call dangles afterwards.
    device_.reset();
    hvx::Instances::resetForTesting();
    boot(state);
  }

  // The device object of this process, created on first call.
  Device& device(Device::ClassKeySource keys = nullptr) {
    // `keys` counts only on the call that creates the object; later calls ignore it until a
    // restart.
    if (!device_) device_ = Device::create(monitor_, std::move(keys));
    return *device_;
  }
  bool hasDevice() const { return device_ != nullptr; }

  QLSystemMonitor& monitor() { return *monitor_; }
  platform::CredentialStore& store() { return *store_; }

  // The stored identifier, read past the device object; none when absent or unreadable.
  std::optional<std::string> storedIdentifier() {
    std::vector<uint8_t> bytes;
    if (store_->get(Device::kDeviceIdentifierKeychainService, Device::_deviceIdentifierKeychainID(),
                    std::string(kQLKeychainAuthTokenAccessGroup), &bytes) != platform::KeychainStatus::success) {
      return std::nullopt;
    }
    return std::string(bytes.begin(), bytes.end());
  }

  bool logged(std::string_view text) const { return log_->containsText(text); }
  size_t loggedCount(std::string_view text) const {
    size_t count = 0;
    // Counts records, not occurrences: a record holding the text twice adds 1.
    for (const hvx::LogRecord& record : log_->records()) count += record.text.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  std::optional<hvx::LogRecord> firstRecordContaining(std::string_view text) const {
    for (const hvx::LogRecord& record : log_->records()) {
      if (record.text.find(text) != std::string::npos) return record;
    }
    return std::nullopt;
  }
  void clearLog() { log_->clear(); }

 private:
  void boot(LockState state) {
    lockState_ = std::make_shared<platform::SettableProtectionState>(state);
    store_ = platform::CredentialStore::open(platform::RootDirectory::state(), lockState_);
    // ASSERT_NE returns from the enclosing function, which must be void, so this check cannot sit
    // directly in the constructor. A failure leaves before the monitor is rebuilt.
    ASSERT_NE(store_, nullptr);
    platform::SharedCredentialStore::install(store_);
    QLSystemMonitorState initial;
    // The two flags spell out three states: beforeFirstUnlock gives false and true, locked gives
    // true and true, unlocked gives true and false.
    initial.unlockedSinceBoot = state != LockState::beforeFirstUnlock;
    initial.locked = state != LockState::unlocked;
    monitor_ = QLSystemMonitor::create(initial, lockState_);
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor_);
  }

  // Declared first, so the directory exists before boot() opens the store in it and is destroyed
  // after the members that use it.
  hvx::test::TemporaryRoot root_{"hvx-device"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
  std::shared_ptr<platform::SettableProtectionState> lockState_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<Device> device_;
};

}  // namespace current_device_test
