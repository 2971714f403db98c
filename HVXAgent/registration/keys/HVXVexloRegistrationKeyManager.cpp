#include "HVXAgent/registration/keys/HVXVexloRegistrationKeyManager.h"

#include <algorithm>

#include "HVXAgent/registration/keys/HVXVexloRegistrationCopyKeyPair.h"
#include "HVXAgent/registration/keys/InertKeyManagerNeighbours.h"
#include "HVXAgent/registration/keys/KeyManagerItems.h"
#include "HVXAgent/registration/keys/KeyManagerLog.h"
#include "HVXAgent/registration/keys/KeyManagerNames.h"
#include "platform/crypto/CertificateRequest.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/process/Process.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/SHA1HexString.h"
#include "platform/system/QLSystemMonitor.h"

namespace keys = hvx::registration::keys;
using Lock = std::lock_guard<std::recursive_mutex>;
using keys::kKeyManagerLog;

namespace hvx::registration {

std::shared_ptr<HVXVexloRegistrationKeyManager> HVXVexloRegistrationKeyManager::create(
    std::shared_ptr<keys::KeyManagerNeighbours> neighbours) {
  if (!neighbours) neighbours = std::make_shared<keys::InertKeyManagerNeighbours>();
  // The listener registration below needs a shared pointer to the manager, so it happens here and
  // not in the constructor. The constructor is public for make_shared, while the private tag type
  // keeps other code from calling it.
  auto manager = std::make_shared<HVXVexloRegistrationKeyManager>(PrivateTag{}, std::move(neighbours));
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) {
    manager->monitor_ = monitor;
    monitor->addListener(manager);
    monitor->setActive(true);
    monitor->setWatchesDataProtectionLockState(true);
  }
  // The flush holds a weak pointer, because a strong one would keep the manager alive and its
  // destructor, which unregisters the flush, would not run.
  std::weak_ptr<HVXVexloRegistrationKeyManager> weak = manager;
  // What a failed write left in memory only is written by the exit itself.
  platform::Process::registerPreExitFlush(kPreExitFlushName, [weak] {
    if (auto strong = weak.lock()) strong->flushUnsavedKeys();
  });
  return manager;
}

namespace {

keys::KeyPairFetch::Result fetchKeyPair() {
  keys::KeyPairFetch::Result result;
  HVXVexloRegistrationCopyKeyPair(&result.publicKey, &result.privateKey, &result.signature,
                                  &result.isMigratedSignature, &result.needsMigration);
  return result;
}

}  // namespace

HVXVexloRegistrationKeyManager::HVXVexloRegistrationKeyManager(PrivateTag,
                                                               std::shared_ptr<keys::KeyManagerNeighbours> neighbours)
    : neighbours_(std::move(neighbours)),
      keyPairFetch_(fetchKeyPair, [](platform::Task task) {
        platform::Queue::global(platform::QualityOfService::UserInitiated).async(std::move(task));
      }) {}

// Listeners are removed by raw pointer because weak_from_this() is already expired during
// destruction. Both kinds are removed, whether or not flagKeychainMigration ever added the early
// one.
HVXVexloRegistrationKeyManager::~HVXVexloRegistrationKeyManager() {
  platform::Process::unregisterPreExitFlush(kPreExitFlushName);
  if (std::shared_ptr<QLSystemMonitor> monitor = monitor_.lock()) {
    monitor->removeEarlyListener(this);
    monitor->removeListener(this);
  }
  if (regenerateIdentityTimer_) regenerateIdentityTimer_->invalidate();
  if (cleanupOldIdentityTimer_) cleanupOldIdentityTimer_->invalidate();
}

// Falls back to the shared instance when create() found no monitor or the remembered one is gone;
// the result can still be null, so callers check it.
std::shared_ptr<QLSystemMonitor> HVXVexloRegistrationKeyManager::systemMonitor() {
  if (std::shared_ptr<QLSystemMonitor> monitor = monitor_.lock()) return monitor;
  return QLSystemMonitor::sharedInstance();
}

// The task may have finished when this returns or may still be queued, so callers must not rely on
// either.
void HVXVexloRegistrationKeyManager::onMain(platform::Task task) {
  if (platform::Queue::main().isCurrent()) {
    task();
  } else {
    platform::Queue::main().async(std::move(task));
  }
}

// ---- Registration key pair ----

void HVXVexloRegistrationKeyManager::_loadIfNeeded(bool withIdentities) {
  std::unique_lock<std::recursive_mutex> guard(lock_);
  if (!loaded_) {
    if (keyPairFetch_.isStarted()) {
      if (!withIdentities || keyPairFetch_.isDone()) adoptKeyPair(keyPairFetch_.take());
    } else if (!withIdentities) {
      adoptKeyPair(keyPairFetch_.take());  // read, or made, here
    } else if (HVXVexloRegistrationKeyPairUnreadableNow()) {
      // Found before the identities are touched, as a load of the pair would find it.
      keys::KeyPairFetch::Result unreadable;
      unreadable.needsMigration = true;
      adoptKeyPair(std::move(unreadable));
    } else {
      // The identities need nothing else of the pair: reading it (or making a first one, a
      // fraction of a second) goes on beside them.
      keyPairFetch_.start();
    }
  }
  if (!withIdentities) return;

  LoadFlags flags;
  if (!identityLoaded_) loadIdentities(&flags);
  guard.unlock();

  if (QLGetAppBoolForKey(keys::kForceRefreshIdentityKey)) {
    QLSetAppBoolForKey(keys::kForceRefreshIdentityKey, false);
    QLLog(kKeyManagerLog, " ********************************************************************");
    QLLog(kKeyManagerLog, " ********  DEFAULT SET TO FORCE IDENTITY REFRESH  *******************");
    QLLog(kKeyManagerLog, " ********************************************************************");
    Lock relock(lock_);
    if (!forceRefreshUsed_) {
      forceRefreshUsed_ = true;
      flags.updated = true;
    }
  }
  if (flags.updated || flags.notRebuilt) _save();
  if (flags.updated) {
    QLLog(kKeyManagerLog, " ************************  IDENTITY UPDATED  ************************");
    Lock relock(lock_);
    needsReRegister_ = true;
  }
  if (flags.notRebuilt) {
    QLLog(kKeyManagerLog, " ***********************  IDENTITY RELOADED  ************************");
    platform::NotificationCenter::defaultCenter()._mainThreadPostNotificationNameObject(
        HVXVexloRegistrationKeyManagerPrivateIdentityRebuiltNotification);
  }
  // The keys stay in memory once loaded: the purge timer is never armed.
}

void HVXVexloRegistrationKeyManager::adoptKeyPair(keys::KeyPairFetch::Result fetched) {
  loaded_ = true;
  config_.publicKey = std::move(fetched.publicKey);
  config_.privateKey = std::move(fetched.privateKey);
  config_.signature = std::move(fetched.signature);
  config_.isMigratedSignature = fetched.isMigratedSignature;
  if (fetched.needsMigration && _isUnderFirstDataProtectionLock()) {
    QLLog(kKeyManagerLog,
          " ******** Unable to get key pair, we're under lock, and this requires migration, we need to migrate");
    flagKeychainMigration();
    loaded_ = false;  // the next call tries again
  }
}

HVXVexloRegistrationKeyManager::Key HVXVexloRegistrationKeyManager::identityPrivateKey() {
  // Taken before the load and held until the pointer is copied, so a _purgeMap on another thread
  // cannot empty config_ between the two steps. The other key-pair getters follow the same
  // pattern.
  Lock guard(lock_);
  _loadIfNeeded(false);
  return config_.privateKey;
}

HVXVexloRegistrationKeyManager::Key HVXVexloRegistrationKeyManager::identityPublicKey() {
  Lock guard(lock_);
  _loadIfNeeded(false);
  return config_.publicKey;
}

std::optional<std::string> HVXVexloRegistrationKeyManager::keyPairSignature() {
  Lock guard(lock_);
  _loadIfNeeded(false);
  return config_.signature;
}

bool HVXVexloRegistrationKeyManager::isMigratedKeyPairSignature() {
  Lock guard(lock_);
  _loadIfNeeded(false);
  return config_.isMigratedSignature;
}

bool HVXVexloRegistrationKeyManager::requiresKeychainMigration() {
  Lock guard(lock_);
  return detectedMigrationNeeded_;
}

std::optional<HVXVexloRegistrationKeyManager::Bytes> HVXVexloRegistrationKeyManager::generateCSRForUserID(
    const std::optional<std::string>& userID) {
  Key privateKey;
  Key publicKey;
  {
    // The lock covers only the load and the copying of the pointers. Signing then runs without it,
    // and a purge in the meantime cannot free the keys held here.
    Lock guard(lock_);
    _loadIfNeeded(false);
    privateKey = config_.privateKey;
    publicKey = config_.publicKey;
  }
  std::optional<std::string> shownUserID;
  if (userID) shownUserID = QLTruncatedLoggingStringForString(*userID);
  if (!userID || !privateKey || !publicKey) {
    QLLog(kKeyManagerLog, "Failed generating CSR (userID: %@) (privateKey: %p) (publicKey: %@)", shownUserID,
          static_cast<const void*>(privateKey.get()), publicKey ? "<RSA public key>" : nullptr);
    return std::nullopt;
  }
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> request =
      hvx::crypto::certificateRequestWithCommonName(publicKey, privateKey, SHA1HexString(*userID));
  if (!request) {
    QLWarn(kKeyManagerLog, "Failed generating CSR (userID: %@) (%@)", shownUserID, hvx::crypto::describe(request.error()));
    return std::nullopt;
  }
  QLLog(kKeyManagerLog, "Generated CSR: %@  with RSA public/private keypair",
        keys::identityBytesForLog(*request));
  return *request;
}

void HVXVexloRegistrationKeyManager::regenerateRegistrationIdentity() {
  QLLog(kKeyManagerLog, "Purging registration identity");
  // Only the preference changes. HVXVexloRegistrationCopyKeyPair reads it, and _loadIfNeeded does
  // not call that function while loaded_ is true.
  QLSetAppBoolForKey(keys::kRegenerateRegistrationIdentityKey, true);
}

bool HVXVexloRegistrationKeyManager::_isUnderFirstDataProtectionLock() {
  std::shared_ptr<QLSystemMonitor> monitor = systemMonitor();
  // Without a monitor the answer is false, so _loadIfNeeded does not flag a migration that no
  // unlock callback would complete.
  return monitor && monitor->isUnderFirstDataProtectionLock();
}

// ---- Keychain migration after the first unlock ----

void HVXVexloRegistrationKeyManager::flagKeychainMigration() {
  Lock guard(lock_);
  detectedMigrationNeeded_ = true;
  if (std::shared_ptr<QLSystemMonitor> monitor = systemMonitor()) monitor->addEarlyListener(weak_from_this());
}

void HVXVexloRegistrationKeyManager::systemDidLeaveFirstDataProtectionLock() {
  platform::assertMainQueue();
  QLLog(kKeyManagerLog, "System did leave first unlock, checking pending data protection migration: %@",
        requiresKeychainMigration());
  Lock guard(lock_);
  if (!detectedMigrationNeeded_) {
    QLLog(kKeyManagerLog, "No migration needed");
    return;
  }
  // Cleared before the load, so that if the load has to raise the flag again, the new value is not
  // overwritten afterwards.
  detectedMigrationNeeded_ = false;
  QLLog(kKeyManagerLog, "Migrating...");
  _loadIfNeeded(true);
  QLLog(kKeyManagerLog, "Done");
  platform::NotificationCenter::defaultCenter()._mainThreadPostNotificationNameObject(
      HVXVexloRegistrationKeyManagerKeychainMigrationComplete);
}

// ---- Memory purge, exit, wake ----

void HVXVexloRegistrationKeyManager::_purgeMap() {
  Lock guard(lock_);
  // The loaded flags must fall together with the pointers, or the getters would go on returning
  // null. The old, next and class identities are kept, and isMigratedSignature is rewritten by the
  // next key-pair load.
  loaded_ = false;
  identityLoaded_ = false;
  config_.privateKey.reset();
  config_.publicKey.reset();
  config_.signature.reset();
  config_.identity.reset();
}

void HVXVexloRegistrationKeyManager::flushUnsavedKeys() {
  platform::assertMainQueue();
  Lock guard(lock_);
  // With a migration pending, _saveClassXIdentity would refuse to write anyway; without loaded
  // identities, there is no earlier save to repeat.
  if (detectedMigrationNeeded_ || !identityLoaded_) return;
  if (identitySaveFailed_) _save();
  for (int64_t protectionClass : {1, 0, 2}) {
    ClassSlots slots = slotsForClass(protectionClass);
    bool saved = false;
    // Writes a class only when its saved slot is empty and an unsaved identity waits, which is the
    // state a failed keychain write leaves. A class that already has a saved identity is skipped,
    // so its item is not replaced during exit.
    if (!slots.saved && slots.unsaved) _saveClassXIdentity(protectionClass, &saved);
  }
}

void HVXVexloRegistrationKeyManager::systemDidWake() {
  platform::assertMainQueue();
  // The monotonic clock stood still while the machine slept: aim again at the wall-clock dates.
  const double now = platform::Clock::now();
  // With a target date of 1000 and a clock of 400 the timer is set to 600 seconds. With a clock of
  // 1200 the difference is -200, which is raised to 0 so that an overdue rotation comes due at
  // once.
  if (regenerateIdentityTimer_) regenerateIdentityTimer_->setFireTimeInterval(std::max(0.0, regenerationDate_ - now));
  if (cleanupOldIdentityTimer_) {
    cleanupOldIdentityTimer_->setFireTimeInterval(std::max(0.0, oldIdentityCleanupDate_ - now));
  }
}

// ---- Test accessors ----

bool HVXVexloRegistrationKeyManager::hasRegenerateIdentityTimerForTesting() { return regenerateIdentityTimer_ != nullptr; }

// Reads the timer without the lock, as the timers belong to the main queue; call it there.
bool HVXVexloRegistrationKeyManager::hasCleanupOldIdentityTimerForTesting() { return cleanupOldIdentityTimer_ != nullptr; }

bool HVXVexloRegistrationKeyManager::needsReRegisterForTesting() {
  Lock guard(lock_);
  return needsReRegister_;
}

bool HVXVexloRegistrationKeyManager::pendingIdentityRegenerationForTesting() {
  Lock guard(lock_);
  return pendingIdentityRegeneration_;
}

HVXVexloRegistrationKeyManager::FullIdentity HVXVexloRegistrationKeyManager::unregisteredIdentityForTesting() {
  Lock guard(lock_);
  return config_.unregisteredIdentity;
}

HVXVexloRegistrationKeyManager::FullIdentity HVXVexloRegistrationKeyManager::unsavedClassIdentityForTesting(
    int64_t protectionClass) {
  Lock guard(lock_);
  return slotsForClass(protectionClass).unsaved;
}

}  // namespace hvx::registration
