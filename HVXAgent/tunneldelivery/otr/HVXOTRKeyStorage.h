#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStoreItem.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/runtime/QLTimer.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/system/QLSystemMonitorListener.h"

namespace hvx::tunneldelivery {

// The stored OTR session keys. In memory they are grouped by data-protection class; on disk each
// class is one credential-store item (service HVXKeychainServiceName, account
// "hvx-otr-key-storage-<class name>", written with the class's protection), read only when the
// lock state allows it. Changes are saved 3 s after the last one, at every lock and unlock, and
// by the pre-exit flush; a class whose last key went has its item removed by the next save.
//
// The lock order is the caller's lock before this storage's lock; the storage calls nothing
// that takes another subsystem's lock while it holds its own, apart from the class-available
// notification's observers.
class HVXOTRKeyStorage final : public ::HVXOTRKeyStorage,
                               public QLSystemMonitorListener,
                               public std::enable_shared_from_this<HVXOTRKeyStorage> {
 public:
  static constexpr double kSaveDelay = 3.0;
  static constexpr const char* kSaveTimerName = "com.vexlo.halvix.otr-save-store";
  static constexpr const char* kItemAccountPrefix = "hvx-otr-key-storage";
  static constexpr const char* kExitFlushName = "OTR key storage";

  // What the storage works with: the lock state (a monitor it listens to), the credential store
  // its items live in (asked at every read and write; null fails them), and the data-protection
  // class of a service's push topic (0 for a topic no service has).
  struct Environment {
    std::shared_ptr<QLSystemMonitor> monitor;
    std::function<std::shared_ptr<platform::CredentialStore>()> credentialStore;
    std::function<uint32_t(const std::string& topic)> dataProtectionClassOfTopic;
  };
  // The daemon's: the shared monitor, the process's credential store, the service registry.
  static Environment processEnvironment();

  // A storage listening to the environment's monitor; nothing is loaded yet. Any thread.
  static std::shared_ptr<HVXOTRKeyStorage> create(Environment environment);
  ~HVXOTRKeyStorage() override;

  // The item account of a class: "hvx-otr-key-storage-" + its class name.
  static std::string itemAccountForDataProtectionClass(uint32_t dataProtectionClass);

  std::optional<std::vector<uint8_t>> sessionKeyForToken(const std::string& token) override;
  void storeSessionKeyToken(const std::vector<uint8_t>& key, const std::string& token) override;
  void removeSessionKeyForToken(const std::string& token) override;
  void removeSessionKeyForAllTokenFromMainQueue() override;
  bool isSessionStoreAvailableForDataProtectionClass(uint32_t dataProtectionClass) override;
  void loadStoreForDataProtectionClass(uint32_t dataProtectionClass) override;
  void lock() override { lock_.lock(); }
  void unlock() override { lock_.unlock(); }
  bool isUnderLock() override;

  void systemDidLeaveFirstDataProtectionLock() override;
  void systemDidLeaveDataProtectionLock() override;
  void systemDidEnterDataProtectionLock() override;

  // Writes a pending deferred save now (the pre-exit flush); nothing when none is pending. Any
  // thread.
  void flushPendingSave();
  bool hasPendingSave();

  explicit HVXOTRKeyStorage(Environment environment);

 private:
  // The class a token's key is filed under; none (warned) for a token without a service or a
  // shared token whose class component names no class. `operation` ends the warning about a
  // missing service ("retrieve", "store", "remove").
  std::optional<uint32_t> fileClassOfToken(const std::string& token, const char* operation);
  bool isUnderFirstDataProtectionLock();
  void loadIfNeeded();
  void setAvailable(uint32_t dataProtectionClass, bool available);
  bool isAvailable(uint32_t dataProtectionClass) const;
  void postClassAvailable(uint32_t dataProtectionClass);
  void setSaveTimer();
  void cancelSaveTimer();
  void handleSaveTimer();
  void saveNow();
  void save();
  void saveStoreForDataProtectionClass(uint32_t dataProtectionClass);

  const Environment environment_;
  std::recursive_mutex lock_;  // guards everything below but the timer
  // class name -> token -> key; missing until a load finds an item or a key is stored.
  std::optional<std::map<std::string, HVXOTRClassSessionKeys>> sessionKeyStorage_;
  std::array<bool, 3> available_{};  // by class value
  std::set<uint32_t> classesThatLostTheirLastKey_;
  bool savePending_ = false;
  std::shared_ptr<QLTimer> saveTimer_;  // main queue only
};

}  // namespace hvx::tunneldelivery
