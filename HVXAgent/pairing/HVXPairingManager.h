#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/pairing/HVXCountdown.h"
#include "HVXAgent/pairing/HVXPairedDevice.h"
#include "HVXAgent/pairing/HVXPairedDevicePersister.h"
#include "HVXAgent/pairing/HVXPairedDeviceRepository.h"
#include "HVXAgent/pairing/PairingManagerNeighbours.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "platform/notifications/NotificationObserverToken.h"
#include "platform/notify/SystemNotify.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/system/QLSystemMonitorListener.h"

namespace hvx::pairing {

// The notify name of the pairing state (user-scoped when registered) and the flag item that
// records the one regeneration of the secured (class A and C) keys.
inline constexpr const char* HVXPairingStateChangedNotification = "com.vexlo.hvx.pairing-state-changed";
inline constexpr const char* kHVXHasRegeneratedSecuredEncryptionKeysAccount = "has-regenerated-secured-encryption-keys";
inline constexpr const char* kHVXHasRegeneratedSecuredEncryptionKeysValue = "regenerated";
// The paired device's capability bit: it supports the regeneration of the secured keys.
inline constexpr uint64_t kHVXCapabilityFlagSecuredKeyRegeneration = 0x20;

enum HVXSecuredKeyMigrationResult : int64_t { kMigrationNothingToDo = 0, kMigrationProhibited = 1, kMigrationFailed = 2, kMigrationMigrated = 3 };
enum HVXSecuredKeyRegenerationFlagState : uint64_t { kFlagUnreadable = 0, kFlagRegenerated = 1, kFlagNotRegenerated = 2 };
enum HVXSecuredKeyRegenerationStatus : int64_t {
  kRegenerationUnknown = 0,
  kRegenerationUnnecessary = 1,
  kRegenerationProhibited = 2,
  kRegenerationPossible = 3
};

// The daemon's one owner of the paired companion devices: the repository, the pairing flow, the
// pairing-state notify name, and this device's own info and secured keys. Everything runs on
// the main queue.
class HVXPairingManager final : public ::HVXPairingManager,
                                public QLSystemMonitorListener,
                                public std::enable_shared_from_this<HVXPairingManager> {
 public:
  struct Options {
    std::shared_ptr<PairingManagerNeighbours> neighbours;
    std::shared_ptr<HVXPairedDevicePersister> persister;  // none: the credential-store item
    std::shared_ptr<platform::SystemNotify> notify;       // none: SystemNotify::shared()
    std::shared_ptr<QLSystemMonitor> systemMonitor;       // none: QLSystemMonitor::sharedInstance()
    // The key manager's notification that new class keys were saved (its name is the key
    // manager's); empty: observed under no name.
    std::string savedGeneratedClassKeysNotification;
  };
  // Runs the creation steps (load, notify token, pairing state, published states).
  static std::shared_ptr<HVXPairingManager> create(Options options);
  ~HVXPairingManager() override;

  // ---- queries ----
  bool isPaired() const override;
  std::optional<hvx::ValueDictionary> pairedDevice() const override;
  std::optional<std::string> pairedDeviceUUIDString() const override;
  std::optional<std::string> pairedDeviceUniqueID() const override;
  std::optional<std::string> pairedDeviceBuildVersion() const override;
  std::optional<std::string> pairedDeviceProductVersion() const override;
  std::optional<std::string> pairedDeviceProductName() const override;
  uint64_t pairedDevicePairingProtocolVersion() const override;
  uint64_t pairedDeviceMinCompatibilityVersion() const override;
  uint64_t pairedDeviceMaxCompatibilityVersion() const override;
  uint64_t pairedDeviceServiceMinCompatibilityVersion() const override;
  std::optional<hvx::Data> pairedDevicePublicKey() const override;
  std::optional<hvx::Data> pairedDevicePublicClassAKey() const override;
  std::optional<hvx::Data> pairedDevicePublicClassCKey() const override;
  std::optional<hvx::Data> pairedDevicePushToken() const override;
  std::optional<hvx::ValueDictionary> pairedDevicePrivateData() const override;
  std::set<std::string> allPairedUniqueIDs() const override;
  std::optional<hvx::ValueDictionary> pairedDeviceForUniqueID(const std::string& uniqueID) const override;
  bool isCurrentDevicePairedOrPairing() const override;
  std::set<std::string> cbuuidsOfPairingDevices() const override;
  std::set<std::string> cbuuidsOfPairedDevices() const override;
  bool isMissingAnyPublicKeyForPairedDeviceWithCBUUID(const std::string& cbuuid) const override;
  std::string description() const;

  // ---- changes ----
  void addDelegate(std::weak_ptr<HVXPairingManagerDelegate> delegate) override;
  void removeDelegate(const HVXPairingManagerDelegate* delegate) override;
  bool addLocalPairedDevice(const std::string& cbuuid) override;
  bool removeLocalPairedDevice(const std::string& cbuuid) override;
  int64_t activatePairedDeviceWithCBUUID(const std::string& cbuuid) override;
  void deactivatePairedDevices() override;
  void ensureCommunicationWithActivePairedDeviceIsPossible() override;
  bool setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& payload) override;
  bool
  updatePairedDeviceBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionCapabilityFlagsDeviceUniqueID(
      const std::string& buildVersion, const std::string& productVersion, const std::string& productName,
      uint32_t pairingProtocolVersion, uint32_t minCompatibilityVersion, uint32_t maxCompatibilityVersion,
      uint16_t serviceMinCompatibilityVersion, uint64_t capabilityFlags, const std::string& deviceUniqueID) override;

  // ---- this device's info and the secured keys ----
  hvx::ValueDictionary localDevice() override;
  void gatherLocalDeviceInfoWithCompletionBlock(GatherCompletion completion) override;
  void savedGeneratedClassKeys();
  void systemDidLeaveFirstDataProtectionLock() override;
  void systemDidLeaveDataProtectionLock() override;

  HVXSecuredKeyMigrationResult _migrateSecuredEncryptionKeys();
  HVXSecuredKeyRegenerationFlagState _hasRegeneratedSecuredEncryptionKeys();
  bool _markSecuredEncryptionKeysAsRegenerated(bool regenerated);
  HVXSecuredKeyRegenerationStatus _statusOfSecuredEncryptionKeyRegenerationWithCapabilityFlags(uint64_t flags);
  static bool _isEncryptionKeyRegenerationSupportedByCapabilityFlags(uint64_t flags) {
    return (flags & kHVXCapabilityFlagSecuredKeyRegeneration) != 0;
  }
  bool isPendingResetOfKeyRegenerationFlag() const { return isPendingResetOfKeyRegenerationFlag_; }
  HVXPairedDeviceRepository& pairedDeviceRepository() { return *pairedDeviceRepository_; }

 private:
  explicit HVXPairingManager(Options options);
  void init();

  PairedDeviceRef active() const { return pairedDeviceRepository_->activePairedDevice(); }
  template <class Block>
  void _notifyDelegatesWithBlock(const Block& block);
  void _notifyDelegatesDevicePairedToDevice(const PairedDeviceRef& device);
  void _notifyDelegatesDeviceUnpairedFromDevice(const PairedDeviceRef& device);
  void _loadPairedDevicePropertiesIfNeeded();
  void _requestPairedDeviceInfoAfterDelay(double seconds);
  void _requestPairedDeviceInfo();
  static bool _isPairedToDevice(const PairedDeviceRef& device);
  bool _hasAllEncryptionKeys() const;
  void _updatePairedState(bool paired);
  void _updateActiveStateForAllPairedDevices(bool now = false);

  hvx::ValueDictionary _localDevicePrivateData();
  bool _hasPairedDeviceCapabilityFlags() const;
  uint64_t _pairedDeviceCapabilityFlags() const;
  void _setPairedDeviceCapabilityFlags(uint64_t flags);
  void _regenerateSecuredEncryptionKeysWithCapabilityFlags(uint64_t flags);
  void _regenerateSecuredEncryptionKeys();
  void _suspendOTRSessionsWithProtectionClass(uint32_t protectionClass);
  bool _purgeSecuredEncryptionKeysForAllPairedDevices();
  // Takes the waiting gathering out of `block_` and runs it again.
  void _resumeWaitingGathering();

  Options options_;
  std::vector<std::weak_ptr<HVXPairingManagerDelegate>> delegateMap_;
  std::unique_ptr<HVXPairedDeviceRepository> pairedDeviceRepository_;
  bool hasLoadedPairedDevices_ = false;
  platform::SystemNotify::Token pairingStateToken_ = platform::SystemNotify::kInvalidToken;
  std::string pairingStateName_;
  GatherCompletion block_;
  bool isPendingResetOfKeyRegenerationFlag_ = false;
  HVXCountdown pairedDeviceInfoRequestCountdown_{20};
  // The one device-info request chain: a scheduled check runs only while its generation is
  // the latest, so a new request replaces the chain instead of adding one.
  uint64_t requestChainGeneration_ = 0;
  platform::NotificationObserverToken savedClassKeysObserver_;
};

}  // namespace hvx::pairing
