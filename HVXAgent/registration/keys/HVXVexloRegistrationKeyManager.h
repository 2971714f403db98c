#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/keys/CryptoneFunctions.h"
#include "HVXAgent/registration/keys/KeyManagerNeighbours.h"
#include "HVXAgent/registration/keys/KeyPairFetch.h"
#include "platform/crypto/CRNFullIdentity.h"
#include "platform/crypto/KeyRef.h"
#include "platform/runtime/Task.h"
#include "platform/system/QLSystemMonitorListener.h"

class QLSystemMonitor;
class QLTimer;

namespace hvx::registration {

// The key manager (::HVXVexloRegistrationKeyManager gives what the other subsystems use of it),
// the daemon's single keeper of its own keys: the registration key pair (with the certificate
// request every authentication carries), the message-protection identity that the device
// registers (with the next identity of a rotation and the old one kept for six hours after it),
// and one message-protection identity per data-protection class A, C and D for the paired
// device. Items, preferences and intervals: docs/formats.md, "Registration keys".
//
// Keys and identities are handed out as shared pointers: dropping them here (a purge, a
// rotation) never frees what a caller holds. Every operation that touches keys takes one
// recursive lock, so operations nest and may be called from any thread (the main queue, the
// encryption queues, the background load of setupKeys). Timers are created, moved and fire on
// the main queue; notifications are posted on the main thread. Credential-store writes are on
// disk when they return; a write that failed is tried again by the pre-exit flush.
class HVXVexloRegistrationKeyManager final : public ::HVXVexloRegistrationKeyManager,
                                             public QLSystemMonitorListener,
                                             public std::enable_shared_from_this<HVXVexloRegistrationKeyManager> {
 public:
  static constexpr double kAnnouncementDelaySeconds = 60;
  static constexpr double kOldIdentityLifetimeSeconds = 21600;
  // A scheduled rotation falls in [now + start, now + start + length).
  static constexpr int64_t kRotationWindowStartSeconds = 2592000;
  static constexpr int64_t kRotationWindowLengthSeconds = 2592000;
  // With HVXDebuggingFakeIdentityRegeneration: within [now, now + 180).
  static constexpr int64_t kFakeRotationWindowSeconds = 180;
  static constexpr const char* kPreExitFlushName = "registration-key-manager";

  // The factory halvixd (or a test) installs for sharedInstance(): a manager with nothing loaded,
  // listening to the shared system monitor, its pre-exit flush registered. `neighbours` null
  // means the inert ones. Never null. Any thread.
  static std::shared_ptr<HVXVexloRegistrationKeyManager> create(std::shared_ptr<keys::KeyManagerNeighbours> neighbours = nullptr);
  ~HVXVexloRegistrationKeyManager() override;

  // ---- Registration key pair ----

  // setupKeys (the api's) queues this: the key pair, then the identities. Any thread.
  void loadKeysForSetup() override { _loadIfNeeded(true); }
  // The key pair's private key, public key, signature and migrated flag, loaded if needed.
  // Null / none / false when the pair could not be had. Any thread.
  Key identityPrivateKey() override;
  Key identityPublicKey() override;
  std::optional<std::string> keyPairSignature() override;
  bool isMigratedKeyPairSignature() override;
  // Whether a keychain migration waits for the first unlock; reads nothing. Any thread.
  bool requiresKeychainMigration() override;
  // A DER PKCS #10 request with common name SHA1HexString(userID), signed by the key pair.
  // Failure: none (logged) without a user ID or key pair. Any thread.
  std::optional<Bytes> generateCSRForUserID(const std::optional<std::string>& userID) override;
  // "Roll keys": sets "RegenerateRegistrationIdentity"; the key-pair source makes a new pair at
  // its next load. The pair in memory stays. Any thread.
  void regenerateRegistrationIdentity() override;
  // Whether the device has not been unlocked since boot. Any thread.
  bool _isUnderFirstDataProtectionLock() override;

  // ---- Message-protection identity ----

  // The registered identity; null (with a warning and a backtrace) when there is none. Any thread.
  FullIdentity copyCryptoneIdentity() override;
  // The identity replaced by the last rotation, kept 6 h; null when none. Any thread.
  FullIdentity copyOldCryptoneIdentity() override;
  // The public data of the registered identity; none without one. Any thread.
  std::optional<Bytes> publicCryptoneData() override;
  // The public data to register: the next identity's when one exists, else the registered
  // one's; none without either. Any thread.
  std::optional<Bytes> publicCryptoneDataToRegister() override;
  // Whether the public data must be registered again. Any thread.
  bool needsPublicDataUpdated() override;
  // After a successful register response: promotes the next identity (the old one is dropped
  // 6 h later) and records the registered public data. Any thread.
  void didRegisterIdentity() override;
  // Throws the registered identity away and loads again, which makes and announces a next
  // identity when none exists. Any thread.
  void purgeCryptoneIdentity() override;

  // ---- Data-protection class identities (class numbers: 1 A, 0 C, any other D) ----

  // The saved identity of the class; null (with a warning) when there is none. Any thread.
  FullIdentity latestCopyCryptoneIdentityForDataProtectionClass(int64_t protectionClass) override;
  // The public data of the class identity; none without one. Any thread.
  std::optional<Bytes> publicCryptoneDataToRegisterForClassA() override;
  std::optional<Bytes> publicCryptoneDataToRegisterForClassC() override;
  std::optional<Bytes> publicCryptoneDataToRegisterForClassD() override;
  // Loads the three classes; with `create`, makes and saves the missing ones whose class is
  // readable now. Any thread.
  void loadPairingIdentities(bool create) override;
  // Drops the unsaved class A and C identities (and D when asked), then loads creating. Any thread.
  void generatePairingIdentitiesShouldRegenerateClassD(bool regenerateClassD) override;
  // Replaces the class A and C identities (and D when asked) by new ones; while the device is
  // locked the request waits for the next unlock. Any thread.
  void regeneratePairingIdentitiesIncludingClassD(bool includeClassD) override;
  // Whether the saved identity's keys carry the class's own protection: true without an
  // identity, false when the class cannot be read. Any thread.
  bool isUsingSecureStorageForClassA() override;
  bool isUsingSecureStorageForClassC() override;
  // Moves the saved identity's keys to the class's protection: the library's answer; false
  // without an identity. Any thread.
  bool migrateToSecureStorageForClassA() override;
  bool migrateToSecureStorageForClassC() override;

  // ---- System monitor (main queue) ----
  void systemDidLeaveFirstDataProtectionLock() override;
  void systemDidLeaveDataProtectionLock() override;
  // Re-arms the rotation and old-identity timers from the wall clock.
  void systemDidWake() override;

  // ---- Internal operations (public for tests) ----

  // The one loader: the key pair, and the identities when asked. Any thread.
  void _loadIfNeeded(bool withIdentities);
  // Writes the registered and next identities. Any thread.
  void _save();
  // Drops the key pair and the registered identity from memory. Any thread.
  void _purgeMap();
  // The pre-exit flush: writes what an earlier write failed to store. Main queue.
  void flushUnsavedKeys();

  // What the manager asks of the pairing manager, the OTR controller and the device facts.
  keys::KeyManagerNeighbours& neighbours() const { return *neighbours_; }

  bool hasRegenerateIdentityTimerForTesting();
  bool hasCleanupOldIdentityTimerForTesting();
  bool needsReRegisterForTesting();
  bool pendingIdentityRegenerationForTesting();
  FullIdentity unregisteredIdentityForTesting();
  FullIdentity unsavedClassIdentityForTesting(int64_t protectionClass);

  HVXVexloRegistrationKeyManager(const HVXVexloRegistrationKeyManager&) = delete;
  HVXVexloRegistrationKeyManager& operator=(const HVXVexloRegistrationKeyManager&) = delete;

 private:
  struct PrivateTag {};

 public:
  HVXVexloRegistrationKeyManager(PrivateTag, std::shared_ptr<keys::KeyManagerNeighbours> neighbours);

 private:
  // The keys and identities held in memory.
  struct Config {
    FullIdentity identity;
    FullIdentity oldIdentity;
    FullIdentity unregisteredIdentity;
    FullIdentity identityClassA;
    FullIdentity unSavedidentityClassA;
    FullIdentity identityClassC;
    FullIdentity unSavedidentityClassC;
    FullIdentity identityClassD;
    FullIdentity unSavedidentityClassD;
    Key privateKey;
    Key publicKey;
    std::optional<std::string> signature;
    bool isMigratedSignature = false;
  };
  struct ClassSlots {
    FullIdentity& saved;
    FullIdentity& unsaved;
  };
  // What one identity load found.
  struct LoadFlags {
    bool updated = false;
    bool notRebuilt = false;
  };

  ClassSlots slotsForClass(int64_t protectionClass);
  std::shared_ptr<QLSystemMonitor> systemMonitor();
  void flagKeychainMigration();

  // Identity loading and rotation.
  void loadIdentityFromData(const std::optional<Bytes>& data, FullIdentity& slot, const char* itemLiteral,
                            LoadFlags* flags, int32_t* keychainError);
  bool identityNeedsUpdate(const FullIdentity& identity, const Bytes& stored);
  void loadIdentities(LoadFlags* flags);
  void decideRotation();
  void scheduleRegenerateIdentityTimer(double date);
  void _generateIdentityWithKeychainDataProtectionClass(FullIdentity& slot, int64_t protectionClass);
  void _generateUnregisteredIdentity();
  void _notifyUnregisteredIdentityRegenerated();
  void _regenerateIdentityTimerHit();
  void _cancelRegenerateIdentityTimer();
  void _purgeOldIdentity();
  std::optional<Bytes> _getPublicCryptoneDataForIdentity(const FullIdentity& identity);
  bool saveIdentityItem(const FullIdentity& identity, const char* itemLiteral, const char* which);
  bool HVXKeyManagerIsForcedRegenerationBuild();

  // Class identities.
  bool classAvailableNow(int64_t protectionClass);
  void _loadClassIdentityIfNeeded(int64_t protectionClass, int32_t* error);
  void _ensureIdentity(int64_t protectionClass, bool* didSaveIdentity);
  void _saveClassXIdentity(int64_t protectionClass, bool* savedUnsavedIdentity);
  void _purgeIdentity(FullIdentity& slot);
  std::optional<Bytes> publicDataForClass(int64_t protectionClass);
  void announceSavedClassKeys();
  bool _isSecurelyStoringIdentity(const FullIdentity& identity, int64_t expectedClass);
  bool _migrateIdentity(const FullIdentity& identity, int64_t protectionClass);

  // Runs `task` on the main queue: inline when already there.
  static void onMain(platform::Task task);
  std::weak_ptr<HVXVexloRegistrationKeyManager> weakSelf() { return weak_from_this(); }

  const std::shared_ptr<keys::KeyManagerNeighbours> neighbours_;
  keys::CryptoneFunctions cryptone_;
  std::weak_ptr<QLSystemMonitor> monitor_;  // set once by create()

  // Guards every field below except the timers. Recursive because the manager calls back into
  // itself under it: every operation runs _loadIfNeeded, and the promotions, rotations and
  // purges run _save and _purgeMap, while holding it.
  std::recursive_mutex lock_;
  Config config_;
  bool loaded_ = false;
  // The key pair's fetch: an identity load starts it on a background queue and goes on without
  // it (making a first pair takes a fraction of a second); a key-pair accessor takes its result.
  keys::KeyPairFetch keyPairFetch_;
  void adoptKeyPair(keys::KeyPairFetch::Result fetched);
  bool identityLoaded_ = false;
  bool detectedMigrationNeeded_ = false;
  bool needsReRegister_ = false;
  bool pendingIdentityRegeneration_ = false;
  // The OR of the include-D flags of the regenerations deferred while locked.
  bool pendingIncludesClassD_ = false;
  bool forceRefreshUsed_ = false;
  // A write of the registered or next identity failed; the pre-exit flush tries again.
  bool identitySaveFailed_ = false;

  // Touched only on the main queue.
  std::shared_ptr<QLTimer> regenerateIdentityTimer_;
  double regenerationDate_ = 0;  // the wall-clock date the rotation timer aims at
  std::shared_ptr<QLTimer> cleanupOldIdentityTimer_;
  double oldIdentityCleanupDate_ = 0;
};

}  // namespace hvx::registration
