// The message-protection identity: loading, saving, rotation, promotion and purge.
#include <cmath>

#include "HVXAgent/registration/keys/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/keys/KeyManagerItems.h"
#include "HVXAgent/registration/keys/KeyManagerLog.h"
#include "HVXAgent/registration/keys/KeyManagerNames.h"
#include "HVXAgent/registration/keys/KeychainProtClass.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/prefs/HVXDebugging.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Random.h"
#include "platform/value/Value.h"

namespace keys = hvx::registration::keys;
using Lock = std::lock_guard<std::recursive_mutex>;
using keys::kKeyManagerLog;
using Manager = hvx::registration::HVXVexloRegistrationKeyManager;

namespace {

// The keychain helpers here return plain int32_t statuses, so the enum values are cast once and
// can then be compared directly with what readKeyItem gives back.
constexpr int32_t kStatusItemNotFound = static_cast<int32_t>(platform::KeychainStatus::itemNotFound);
constexpr int32_t kStatusClassUnavailable = static_cast<int32_t>(platform::KeychainStatus::classUnavailable);
constexpr int32_t kStatusStoreUpgrading = static_cast<int32_t>(platform::KeychainStatus::storeUpgrading);

// Code 0 means no error was recorded, which gives an absent value in the log rather than the
// description of an empty error.
std::optional<std::string> errorText(const CRNError& error) {
  if (error.code == 0) return std::nullopt;
  return error.description();
}

// The stored rotation date; none when absent or not a finite number.
std::optional<double> storedRegenerationDate() {
  std::optional<hvx::Value> value = QLGetAppValueForKey(keys::kRegenerationDateKey);
  if (!value) return std::nullopt;
  std::optional<double> date = value->doubleValue();
  // The preference may hold a whole number instead of a double, so the integer reading is tried
  // before the date is given up as absent.
  if (!date) {
    if (std::optional<int64_t> whole = value->int64Value()) date = static_cast<double>(*whole);
  }
  // A NaN date would make "now < date" false in decideRotation and start a rotation at once.
  // Treating it as absent makes decideRotation draw and store a fresh date instead.
  if (!date || !std::isfinite(*date)) return std::nullopt;
  return date;
}

}  // namespace

// ---- Loading ----

void Manager::loadIdentityFromData(const std::optional<Bytes>& data, FullIdentity& slot, const char* itemLiteral,
                                   LoadFlags* flags, int32_t* keychainError) {
  // Absent or empty data returns early with the slot, the flags and the error left as they were.
  // loadIdentities passes none for a failed read, so the second read below is reached only with
  // bytes that were read but could not be turned into an identity.
  if (!data || data->empty()) {
    QLLog(kKeyManagerLog, " ** No message protection identity found");
    return;
  }
  // Cleared before parsing, so a failure leaves an empty slot and not an identity from an earlier
  // load that no longer matches the keychain.
  slot.reset();
  CRNFullIdentityCreateFromDataFunction createFromData = cryptone_.createFromData();
  CRNError error;
  if (createFromData) slot = createFromData(*data, &error);
  if (slot) {
    const bool updated = identityNeedsUpdate(slot, *data);
    if (updated && flags) flags->updated = true;
    QLLog(kKeyManagerLog, " => Loaded message protection identity (Data: %@) (Updated: %@) (name: %@) (error: %@)",
          keys::identityBytesForLog(*data), updated, itemLiteral, errorText(error));
    return;
  }
  QLWarn(kKeyManagerLog, " ** Failed to load message protection identity (%@) (Data: %@) (name: %@)",
         errorText(error), keys::identityBytesForLog(*data), itemLiteral);
  // Parsing failed, so the item is read from the keychain again by name and parsed once more. A
  // failing read is handed to the caller through keychainError; a second parse failure shows only
  // in the flags.
  Bytes again;
  const int32_t status = keys::readKeyItem(itemLiteral, &again);
  bool updated = false;
  if (status != 0) {
    QLWarn(kKeyManagerLog, " ** Failed to get keychain data the second time (error: %d)", status);
    if (keychainError) *keychainError = status;
  } else if (createFromData) {
    slot = createFromData(again, &error);
    updated = slot && identityNeedsUpdate(slot, again);
  }
  if (updated && flags) flags->updated = true;
  QLWarn(kKeyManagerLog, " ** Reloading identity %@ (Updated: %@)", slot ? "SUCCEEDED" : "FAILED", updated);
  // Set when there were stored bytes but no identity came out of them. An item that was never
  // there does not set it, because that case returned at the top.
  if (!slot && flags) flags->notRebuilt = true;
}

// Serializes the loaded identity again and compares the result with the bytes it came from. A
// difference means the library now writes another form than the one stored, so the item is due for
// rewriting. If the library cannot serialize, the answer is false, since there would be nothing to
// write in its place.
bool Manager::identityNeedsUpdate(const FullIdentity& identity, const Bytes& stored) {
  CRNFIAppendSerializationFunction serialize = cryptone_.appendSerialization();
  Bytes current;
  if (!serialize || !serialize(identity, current, nullptr)) return false;
  return current != stored;
}

// Fills the registered slot, then the unregistered one, then the pairing identities, and only then
// decides on rotation. That order matters: decideRotation looks at both slots, and an identity not
// yet loaded would look to it like one that does not exist.
void Manager::loadIdentities(LoadFlags* flags) {
  identityLoaded_ = true;
  Bytes registered;
  int32_t registeredError = keys::readKeyItem(keys::kRegisteredIdentityItem, &registered);
  if (registeredError != 0) {
    QLLog(kKeyManagerLog, " ** Unable to get keychain message protection data the first time (error: %d)",
          registeredError);
  }
  // Under the first lock the item may exist and still be unreadable (its class not yet open, or
  // the store upgrading): everything waits for the first unlock rather than replacing it.
  if ((registeredError == kStatusStoreUpgrading || registeredError == kStatusClassUnavailable) &&
      _isUnderFirstDataProtectionLock()) {
    QLLog(kKeyManagerLog, " ******** We're under lock, and this requires migration, we need to migrate");
    flagKeychainMigration();
  }
  // Tests the member and not just the condition above, so a migration flagged earlier stops the
  // load as well. Leaving here also skips decideRotation, which would find an empty registered
  // slot and generate a new identity while the real one may merely be unreadable. identityLoaded_
  // is taken back because nothing was loaded.
  if (detectedMigrationNeeded_) {
    QLLog(kKeyManagerLog, " ** We're under first lock, and this requires migration, not doing anything here");
    identityLoaded_ = false;
    return;
  }
  // Whatever the read error was, the loader is given no data, so a partly filled buffer is never
  // parsed.
  loadIdentityFromData(registeredError == 0 ? std::optional<Bytes>(registered) : std::nullopt, config_.identity,
                       keys::kRegisteredIdentityItem, flags, &registeredError);

  Bytes next;
  int32_t nextError = keys::readKeyItem(keys::kUnregisteredIdentityItem, &next);
  if (nextError != 0) {
    QLLog(kKeyManagerLog,
          " ** Unable to get keychain unregistered message protection data the first time (error: %d)", nextError);
  }
  loadIdentityFromData(nextError == 0 ? std::optional<Bytes>(next) : std::nullopt, config_.unregisteredIdentity,
                       keys::kUnregisteredIdentityItem, flags, &nextError);

  loadPairingIdentities(true);
  decideRotation();
}

// ---- Rotation ----

void Manager::decideRotation() {
  // Taken before anything is generated. Further down the slot is filled in any case, and this
  // value alone tells an identity that was already waiting from one created in this call.
  const bool hadNext = config_.unregisteredIdentity != nullptr;
  // With no registered identity there is nothing to rotate away from, so the date does not matter:
  // a first identity is generated and announced at once. If one is already waiting for
  // registration it is kept as it is.
  if (!config_.identity) {
    if (!hadNext) {
      _generateUnregisteredIdentity();
      _notifyUnregisteredIdentityRegenerated();
    }
    return;
  }
  // didRegisterIdentity sets this preference after a promotion, including the very first one, so
  // the dated rotation below is for an identity that was registered without it. Once it is set,
  // only a forced-regeneration build can start another rotation.
  if (QLGetAppBoolForKey(keys::kRegeneratedIdentityKey)) {
    if (HVXKeyManagerIsForcedRegenerationBuild()) {
      const std::string build = neighbours_->productBuildVersion().value_or("");
      // A waiting identity means the forced rotation is already under way. Without this check,
      // each load before registration completes would announce it again.
      if (!hadNext) {
        QLLog(kKeyManagerLog, "We're on %@, we need to force regenerate keys", build);
        _generateUnregisteredIdentity();
        _notifyUnregisteredIdentityRegenerated();
      } else {
        QLLog(kKeyManagerLog, "We're on %@, but we've already requested a regenerate, ignoring...", build);
      }
    } else {
      QLLog(kKeyManagerLog, "Not regenerating identity, we've already done it");
    }
    return;
  }

  const double now = platform::Clock::now();
  std::optional<double> date = storedRegenerationDate();
  // The date is drawn at random once and then stored, so later launches keep to it. Drawing again
  // on each launch would keep moving the rotation into the future.
  if (!date) {
    if (HVXDebuggingFakeIdentityRegeneration()) {
      date = now + static_cast<double>(platform::Random::inRange(0, kFakeRotationWindowSeconds));
    } else {
      date = now + static_cast<double>(kRotationWindowStartSeconds +
                                       platform::Random::inRange(0, kRotationWindowLengthSeconds));
    }
    QLSetAppValueForKey(keys::kRegenerationDateKey, hvx::Value(*date));
  }
  QLLog(kKeyManagerLog, "Regenerating on date %@", hvx::Value(hvx::Date{*date}));
  // The next identity is created and saved ahead of its date; what waits for the date is the
  // announcement.
  if (!hadNext) _generateUnregisteredIdentity();
  // For example, with a stored date of 1600 and now at 1000, a timer is set for about 600 seconds.
  // With now at 1700, an identity that was already waiting is left alone, while one created just
  // above is announced immediately.
  if (now < *date) {
    QLLog(kKeyManagerLog, "Regeneration date %f is later than now %f, scheduling timer", *date, now);
    scheduleRegenerateIdentityTimer(*date);
  } else if (hadNext) {
    QLLog(kKeyManagerLog, "Already regenerated now, ignoring...");
  } else {
    QLLog(kKeyManagerLog, "We need to regenerate now");
    _notifyUnregisteredIdentityRegenerated();
  }
}

// The timer fields are handled on the main queue, so the work is sent there with a weak reference
// that does not keep the manager alive. If a timer is already pending, it stays and the new date
// is dropped.
void Manager::scheduleRegenerateIdentityTimer(double date) {
  std::weak_ptr<Manager> weak = weakSelf();
  onMain([weak, date] {
    auto self = weak.lock();
    if (!self) return;
    if (self->regenerateIdentityTimer_) {
      QLLog(kKeyManagerLog, "Already scheduled regenerate identity timer, waiting...");
      return;
    }
    QLLog(kKeyManagerLog, "Scheduling regenerate identity timer");
    // The interval is worked out here and not by the caller, so time spent waiting for the main
    // queue does not push the rotation past its date.
    self->regenerationDate_ = date;
    self->regenerateIdentityTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
        date - platform::Clock::now(), keys::kRegenerateIdentityTimerName, false, self,
        &Manager::_regenerateIdentityTimerHit);
  });
}

// The timer lives on the main queue; callers may hold the manager's lock on any thread.
void Manager::_cancelRegenerateIdentityTimer() {
  std::weak_ptr<Manager> weak = weakSelf();
  onMain([weak] {
    auto self = weak.lock();
    if (!self || !self->regenerateIdentityTimer_) return;
    self->regenerateIdentityTimer_->invalidate();
    self->regenerateIdentityTimer_.reset();
  });
}

// Drops the spent timer first, because scheduleRegenerateIdentityTimer refuses to set a new one
// while the field is filled. The state is then checked again under the lock: a registration may
// have promoted the waiting identity since the timer was set, and in that case there is nothing
// left to announce.
void Manager::_regenerateIdentityTimerHit() {
  QLLog(kKeyManagerLog, "Regenerating identity timer hit");
  _cancelRegenerateIdentityTimer();
  Lock guard(lock_);
  const bool regenerated = QLGetAppBoolForKey(keys::kRegeneratedIdentityKey);
  if (config_.unregisteredIdentity && !regenerated) {
    _notifyUnregisteredIdentityRegenerated();
  } else if (regenerated) {
    QLLog(kKeyManagerLog, "Not regenerating identity, we've already done this");
  } else {
    QLLog(kKeyManagerLog, "Not regenerating identity, we don't have an identity to regenerate");
  }
}

// Fills the given slot only when it is empty, so repeated calls keep the same key. The slot is a
// reference into config_, which is how _save at the end sees the new identity. Callers may already
// hold the lock, as the mutex is recursive.
void Manager::_generateIdentityWithKeychainDataProtectionClass(FullIdentity& slot, int64_t protectionClass) {
  Lock guard(lock_);
  if (slot) {
    QLLog(kKeyManagerLog, "Using existing message protection identity: %p", static_cast<const void*>(slot.get()));
    return;
  }
  CRNFullIdentityCreateWithProtClassFunction createIdentity = cryptone_.createWithProtClass();
  // A keychain class with no matching protection class gives none, and the slot then stays empty.
  std::optional<CRNProtClass> protClass = keys::protClassForKeychainClass(protectionClass);
  CRNError error;
  if (!createIdentity) error = CRNError{kCRNErrorParam, "CRNFullIdentityCreateWithProtClass is not available"};
  if (createIdentity && protClass) slot = createIdentity(*protClass, &error);
  if (slot) {
    QLLog(kKeyManagerLog, "Created message protection identity: %p  (%@)", static_cast<const void*>(slot.get()), slot);
  } else {
    QLWarn(kKeyManagerLog, "CRNFullIdentityCreateWithProtClass failed to return a message protection identity!  (%@)",
           errorText(error));
  }
  _save();
}

void Manager::_generateUnregisteredIdentity() {
  QLLog(kKeyManagerLog, "Generating unregistered identity");
  Lock guard(lock_);
  _generateIdentityWithKeychainDataProtectionClass(config_.unregisteredIdentity, 2);
}

// Raises needsReRegister_ at once but posts the notification only after a delay. In between,
// needsPublicDataUpdated already reports that a registration is due. Without a waiting identity
// neither happens.
void Manager::_notifyUnregisteredIdentityRegenerated() {
  Lock guard(lock_);
  if (!config_.unregisteredIdentity) return;
  needsReRegister_ = true;
  QLLog(kKeyManagerLog, "Notifying regenerated identity in %f seconds", kAnnouncementDelaySeconds);
  std::weak_ptr<Manager> weak = weakSelf();
  ql_dispatch_after(
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        bool stillThere = false;
        {
          // The identity may have been promoted during the delay, which empties the slot and makes
          // the notification pointless. The lock covers just this look and is released before
          // posting, so it is not held here while observers are being notified.
          Lock relock(self->lock_);
          stillThere = self->config_.unregisteredIdentity != nullptr;
        }
        if (stillThere) {
          QLLog(kKeyManagerLog, "Notifying regenerated identity");
          platform::NotificationCenter::defaultCenter()._mainThreadPostNotificationNameObject(
              HVXVexloRegistrationKeyManagerPrivateIdentityRegeneratedNotification);
        } else {
          QLLog(kKeyManagerLog, "Not notifying regenerated identity, we've already done it");
        }
      },
      kAnnouncementDelaySeconds);
}

// True on an internal install whose build starts with a listed prefix, until didRegisterIdentity
// has recorded that the forced rotation is done.
bool Manager::HVXKeyManagerIsForcedRegenerationBuild() {
  if (QLGetAppBoolForKey(keys::kForcedRegenerationBuildDoneKey)) return false;
  if (!neighbours_->isInternalInstall()) return false;
  const std::string build = neighbours_->productBuildVersion().value_or("");
  for (const char* prefix : keys::kForcedRegenerationBuildPrefixes) {
    // Searching backwards from position 0 can match only at the very start: a prefix "12A" would
    // accept "12A345" but not "312A4".
    if (build.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// ---- Promotion and purges ----

void Manager::didRegisterIdentity() {
  // Promotes the waiting identity after a successful registration. Starting with A registered and
  // B waiting, it ends with A as old, B as registered and nothing waiting. With nothing waiting,
  // the identities stay as they are and just the public data record and the re-register flag are
  // brought up to date.
  std::unique_lock<std::recursive_mutex> guard(lock_);
  _loadIfNeeded(true);
  if (config_.unregisteredIdentity) {
    QLLog(kKeyManagerLog, "Did register identity");
    _cancelRegenerateIdentityTimer();
    // The current identity has to move out first; the next line overwrites its slot, and messages
    // protected for the old key could then no longer be opened.
    config_.oldIdentity = std::move(config_.identity);
    config_.identity = std::move(config_.unregisteredIdentity);
    config_.unregisteredIdentity.reset();
    QLLog(kKeyManagerLog, "  => Old identity: %@", config_.oldIdentity);
    QLLog(kKeyManagerLog, "  => New identity: %@", config_.identity);
    // Saving after the move writes the promoted identity to the registered item and removes the
    // unregistered item. The old identity is not written, so it lasts no longer than this process.
    _save();
    QLSetAppBoolForKey(keys::kRegeneratedIdentityKey, true);
    if (HVXKeyManagerIsForcedRegenerationBuild()) QLSetAppBoolForKey(keys::kForcedRegenerationBuildDoneKey, true);
    // A first registration has no predecessor, so no purge is scheduled for it.
    if (config_.oldIdentity) {
      onMain([weak = weakSelf()] {
        auto self = weak.lock();
        if (!self || self->cleanupOldIdentityTimer_) return;
        QLLog(kKeyManagerLog, "Keeping old message protection identity around, scheduling purge");
        self->oldIdentityCleanupDate_ = platform::Clock::now() + kOldIdentityLifetimeSeconds;
        self->cleanupOldIdentityTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
            kOldIdentityLifetimeSeconds, keys::kOldIdentityCleanupTimerName, false, self, &Manager::_purgeOldIdentity);
      });
    }
  }
  // Runs after the promotion, when the data to register is that of the identity just registered.
  // The record written here is what needsPublicDataUpdated later compares against, so a failed
  // write makes the next check ask for registration again.
  if (std::optional<Bytes> data = publicCryptoneDataToRegister()) {
    QLLog(kKeyManagerLog, "Saving %@: %@", keys::kRegisteredPublicDataItem, *data);
    const int32_t status = keys::writeKeyItem(keys::kRegisteredPublicDataItem, *data);
    if (status != 0) QLLog(kKeyManagerLog, " => Failed setting %@ (error: %d)", keys::kRegisteredPublicDataItem, status);
  }
  guard.unlock();
  Lock relock(lock_);
  // needsPublicDataUpdated returns true while this flag is set, even if the stored public data
  // matches, so a successful registration has to clear it.
  if (needsReRegister_) {
    QLLog(kKeyManagerLog, "   => Clearing flag about needing a re-register, looks to be successful");
    needsReRegister_ = false;
  }
}

// Runs when the cleanup timer fires. The identity is dropped under the lock, while the timer is
// cleared on the main queue, where it was created; until the field is empty, didRegisterIdentity
// will not schedule another purge.
void Manager::_purgeOldIdentity() {
  QLLog(kKeyManagerLog, "Cleaning up old message protection identity");
  {
    Lock guard(lock_);
    config_.oldIdentity.reset();
  }
  std::weak_ptr<Manager> weak = weakSelf();
  onMain([weak] {
    auto self = weak.lock();
    if (!self || !self->cleanupOldIdentityTimer_) return;
    self->cleanupOldIdentityTimer_->invalidate();
    self->cleanupOldIdentityTimer_.reset();
  });
}

void Manager::purgeCryptoneIdentity() {
  Lock guard(lock_);
  _loadIfNeeded(true);
  _purgeMap();
  const int32_t status = keys::removeKeyItem(keys::kRegisteredIdentityItem);
  // A failed removal is logged and does not stop the load that follows.
  if (status != 0) QLWarn(kKeyManagerLog, "Failed purging message protection identity (error: %d)", status);
  _loadIfNeeded(true);
}

// ---- Saving ----

bool Manager::saveIdentityItem(const FullIdentity& identity, const char* itemLiteral, const char* which) {
  const bool unregistered = std::string_view(which) == "unregistered";
  Bytes bytes;
  CRNError error;
  CRNFIAppendSerializationFunction serialize = cryptone_.appendSerialization();
  const bool serialized = serialize && serialize(identity, bytes, &error);
  QLLog(kKeyManagerLog,
        unregistered ? " => CRNFIAppendSerialization(unregistered):   success: %@   data: %@ error: %@"
                     : " => CRNFIAppendSerialization:   success: %@   data: %@ error: %@",
        serialized, keys::identityBytesForLog(bytes), errorText(error));
  if (serialized && !bytes.empty()) {
    const int32_t status = keys::writeKeyItem(itemLiteral, bytes);
    if (status == 0) return true;
    QLLog(kKeyManagerLog,
          unregistered ? " => Failed setting keychain data for unregistered message protection (error: %d)"
                       : " => Failed setting keychain data for registered message protection (error: %d)",
          status);
    return false;
  }
  // Reached when there are no bytes to store, either because serialization failed or because it
  // gave nothing. The item is removed, and the result is false even if that succeeds, since the
  // identity is not stored.
  const int32_t status = keys::removeKeyItem(itemLiteral);
  if (status != 0) {
    QLLog(kKeyManagerLog,
          unregistered ? " => Failed removing keychain data for unregistered message protection (error: %d)"
                       : " => Failed removing keychain data for registered message protection (error: %d)",
          status);
  }
  return false;
}

void Manager::_save() {
  Lock guard(lock_);
  QLLog(kKeyManagerLog, "Saving store: %@",
        std::string("registered: ") + (config_.identity ? "YES" : "NO") +
            ", next: " + (config_.unregisteredIdentity ? "YES" : "NO"));
  // While a migration is pending, the slots may be empty just because the items could not be read.
  // Going on would remove the unregistered item on that basis.
  if (detectedMigrationNeeded_) {
    QLWarn(kKeyManagerLog, "We need a keychain migration, not saving anything");
    return;
  }
  // Collects the result of both items. The call stands to the left of "&& stored", so the second
  // identity is still saved when the first one failed.
  bool stored = true;
  if (config_.identity) stored = saveIdentityItem(config_.identity, keys::kRegisteredIdentityItem, "registered") && stored;
  if (config_.unregisteredIdentity) {
    stored = saveIdentityItem(config_.unregisteredIdentity, keys::kUnregisteredIdentityItem, "unregistered") && stored;
  } else {
    // An empty unregistered slot removes its item, whereas an empty registered slot leaves its own
    // alone. After a promotion the removal is needed: otherwise the next load would find the
    // promoted identity waiting for registration again.
    const int32_t status = keys::removeKeyItem(keys::kUnregisteredIdentityItem);
    if (status != 0) {
      QLLog(kKeyManagerLog, " => Failed removing keychain data for unregistered message protection (error: %d)", status);
      stored = false;
    }
  }
  identitySaveFailed_ = !stored;
}

// ---- Reading ----

Manager::FullIdentity Manager::copyCryptoneIdentity() {
  Lock guard(lock_);
  _loadIfNeeded(true);
  if (!config_.identity) {
    QLWarn(kKeyManagerLog, "No protection identity, not returning message protection data");
    QLLogBacktrace(kKeyManagerLog);
  }
  return config_.identity;
}

// Gives none before a first promotion, after the purge and after a restart, as the old identity is
// never loaded from the keychain here. The caller's copy shares ownership, so it stays usable if
// the purge happens meanwhile.
Manager::FullIdentity Manager::copyOldCryptoneIdentity() {
  Lock guard(lock_);
  _loadIfNeeded(true);
  if (!config_.oldIdentity) QLLog(kKeyManagerLog, "No old protection identity, not returning message protection data");
  return config_.oldIdentity;
}

// Works in two steps: the public identity is derived from the full one, then serialized to bytes.
// A library function that is unavailable is treated like one that fails, and the caller gets none.
std::optional<Manager::Bytes> Manager::_getPublicCryptoneDataForIdentity(const FullIdentity& identity) {
  if (!identity) {
    QLWarn(kKeyManagerLog, "No protection identity, not returning message protection data");
    return std::nullopt;
  }
  CRNError error;
  CRNPublicIdentityCopyFromPrivateFunction copyPublic = cryptone_.copyPublicFromPrivate();
  std::shared_ptr<CRNPublicIdentity> publicIdentity = copyPublic ? copyPublic(identity, &error) : nullptr;
  if (!publicIdentity) {
    QLWarn(kKeyManagerLog, "Failed to create public identity from full identity for public key (%@)", errorText(error));
    return std::nullopt;
  }
  Bytes data;
  CRNPIAppendSerializationFunction serialize = cryptone_.appendPublicSerialization();
  if (!serialize || !serialize(publicIdentity, data, &error)) {
    QLWarn(kKeyManagerLog, "Failed to generate public identity data: %@    error: %@", publicIdentity, errorText(error));
    return std::nullopt;
  }
  return data;
}

std::optional<Manager::Bytes> Manager::publicCryptoneData() {
  Lock guard(lock_);
  _loadIfNeeded(true);
  return _getPublicCryptoneDataForIdentity(config_.identity);
}

// Prefers the waiting identity over the registered one. With A registered and B waiting,
// publicCryptoneData still returns A's data while this returns B's.
std::optional<Manager::Bytes> Manager::publicCryptoneDataToRegister() {
  Lock guard(lock_);
  _loadIfNeeded(true);
  return _getPublicCryptoneDataForIdentity(config_.unregisteredIdentity ? config_.unregisteredIdentity
                                                                        : config_.identity);
}

bool Manager::needsPublicDataUpdated() {
  Lock guard(lock_);
  // Has to come before the migration check, because fetching the data may trigger the load that
  // detects a pending migration. With a migration pending or no data to offer, there is nothing to
  // register and the answer is false.
  std::optional<Bytes> data = publicCryptoneDataToRegister();
  if (detectedMigrationNeeded_ || !data || data->empty()) return false;
  if (needsReRegister_) {
    QLLog(kKeyManagerLog, " Needs to re-register, detected identity shift");
    return true;
  }
  Bytes stored;
  const int32_t status = keys::readKeyItem(keys::kRegisteredPublicDataItem, &stored);
  // Not finding the item is normal before a first registration, so it is not logged as an error.
  // Other failures are logged, but they too end in true below, as nothing shows that the current
  // data was registered.
  if (status != 0 && status != kStatusItemNotFound) {
    QLLog(kKeyManagerLog, " ** Unable to get %@ (error: %d)", keys::kRegisteredPublicDataItem, status);
  }
  if (status == 0 && !stored.empty()) {
    if (stored == *data) return false;
    QLLog(kKeyManagerLog, " Public data doesn't match, needs register");
    return true;
  }
  QLLog(kKeyManagerLog, " No registered public data, needs register");
  return true;
}
