// The data-protection class identities A, C and D kept for the paired device.
#include "HVXAgent/registration/keys/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/keys/KeyManagerItems.h"
#include "HVXAgent/registration/keys/KeyManagerLog.h"
#include "HVXAgent/registration/keys/KeyManagerNames.h"
#include "HVXAgent/registration/keys/KeychainProtClass.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/system/QLSystemMonitor.h"

namespace keys = hvx::registration::keys;
using Lock = std::lock_guard<std::recursive_mutex>;
using keys::HVXKeyManagerClassLetter;
using keys::kClassKeysLog;
using Manager = hvx::registration::HVXVexloRegistrationKeyManager;

namespace {

constexpr int32_t kClassStatusItemNotFound = static_cast<int32_t>(platform::KeychainStatus::itemNotFound);
constexpr int32_t kClassStatusUnavailable = static_cast<int32_t>(platform::KeychainStatus::classUnavailable);
// Classes A, C and D. Arrays that go with this list, such as errors in loadPairingIdentities, are
// indexed by position and not by class number: errors[0] belongs to class 1 and errors[1] to class
// 0.
constexpr int64_t kClassesInLoadOrder[] = {1, 0, 2};

const char* HVXKeyManagerClassKeyName(int64_t protectionClass) {
  switch (keys::normalizedClassNumber(protectionClass)) {
    case 1: return keys::kClassAIdentityItem;
    case 0: return keys::kClassCIdentityItem;
    default: return keys::kClassDIdentityItem;
  }
}

// A class is created only when its item is known to be absent or unusable: one that could not
// be read (locked, store upgrading, store failure) may hold an identity that must not be replaced.
bool mayCreateAfterLoadError(int32_t error) { return error == 0 || error == kClassStatusItemNotFound; }

// Code 0 means that no error was reported, so the log gets an empty optional instead of a
// description of nothing.
std::optional<std::string> classErrorText(const CRNError& error) {
  if (error.code == 0) return std::nullopt;
  return error.description();
}

}  // namespace

// Tells whether an item of the class can be used in the current lock state. On a device that was
// unlocked once and is now locked again, class A gives false while C and D give true. Without a
// monitor, every class counts as available.
bool Manager::classAvailableNow(int64_t protectionClass) {
  std::shared_ptr<QLSystemMonitor> monitor = systemMonitor();
  if (!monitor) return true;
  switch (keys::normalizedClassNumber(protectionClass)) {
    case 1: return !monitor->isUnderDataProtectionLock();
    case 0: return !monitor->isUnderFirstDataProtectionLock();
    default: return true;
  }
}

// The result holds references into config_, not copies, so assigning to a slot changes the
// manager's state. Hold lock_ for as long as the slots are in use.
Manager::ClassSlots Manager::slotsForClass(int64_t protectionClass) {
  switch (keys::normalizedClassNumber(protectionClass)) {
    case 1: return ClassSlots{config_.identityClassA, config_.unSavedidentityClassA};
    case 0: return ClassSlots{config_.identityClassC, config_.unSavedidentityClassC};
    default: return ClassSlots{config_.identityClassD, config_.unSavedidentityClassD};
  }
}

// ---- Loading ----

void Manager::_loadClassIdentityIfNeeded(int64_t protectionClass, int32_t* error) {
  Lock guard(lock_);
  ClassSlots slots = slotsForClass(protectionClass);
  // Returns without touching *error, so the caller must set it to 0 beforehand to tell "already
  // loaded" from a failure.
  if (slots.saved) return;
  const char* letter = HVXKeyManagerClassLetter(protectionClass);
  const char* item = HVXKeyManagerClassKeyName(protectionClass);
  Bytes data;
  const int32_t status = keys::readKeyItem(item, &data);
  if (error) *error = status;
  if (status != 0) {
    QLLog(kClassKeysLog, " ** Unable to get keychain class %@ message protection data the first time (error: %d)",
          letter, status);
    return;
  }
  QLLog(kClassKeysLog, "Loaded data protection class %@ data %@", letter, keys::identityBytesForLog(data));
  // The same error pointer is passed on, so parsing can still report a failure after a successful
  // read. Flags are null because a class identity does not take part in the save and
  // re-registration decisions of _loadIfNeeded.
  loadIdentityFromData(data, slots.saved, item, nullptr, error);
  QLLog(kClassKeysLog, "Loaded class %@ identity %@", letter, slots.saved);
}

void Manager::loadPairingIdentities(bool create) {
  Lock guard(lock_);
  // The first pass tries to load all three classes and records one status for each; the second
  // creates what is missing. The zeros matter, as a class already in memory leaves its entry
  // unchanged.
  int32_t errors[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    const int64_t protectionClass = kClassesInLoadOrder[i];
    const char* letter = HVXKeyManagerClassLetter(protectionClass);
    QLLog(kClassKeysLog, " ********** LOADING CLASS %@ IDENTITY **********", letter);
    _loadClassIdentityIfNeeded(protectionClass, &errors[i]);
    // An absent item of a class closed now counts as unreadable: a new identity could not be
    // stored, and the unlock callback makes it.
    if (errors[i] == kClassStatusItemNotFound && !classAvailableNow(protectionClass)) {
      errors[i] = kClassStatusUnavailable;
    }
    if (errors[i] == kClassStatusUnavailable) {
      QLLog(kClassKeysLog, "Couldn't load class %@ identity, data protection class is not available.", letter);
    }
    QLLog(kClassKeysLog, " ********** DONE LOADING CLASS %@ IDENTITY **********", letter);
  }
  if (!create) return;

  bool didSave = false;
  for (size_t i = 0; i < 3; ++i) {
    const int64_t protectionClass = kClassesInLoadOrder[i];
    // Take class A with no stored item. On an unlocked device the status stays itemNotFound and an
    // identity is made; on a locked one it was changed to classUnavailable above, so nothing is
    // made until a later call.
    if (!slotsForClass(protectionClass).saved && mayCreateAfterLoadError(errors[i])) {
      _ensureIdentity(protectionClass, &didSave);
    }
  }
  // Announced once after the loop, so several classes saved in one call lead to a single
  // notification and at most one resumed negotiation.
  if (didSave) announceSavedClassKeys();
}

void Manager::announceSavedClassKeys() {
  // The block may be queued and outlive this call, so it holds the manager weakly and does nothing
  // if the manager is gone. On the main queue it runs inline, still under the caller's lock, which
  // the recursive mutex allows.
  std::weak_ptr<Manager> weak = weakSelf();
  onMain([weak] {
    auto self = weak.lock();
    if (!self) return;
    platform::NotificationCenter::defaultCenter()._mainThreadPostNotificationNameObject(
        HVXVexloRegistrationKeyManagerSavedGeneratedClassKeys);
    // The notification goes out even if only one class was saved, but negotiation resumes only
    // when all three own public keys and the three keys of the paired device are present.
    const bool ownKeys = self->publicCryptoneDataToRegisterForClassA() && self->publicCryptoneDataToRegisterForClassC() &&
                         self->publicCryptoneDataToRegisterForClassD();
    if (!ownKeys) return;
    if (!self->neighbours_->pairedDevicePublicKey() || !self->neighbours_->pairedDevicePublicClassAKey() ||
        !self->neighbours_->pairedDevicePublicClassCKey()) {
      return;
    }
    QLLog(keys::kKeyManagerLog, "We saved our keys, resuming OTR session negotiation");
    QLLog(keys::kTransportKeysLog, "We saved our keys, resuming OTR session negotiation");
    self->neighbours_->resumeSessionNegotiation();
  });
}

// ---- Creating and saving ----

void Manager::_ensureIdentity(int64_t protectionClass, bool* didSaveIdentity) {
  Lock guard(lock_);
  ClassSlots slots = slotsForClass(protectionClass);
  // An identity left in the unsaved slot by a failed write is used again, so repeated attempts
  // store the same keys instead of making new ones each time.
  if (!slots.unsaved) _generateIdentityWithKeychainDataProtectionClass(slots.unsaved, keys::normalizedClassNumber(protectionClass));
  if (slots.unsaved) _saveClassXIdentity(protectionClass, didSaveIdentity);
}

void Manager::_saveClassXIdentity(int64_t protectionClass, bool* savedUnsavedIdentity) {
  const char* letter = HVXKeyManagerClassLetter(protectionClass);
  const char* item = HVXKeyManagerClassKeyName(protectionClass);
  QLLog(kClassKeysLog, "Saving class %@ identity", letter);
  Lock guard(lock_);
  // While a migration is pending, the unsaved identity stays in its slot and *savedUnsavedIdentity
  // is left as it was. Later calls can write it once the flag is cleared.
  if (detectedMigrationNeeded_) {
    QLWarn(kClassKeysLog, "We need a keychain migration, not saving anything");
    return;
  }
  ClassSlots slots = slotsForClass(protectionClass);
  if (slots.unsaved) {
    Bytes bytes;
    CRNError error;
    CRNFIAppendSerializationFunction serialize = cryptone_.appendSerialization();
    const bool serialized = serialize && serialize(slots.unsaved, bytes, &error);
    QLLog(kClassKeysLog, " => CRNFIAppendSerialization(class %@):   success: %@   data: %@ error: %@", letter, serialized,
          keys::identityBytesForLog(bytes), classErrorText(error));
    // Both conditions are needed: a reported success with no bytes would otherwise store an empty
    // item.
    if (serialized && !bytes.empty()) {
      const int32_t status =
          keys::writeKeyItemWithProtection(item, bytes, keys::normalizedClassNumber(protectionClass));
      if (status == 0) {
        // The identity changes slots only after the write succeeded. On failure it remains
        // unsaved, where flushUnsavedKeys and the next _ensureIdentity find it.
        slots.saved = std::move(slots.unsaved);
        slots.unsaved.reset();
        // Only ever set to true, so one variable can collect the result over several classes: if A
        // is saved and C then fails, the caller still sees true and announces.
        if (savedUnsavedIdentity) *savedUnsavedIdentity = true;
        QLLog(kClassKeysLog, " => Success setting keychain data for class %@ message protection.", letter);
      } else {
        QLLog(kClassKeysLog, " => Failed setting keychain data for class %@ message protection (error: %d)", letter,
              status);
      }
    } else {
      const int32_t status = keys::removeKeyItem(item);
      if (status != 0) {
        QLLog(kClassKeysLog, " => Failed removing keychain data for class %@ message protection (error: %d)", letter,
              status);
      }
    }
  }
  QLLog(kClassKeysLog, "DONE Saving class %@ identity", letter);
}

// ---- Regenerating ----

void Manager::_purgeIdentity(FullIdentity& slot) {
  // An empty slot is skipped without a log entry. Otherwise the slot ends up empty even when the
  // purge fails or the library lacks the function, so that regeneration can go on.
  if (!slot) return;
  CRNError error;
  CRNFIPurgeFromKeychainFunction purge = cryptone_.purgeFromKeychain();
  if (purge && purge(slot, &error)) {
    QLLog(keys::kPairingIdentitiesLog, "Successfully purge identity from the keychain");
  } else {
    QLWarn(keys::kPairingIdentitiesLog, "Failed to purge identity (%@)", classErrorText(error));
  }
  slot.reset();
}

void Manager::generatePairingIdentitiesShouldRegenerateClassD(bool regenerateClassD) {
  Lock guard(lock_);
  // Dropping the unsaved identities makes _ensureIdentity generate new ones instead of storing the
  // old. Saved identities are not touched, and a class that has one gets no replacement here;
  // regeneratePairingIdentitiesIncludingClassD empties those slots first.
  config_.unSavedidentityClassA.reset();
  config_.unSavedidentityClassC.reset();
  if (regenerateClassD) config_.unSavedidentityClassD.reset();
  loadPairingIdentities(true);
}

void Manager::regeneratePairingIdentitiesIncludingClassD(bool includeClassD) {
  Lock guard(lock_);
  std::shared_ptr<QLSystemMonitor> monitor = systemMonitor();
  if (monitor && monitor->isUnderDataProtectionLock()) {
    // Runs at the next unlock, with class D only if some deferred request asked for it.
    pendingIdentityRegeneration_ = true;
    // Deferred requests add up: false followed by true gives true, and a further false leaves it
    // true, so a request for class D is not lost to a later one without it.
    pendingIncludesClassD_ = pendingIncludesClassD_ || includeClassD;
    QLLog(kClassKeysLog, "Device is locked, regenerating class identities at the next unlock (class D: %@)",
          pendingIncludesClassD_);
    return;
  }
  // Purging works on the identity objects, so it must come before anything that empties the slots.
  // Saved and unsaved identities are separate objects and each needs its own purge.
  _purgeIdentity(config_.identityClassA);
  _purgeIdentity(config_.unSavedidentityClassA);
  _purgeIdentity(config_.identityClassC);
  _purgeIdentity(config_.unSavedidentityClassC);
  if (includeClassD) {
    _purgeIdentity(config_.identityClassD);
    _purgeIdentity(config_.unSavedidentityClassD);
  }
  // The stored items have to go before the generation below. With the slots now empty,
  // loadPairingIdentities reads the keychain first and would bring back an old identity it found
  // there.
  for (int64_t protectionClass : kClassesInLoadOrder) {
    if (protectionClass == 2 && !includeClassD) continue;
    const char* letter = HVXKeyManagerClassLetter(protectionClass);
    const int32_t status = keys::removeKeyItem(HVXKeyManagerClassKeyName(protectionClass));
    if (status == 0) {
      QLLog(keys::kPairedIdentitiesLog, "Successfully removed class %@ message protection identity", letter);
    } else {
      QLWarn(keys::kPairedIdentitiesLog, "Failed purging class %@ message protection identity (error: %d)", letter,
             status);
    }
  }
  generatePairingIdentitiesShouldRegenerateClassD(includeClassD);
  // The deferred return above does not reach this point, so if the device is locked again when the
  // unlock callback runs, the request stays pending for the next unlock.
  pendingIdentityRegeneration_ = false;
  pendingIncludesClassD_ = false;
}

void Manager::systemDidLeaveDataProtectionLock() {
  QLLog(kClassKeysLog, "System did unlock, checking if we need to save data protection keys");
  Lock guard(lock_);
  // The pending request goes first, as it empties slots and removes items. The load after it also
  // serves the case without a request, making classes that could not be stored while the device
  // was locked; classes saved a moment ago are passed over.
  if (pendingIdentityRegeneration_) regeneratePairingIdentitiesIncludingClassD(pendingIncludesClassD_);
  loadPairingIdentities(true);
}

// ---- Reading ----

Manager::FullIdentity Manager::latestCopyCryptoneIdentityForDataProtectionClass(int64_t protectionClass) {
  Lock guard(lock_);
  _loadIfNeeded(true);
  int32_t error = 0;
  _loadClassIdentityIfNeeded(protectionClass, &error);
  // Only the saved slot is returned, so an identity that was generated but not yet stored is never
  // handed out. The result is null when the class cannot be read now, even if an item exists.
  FullIdentity identity = slotsForClass(protectionClass).saved;
  if (!identity) {
    QLWarn(kClassKeysLog, "No protection identity, not returning message protection data");
    QLLogBacktrace(kClassKeysLog);
  }
  return identity;
}

// Shared by the three public getters below. Taking the lock again in the nested call is fine
// because it is recursive, and a missing identity gives none rather than empty data.
std::optional<Manager::Bytes> Manager::publicDataForClass(int64_t protectionClass) {
  Lock guard(lock_);
  const char* letter = HVXKeyManagerClassLetter(protectionClass);
  QLLog(kClassKeysLog, " ** Returning my public class %@ key **", letter);
  FullIdentity identity = latestCopyCryptoneIdentityForDataProtectionClass(protectionClass);
  std::optional<Bytes> data = identity ? _getPublicCryptoneDataForIdentity(identity) : std::nullopt;
  QLLog(kClassKeysLog, " ** END Returning my public class %@ key **", letter);
  return data;
}

std::optional<Manager::Bytes> Manager::publicCryptoneDataToRegisterForClassA() { return publicDataForClass(1); }
std::optional<Manager::Bytes> Manager::publicCryptoneDataToRegisterForClassC() { return publicDataForClass(0); }
std::optional<Manager::Bytes> Manager::publicCryptoneDataToRegisterForClassD() { return publicDataForClass(2); }

// ---- Protection classes of the keys ----

bool Manager::_isSecurelyStoringIdentity(const FullIdentity& identity, int64_t expectedClass) {
  // With no identity there are no keys to move, so the answer does not send the caller into a
  // migration.
  if (!identity) return true;
  CRNFICopyProtClassFunction copyProtClass = cryptone_.copyProtClass();
  std::optional<CRNProtClass> protClass = copyProtClass ? copyProtClass(identity, nullptr) : std::nullopt;
  if (!protClass) {
    // Unknown is not secure: the caller then migrates.
    QLWarn(keys::kMigrationLog, "Unable to get a security attribute for an identity's keychain protection class.");
    return false;
  }
  std::optional<int64_t> number = keys::keychainClassForProtClass(*protClass);
  // A class of 1 read for an expected 1 gives true, and 0 read for an expected 1 gives false. A
  // protection class without a matching number also gives false.
  return number && *number == expectedClass;
}

bool Manager::_migrateIdentity(const FullIdentity& identity, int64_t protectionClass) {
  if (!identity) {
    QLWarn(keys::kMigrationLog, "Attempting to migrate a missing identity.");
    return false;
  }
  std::optional<CRNProtClass> protClass = keys::protClassForKeychainClass(protectionClass);
  CRNFIUpdateProtClassFunction update = cryptone_.updateProtClass();
  // Evaluated left to right: an unmapped class number or a function the library does not export
  // gives false before any call is made. No error detail is requested, so the caller learns only
  // whether it worked.
  return protClass && update && update(identity, *protClass, nullptr);
}

bool Manager::isUsingSecureStorageForClassA() {
  Lock guard(lock_);
  _loadIfNeeded(true);
  return _isSecurelyStoringIdentity(config_.identityClassA, 1);
}

bool Manager::isUsingSecureStorageForClassC() {
  Lock guard(lock_);
  _loadIfNeeded(true);
  return _isSecurelyStoringIdentity(config_.identityClassC, 0);
}

// Acts on the saved identity alone; one still waiting in the unsaved slot is not moved.
bool Manager::migrateToSecureStorageForClassA() {
  Lock guard(lock_);
  _loadIfNeeded(true);
  return _migrateIdentity(config_.identityClassA, 1);
}

// Passes 0, the number of class C, and isUsingSecureStorageForClassC compares against the same
// number. The two must stay in step, or a finished migration would still be reported as not done.
bool Manager::migrateToSecureStorageForClassC() {
  Lock guard(lock_);
  _loadIfNeeded(true);
  return _migrateIdentity(config_.identityClassC, 0);
}
