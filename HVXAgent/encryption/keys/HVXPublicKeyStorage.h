#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/keys/PersonalKeyItem.h"
#include "platform/runtime/QLTimer.h"
#include "platform/system/QLSystemMonitorListener.h"

namespace hvx::encryption {

// The peer keys of one (sender URI, peer URI, service): push token -> key.
struct HVXPublicKeyCacheEntry {
  std::string fromURI;
  std::string forURI;
  std::string forService;
  std::map<hvx::Data, hvx::Data, DataLess> map;
};

// The public-key store (::HVXPublicKeyStorage says what each operation does).
//
// Threads: one recursive lock guards the maps; the save timer is armed, re-armed and fires on
// the main queue. The orphan purge asks the peer-ID manager, which belongs to the main queue, on
// the main queue only: a store made elsewhere hands the purge to the main queue.
//
// Personal keys are read from the credential store at the first operation that needs them once
// the device has been unlocked since it started; only "not found" reads as empty, and after any
// other read error the keys stay unloaded and no save writes over the item. Keys stored before
// the load win over loaded keys of the same token. A save that falls before the first unlock is
// made again when the device leaves that lock; a save still pending at exit is written then.
class HVXPublicKeyStorage final : public ::HVXPublicKeyStorage,
                                  public QLSystemMonitorListener,
                                  public std::enable_shared_from_this<HVXPublicKeyStorage> {
 public:
  static constexpr size_t kPurgeThreshold = 300;
  static constexpr double kSaveDelaySeconds = 5.0;
  static constexpr const char* kSaveTimerName = "com.vexlo.halvix.public-key-store";

  // The factory halvixd installs. Any thread.
  static std::shared_ptr<HVXPublicKeyStorage> create();
  ~HVXPublicKeyStorage() override;

  void storePublicKeyForTokenForURIFromURIForService(const hvx::Data& key, const hvx::Data& token, const URI& uri,
                                                     const URI& fromURI, const std::string& service) override;
  void removePublicKeyForTokenForURIFromURIForService(const hvx::Data& token, const URI& uri, const URI& fromURI,
                                                      const std::string& service) override;
  bool hasPublicKeyForTokenForURIFromURIForService(const hvx::Data& token, const URI& uri, const URI& fromURI,
                                                   const std::string& service) override;
  std::optional<hvx::Data> publicKeyForTokenForURIFromURIForService(const hvx::Data& token, const URI& uri,
                                                                    const URI& fromURI,
                                                                    const std::string& service) override;
  std::shared_ptr<CRNPublicIdentity> copyPublicIdentityForTokenForURIFromURIForServicePriority(
      const hvx::Data& token, const URI& uri, const URI& fromURI, const std::string& service,
      int64_t priority) override;

  void storePersonalPublicKeyForTokenUniqueID(const hvx::Data& key, const hvx::Data& token,
                                              const std::optional<std::string>& uniqueID) override;
  std::optional<hvx::Data> personalPublicKeyForUniqueID(const std::string& uniqueID) override;
  std::shared_ptr<CRNPublicIdentity> copyPersonalPublicIdentityForUniqueIDPriority(const std::string& uniqueID,
                                                                                  int64_t priority) override;
  void emptyPersonalPublicKeyCache() override;
  void clearCache() override;
  void logState() override;

  // QLSystemMonitorListener: a save skipped under the first lock is armed again.
  void systemDidLeaveFirstDataProtectionLock() override;

  // ---- for tests and the state dump ----
  size_t entryCount() const;
  bool isLoaded() const;
  bool hasPendingSave() const;  // main queue

 private:
  HVXPublicKeyStorage();
  void start();

  static std::string entryKey(const std::string& fromURI, const std::string& forURI, const std::string& service);
  static bool isOwnDeviceKey(const std::string& fromURI, const std::string& forURI, const std::string& service);
  HVXPublicKeyCacheEntry* _entryFromURIForURIForService(const URI& fromURI, const URI& forURI,
                                                        const std::string& service);
  const HVXPublicKeyCacheEntry* _existingEntryFromURIForURIForService(const URI& fromURI, const URI& forURI,
                                                                      const std::string& service) const;
  void _purgeEntryIfNecessaryWithFromURIForURIForServiceForToken(const URI& fromURI, const URI& forURI,
                                                                 const std::string& service, const hvx::Data& token);
  void schedulePurge();
  void _purgeOrphanedKeysToThreshold();

  void _loadIfNeeded();
  void _setSaveTimer();
  void _save();
  void runPreExitFlush();
  bool _isUnderFirstDataProtectionLock() const;
  std::optional<hvx::Data> _personalPublicKeyForToken(const hvx::Data& token);
  std::optional<hvx::Data> _personalPublicKeyForUniqueID(const std::string& uniqueID);
  void updateUniqueIDToTokenMap();
  std::string describePersonalKeys() const;
  std::string describeUniqueIDMap() const;
  void logPersonalKeyLines() const;

  // The identity of stored key bytes, parsed once (a parse checks two curve points, at every send
  // otherwise): identities never change, so one instance serves every caller of the same bytes.
  std::shared_ptr<CRNPublicIdentity> identityOfKey(const std::optional<hvx::Data>& key);
  static constexpr size_t kMaxParsedIdentities = 512;
  std::mutex parsedMutex_;
  std::map<hvx::Data, std::shared_ptr<CRNPublicIdentity>> parsedIdentities_;  // guarded by parsedMutex_

  mutable std::recursive_mutex lock_;
  std::optional<std::map<std::string, HVXPublicKeyCacheEntry>> publicKeyStorage_;
  std::optional<PersonalKeyMap> personalKeyStorage_;
  std::optional<std::map<std::string, hvx::Data>> uniqueIDToPushTokenMap_;
  bool loaded_ = false;
  bool purgeScheduled_ = false;         // guarded by lock_
  bool saveSkippedUnderFirstLock_ = false;  // main queue
  std::shared_ptr<QLTimer> saveTimer_;  // main queue
};

}  // namespace hvx::encryption
