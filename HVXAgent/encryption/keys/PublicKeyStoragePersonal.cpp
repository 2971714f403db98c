/*
 * Keeps the personal keys in memory and mirrors them to one credential-store item. One map leads
 * from push token to key, a second from device unique ID to token, and a look-up by unique ID goes
 * through both. Only the first map is saved; the second is rebuilt at load by asking the account
 * controller for the device of each token. Changes arm a delayed save on the main queue, and
 * loaded_ decides whether that save may write: it must be true first, or stored keys that were
 * never read would be lost.
 */
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/keys/PublicKeyStoreLog.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"

namespace hvx::encryption {
namespace {

// Gives none when there is no account controller; callers treat none and an empty ID alike, as an
// unknown device.
std::optional<std::string> deviceIDForPushToken(const hvx::Data& token) {
  std::shared_ptr<::HVXDAccountController> accounts = ::HVXDAccountController::sharedInstance();
  return accounts ? accounts->threadSafeDeviceIDForPushToken(token) : std::nullopt;
}

const std::string kKeychainService(HVXKeychainServiceName);

}  // namespace

// Stores the key, or removes the token's key and the device's map entry when the key is empty. An
// empty token changes nothing.
void HVXPublicKeyStorage::storePersonalPublicKeyForTokenUniqueID(const hvx::Data& key, const hvx::Data& token,
                                                                 const std::optional<std::string>& uniqueID) {
  QLLog(kPublicKeyStoreLog, "Storing personal key: %@ for token: %@ for uniqueID: %@", key, token, uniqueID);
  if (token.empty()) return;
  _loadIfNeeded();
  {
    std::lock_guard guard(lock_);
    std::optional<std::string> device = uniqueID;
    if (!device || device->empty()) device = deviceIDForPushToken(token);
    // Without a device nothing is stored or removed, and no save is armed: a key kept here could
    // not be found by unique ID.
    if (!device || device->empty()) return;
    if (!key.empty()) {
      if (!personalKeyStorage_) personalKeyStorage_.emplace();
      (*personalKeyStorage_)[token] = key;
      if (!uniqueIDToPushTokenMap_) uniqueIDToPushTokenMap_.emplace();
      (*uniqueIDToPushTokenMap_)[*device] = token;
    } else {
      if (personalKeyStorage_) {
        personalKeyStorage_->erase(token);
        // An emptied map goes back to none, the state in which updateUniqueIDToTokenMap drops the
        // whole unique-ID map.
        if (personalKeyStorage_->empty()) personalKeyStorage_.reset();
      }
      if (uniqueIDToPushTokenMap_) {
        uniqueIDToPushTokenMap_->erase(*device);
        if (uniqueIDToPushTokenMap_->empty()) uniqueIDToPushTokenMap_.reset();
      }
    }
    QLLog(kKeysRegistrationLog, "UniqueIDToPushTokenMap STORE: %@", describeUniqueIDMap());
  }
  _setSaveTimer();
}

// Drops the devices whose token no longer has a key. With a key for token A only, {d1 = A, d2 = B}
// becomes {d1 = A}; with no key map at all, the whole unique-ID map goes.
void HVXPublicKeyStorage::updateUniqueIDToTokenMap() {
  _loadIfNeeded();
  std::lock_guard guard(lock_);
  if (personalKeyStorage_ && uniqueIDToPushTokenMap_) {
    // The loop walks a copy because erasing from the map being walked would invalidate the loop's
    // iterator.
    const std::map<std::string, hvx::Data> copy = *uniqueIDToPushTokenMap_;
    for (const auto& [device, token] : copy) {
      if (!personalKeyStorage_->count(token)) uniqueIDToPushTokenMap_->erase(device);
    }
    if (uniqueIDToPushTokenMap_->empty()) uniqueIDToPushTokenMap_.reset();
  } else if (!personalKeyStorage_) {
    uniqueIDToPushTokenMap_.reset();
  }
  QLLog(kKeysRegistrationLog, "UniqueIDToPushTokenMap UPDATE: %@", describeUniqueIDMap());
}

std::optional<hvx::Data> HVXPublicKeyStorage::_personalPublicKeyForToken(const hvx::Data& token) {
  _loadIfNeeded();
  std::lock_guard guard(lock_);
  std::optional<hvx::Data> key;
  if (personalKeyStorage_) {
    auto found = personalKeyStorage_->find(token);
    if (found != personalKeyStorage_->end()) key = found->second;
  }
  QLLog(kPublicKeyStoreLog, " => Returning personal key: %@ for token: %@ (tokens: %@)", key, token,
        describePersonalKeys());
  return key;
}

// Goes from unique ID to token and from token to key; a miss at either step gives none, so a
// device entry that outlived its key does no harm.
std::optional<hvx::Data> HVXPublicKeyStorage::_personalPublicKeyForUniqueID(const std::string& uniqueID) {
  _loadIfNeeded();
  std::lock_guard guard(lock_);
  std::optional<hvx::Data> key;
  if (uniqueIDToPushTokenMap_ && personalKeyStorage_) {
    auto token = uniqueIDToPushTokenMap_->find(uniqueID);
    if (token != uniqueIDToPushTokenMap_->end()) {
      auto found = personalKeyStorage_->find(token->second);
      if (found != personalKeyStorage_->end()) key = found->second;
    }
  }
  QLLog(kPublicKeyStoreLog, " => Returning personal key: %@ for uniqueID: %@ (tokens: %@)", key, uniqueID,
        describePersonalKeys());
  return key;
}

std::optional<hvx::Data> HVXPublicKeyStorage::personalPublicKeyForUniqueID(const std::string& uniqueID) {
  return _personalPublicKeyForUniqueID(uniqueID);
}

// Leaves the unique-ID map as it is. Look-ups by unique ID still give none, since they need the
// key map too, and the save armed below finds no keys and removes the stored item.
void HVXPublicKeyStorage::emptyPersonalPublicKeyCache() {
  QLLog(kKeysRegistrationLog, "Emptying personal public key cache");
  {
    std::lock_guard guard(lock_);
    personalKeyStorage_.reset();
    // What is in memory now is the whole truth: the stored keys must not come back at a load.
    loaded_ = true;
  }
  _setSaveTimer();
}

void HVXPublicKeyStorage::clearCache() {
  QLLog(kKeysRegistrationLog, "Clearing public and personal keys");
  {
    std::lock_guard guard(lock_);
    publicKeyStorage_.reset();
    personalKeyStorage_.reset();
    uniqueIDToPushTokenMap_.reset();
    loaded_ = true;  // as in emptyPersonalPublicKeyCache
  }
  _setSaveTimer();
}

// ---- loading ----

void HVXPublicKeyStorage::_loadIfNeeded() {
  std::lock_guard guard(lock_);
  if (loaded_) return;
  if (_isUnderFirstDataProtectionLock()) {
    QLLog(kKeysRegistrationLog, "We need a keychain unlock, not loading anything");
    // loaded_ stays false here and after a read error, so the next operation that needs the keys
    // tries again.
    return;
  }
  std::vector<uint8_t> data;
  int32_t status = 0;
  if (!QLGetKeychainData(&data, kKeychainService, personalKeyItemAccount(), std::nullopt, &status)) {
    if (status != static_cast<int32_t>(platform::KeychainStatus::itemNotFound)) {
      // Not "no item": what is stored is unknown, so nothing is loaded and nothing saved over it.
      QLWarn(kKeysRegistrationLog, " ** Unable to get personal public key store the first time (error: %d)", status);
      return;
    }
    QLLog(kKeysRegistrationLog, " ** Unable to get personal public key store the first time (error: %d)", status);
    // A missing item continues as empty data and so counts as loaded; otherwise a first save could
    // never create the item.
    data.clear();
  }
  // Set before decoding, so an item that is not a dictionary also counts as loaded and the next
  // save replaces or removes it.
  loaded_ = true;
  if (!data.empty()) {
    std::optional<PersonalKeyMap> stored = decodePersonalKeyItem(data);
    if (!stored) {
      QLWarn(kKeysRegistrationLog, " ** The personal key item is not a dictionary (%lu bytes); starting empty",
             data.size());
    } else if (!stored->empty()) {
      QLLog(kKeysRegistrationLog, " ** Loaded %d items for personal key cache", stored->size());
      if (!personalKeyStorage_) personalKeyStorage_.emplace();
      // A key learnt in this run is newer than the stored one of the same token.
      for (auto& [token, key] : *stored) personalKeyStorage_->emplace(token, std::move(key));
    }
  }
  QLLog(kKeysRegistrationLog, "PersonalKeyStorage LOAD");
  logPersonalKeyLines();
  if (personalKeyStorage_) {
    for (const auto& [token, key] : *personalKeyStorage_) {
      std::optional<std::string> device = deviceIDForPushToken(token);
      // A key without a known device stays in the key map and is still saved, but a look-up by
      // unique ID cannot reach it until it is stored again with its device.
      if (!device || device->empty()) continue;
      if (!uniqueIDToPushTokenMap_) uniqueIDToPushTokenMap_.emplace();
      (*uniqueIDToPushTokenMap_)[*device] = token;
    }
    QLLog(kKeysRegistrationLog, "UniqueIDToPushTokenMap LOAD: %@", describeUniqueIDMap());
  }
}

// ---- saving ----

void HVXPublicKeyStorage::_setSaveTimer() {
  // The timer belongs to the main queue, so the work is handed over there and callers may be on
  // any thread. The weak reference keeps a queued block from prolonging the store's life; if the
  // store is gone, the block does nothing.
  std::weak_ptr<HVXPublicKeyStorage> weak = weak_from_this();
  platform::Queue::main().async([weak] {
    std::shared_ptr<HVXPublicKeyStorage> strong = weak.lock();
    if (!strong) return;
    if (strong->saveTimer_) {
      // Moves the pending save instead of adding a second one, so a burst of changes ends in a
      // single write.
      strong->saveTimer_->setFireTimeInterval(kSaveDelaySeconds);
      return;
    }
    // The store owns the timer and the timer owns this closure, so a strong reference here would
    // form a cycle and keep the store alive.
    std::weak_ptr<HVXPublicKeyStorage> target = strong;
    strong->saveTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
        kSaveDelaySeconds, kSaveTimerName, false, [target](QLTimer*) {
          if (auto store = target.lock()) store->_save();
        });
  });
}

bool HVXPublicKeyStorage::hasPendingSave() const {
  platform::assertMainQueue();
  return saveTimer_ && saveTimer_->isScheduled();
}

// Writes the whole key map, not single changes. The timer is dropped first, so a change made after
// this save arms a fresh one, even when the save ends early.
void HVXPublicKeyStorage::_save() {
  platform::assertMainQueue();
  QLLog(kKeysRegistrationLog, "Saving store: %@", "HVXPublicKeyStorage");
  if (saveTimer_) {
    saveTimer_->invalidate();
    saveTimer_.reset();
  }
  std::lock_guard guard(lock_);
  if (_isUnderFirstDataProtectionLock()) {
    QLLog(kKeysRegistrationLog, "We need a keychain migration, not saving anything");
    // Remembers the lost save, because the timer is already gone;
    // systemDidLeaveFirstDataProtectionLock arms a new one from this flag.
    saveSkippedUnderFirstLock_ = true;
    return;
  }
  saveSkippedUnderFirstLock_ = false;
  // Merges the stored keys in before the item is replaced. If the item holds A and B and only C
  // was learnt so far, A, B and C are written; without this step only C would remain. After a
  // clear loaded_ is already true, so nothing comes back.
  _loadIfNeeded();
  if (!loaded_) {
    QLWarn(kKeysRegistrationLog, " => The stored personal keys could not be read, not saving over them");
    return;
  }
  // The count tells "no keys" from "keys that could not be encoded", as data is none in both
  // cases. Only the first may remove the item.
  const size_t count = personalKeyStorage_ ? personalKeyStorage_->size() : 0;
  QLLog(kKeysRegistrationLog, " => Will save %d personal keys for tokens: %@", count, describePersonalKeys());
  std::optional<hvx::Data> data;
  if (count > 0) {
    QLLog(kKeysRegistrationLog, "  => encoding...");
    data = encodePersonalKeyItem(*personalKeyStorage_);
    QLLog(kKeysRegistrationLog, "  => done encoding: %@", data);
    QLLog(kKeysRegistrationLog, "Saving personal key storage");
    logPersonalKeyLines();
    QLLog(kKeysRegistrationLog, "UniqueIDToPushTokenMap SAVE: %@", describeUniqueIDMap());
  } else {
    QLLog(kKeysRegistrationLog, "  => Skipping encoding, empty");
  }
  QLLog(kKeysRegistrationLog, "  => Data result: %@", data);
  int32_t status = 0;
  if (data && !data->empty()) {
    QLLog(kKeysRegistrationLog, "  => Will save %lu bytes", data->size());
    if (!QLSetKeychainData(*data, kKeychainService, personalKeyItemAccount(), std::nullopt, 0, &status)) {
      // A failed write is only logged; the keys stay in memory and go out whole with the next
      // save.
      QLWarn(kKeysRegistrationLog, " => Failed setting property list data data (error: %d)", status);
    }
  } else if (count == 0) {
    QLLog(kKeysRegistrationLog, "  => Will clear keychain cache");
    if (!QLRemoveKeychainData(kKeychainService, personalKeyItemAccount(), &status)) {
      QLWarn(kKeysRegistrationLog, " => Failed removing property list data data (error: %d)", status);
    }
  } else {
    QLWarn(kKeysRegistrationLog, " => The personal keys could not be encoded, the item keeps its content");
  }
}

// Main queue only, as _save asserts it. Without an armed timer there is nothing new to write.
void HVXPublicKeyStorage::runPreExitFlush() {
  if (saveTimer_ && saveTimer_->isScheduled()) _save();
}

void HVXPublicKeyStorage::systemDidLeaveFirstDataProtectionLock() {
  // Goes through the timer rather than saving at once. The flag stays set until _save gets past
  // the lock check, so a repeated call merely moves the timer.
  if (saveSkippedUnderFirstLock_) _setSaveTimer();
}

// ---- descriptions ----

std::string HVXPublicKeyStorage::describePersonalKeys() const {
  std::lock_guard guard(lock_);
  std::string text = "(";
  if (personalKeyStorage_) {
    bool first = true;
    for (const auto& [token, key] : *personalKeyStorage_) {
      if (!first) text += ", ";
      first = false;
      text += hvx::truncatedLoggingStringForBytes(token);
    }
  }
  return text + ")";
}

std::string HVXPublicKeyStorage::describeUniqueIDMap() const {
  std::lock_guard guard(lock_);
  // Keeps "no map" apart from an empty one, which would print as "{}".
  if (!uniqueIDToPushTokenMap_) return "(null)";
  std::string text = "{";
  bool first = true;
  for (const auto& [device, token] : *uniqueIDToPushTokenMap_) {
    if (!first) text += "; ";
    first = false;
    text += device + " = " + hvx::truncatedLoggingStringForBytes(token);
  }
  return text + "}";
}

void HVXPublicKeyStorage::logPersonalKeyLines() const {
  std::lock_guard guard(lock_);
  if (!personalKeyStorage_) return;
  for (const auto& [token, key] : *personalKeyStorage_) {
    QLLog(kKeysRegistrationLog, "Token %@ -- Key %@", token, key);
  }
}

}  // namespace hvx::encryption
