#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/registration/keys/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/keys/KeyManagerItems.h"
#include "HVXAgent/registration/keys/KeyManagerNames.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/paths/RootDirectory.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Random.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/support/TemporaryDirectory.h"

namespace key_manager_test {

using Manager = hvx::registration::HVXVexloRegistrationKeyManager;
using Bytes = std::vector<uint8_t>;

// Pairing, OTR and build facts set by hand; counts the OTR resumptions.
class FakeNeighbours : public hvx::registration::keys::KeyManagerNeighbours {
 public:
  // One flag switches the three paired keys together. Each is a single, different byte, so a key
  // that ends up in the wrong place shows in a comparison.
  std::optional<Bytes> pairedDevicePublicKey() override { return pairedKeys ? std::optional<Bytes>(Bytes{0xD}) : std::nullopt; }
  std::optional<Bytes> pairedDevicePublicClassAKey() override { return pairedKeys ? std::optional<Bytes>(Bytes{0xA}) : std::nullopt; }
  std::optional<Bytes> pairedDevicePublicClassCKey() override { return pairedKeys ? std::optional<Bytes>(Bytes{0xC}) : std::nullopt; }
  void resumeSessionNegotiation() override { ++resumptions; }
  bool isInternalInstall() override { return internalInstall; }
  std::optional<std::string> productBuildVersion() override { return build; }

  bool pairedKeys = false;
  int resumptions = 0;
  bool internalInstall = false;
  std::optional<std::string> build;
};

// A private root with its own credential store, lock state, system monitor and key manager;
// restart() plays a new daemon process on the same files. Records the key manager's
// notifications and log lines.
class KeyManagerEnvironment {
 public:
  KeyManagerEnvironment() {
    platform::Random::seed(7);
    start(platform::SettableProtectionState::LockState::unlocked);
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        "", {}, std::nullopt, [this](const platform::Notification& note) {
          std::lock_guard<std::mutex> guard(mutex_);
          posted_.push_back(note.name);
        });
  }
  ~KeyManagerEnvironment() {
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    hvx::Instances::resetForTesting();
    platform::SharedCredentialStore::install(nullptr);
    platform::SharedPreferenceStore::install(nullptr);
  }

  // A new process on the same files, booted into `state` (unlocked by default).
  void restart(platform::SettableProtectionState::LockState state = platform::SettableProtectionState::LockState::unlocked) {
    // The old instances must go before start() installs the new monitor and factory. A manager
    // pointer kept from before still refers to the earlier manager, so call manager() again after
    // a restart.
    hvx::Instances::resetForTesting();
    start(state);
  }

  std::shared_ptr<Manager> manager() {
    return std::dynamic_pointer_cast<Manager>(::HVXVexloRegistrationKeyManager::sharedInstance());
  }
  QLSystemMonitor& monitor() { return *monitor_; }
  platform::CredentialStore& store() { return *store_; }
  FakeNeighbours& neighbours() { return *neighbours_; }

  // Matches the whole name, and takes the lock because the observer may append from another
  // thread.
  size_t postedCount(std::string_view name) {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t count = 0;
    for (const std::string& posted : posted_) count += posted == name ? 1 : 0;
    return count;
  }
  bool logged(std::string_view text) const { return log_->containsText(text); }
  // Counts log records that contain the text, so a record holding it twice counts once.
  size_t loggedCount(std::string_view text) const {
    size_t count = 0;
    for (const hvx::LogRecord& record : log_->records()) count += record.text.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // The stored bytes of a key-manager item; none when it cannot be read.
  std::optional<Bytes> item(const char* literal) {
    Bytes data;
    if (hvx::registration::keys::readKeyItem(literal, &data) != 0) return std::nullopt;
    return data;
  }

 private:
  void start(platform::SettableProtectionState::LockState state) {
    lockState_ = std::make_shared<platform::SettableProtectionState>(state);
    store_ = platform::CredentialStore::open(platform::RootDirectory::state(), lockState_);
    // A fatal assertion needs a function that returns void, which the constructor could not offer.
    // It leaves start() only, not the caller.
    ASSERT_NE(store_, nullptr);
    platform::SharedCredentialStore::install(store_);
    QLSystemMonitorState initial;
    // beforeFirstUnlock gives unlockedSinceBoot false and locked true, unlocked gives true and
    // false, and any other state gives true and true.
    initial.unlockedSinceBoot = state != platform::SettableProtectionState::LockState::beforeFirstUnlock;
    initial.locked = state != platform::SettableProtectionState::LockState::unlocked;
    // The monitor gets the same lock state object as the store, so the two cannot disagree about
    // whether the device is locked.
    monitor_ = QLSystemMonitor::create(initial, lockState_);
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor_);
    // The factory holds its own reference to the neighbours instead of this object. Each manager
    // it builds gets the same fake, so flags and counts survive a restart.
    auto neighbours = neighbours_;
    hvx::Instances::installFactoryForTesting<::HVXVexloRegistrationKeyManager>(
        [neighbours] { return Manager::create(neighbours); });
  }

  // Declared first so that it is destroyed last, after the log and the store that use the
  // environment.
  hvx::test::TemporaryRoot root_{"hvx-keys"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
  std::shared_ptr<platform::SettableProtectionState> lockState_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<FakeNeighbours> neighbours_ = std::make_shared<FakeNeighbours>();
  platform::NotificationObserverToken observer_;
  std::mutex mutex_;
  std::vector<std::string> posted_;
};

}  // namespace key_manager_test
