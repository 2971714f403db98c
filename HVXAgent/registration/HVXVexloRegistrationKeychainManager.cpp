/*
 * Keeps registration records, authentication certificates and the phone-number signature in
 * memory, backed by one keychain item. Lookups and changes first load the copy if needed, then
 * work on it under the recursive lock_. A change goes into the copy and into unsaved_; a delayed
 * save writes the whole copy and empties unsaved_ on success. If the keychain cannot be read, an
 * unloaded store stays unloaded, its saves are refused, and unsaved_ is applied over the next
 * successful read. A purge timer, armed and cancelled on the main queue, saves and drops the copy
 * after a time without use.
 */
#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"

#include <algorithm>
#include <cstdio>

#include "HVXAgent/registration/HVXRegistrationKeychainUpgrade.h"
#include "HVXAgent/registration/HVXRegistrationNames.h"
#include "HVXAgent/registration/RegistrationBlobCodec.h"
#include "HVXAgent/registration/RegistrationNotifyPoster.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/RegistrationDictionaryKeys.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/process/Process.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Queue.h"
#include "platform/system/QLSystemMonitor.h"

namespace keys = hvx::registration::keys;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

constexpr const char* kPurgeTimerName = "com.vexlo.halvix.keychain-manager";
constexpr int32_t kStatusItemNotFound = static_cast<int32_t>(platform::KeychainStatus::itemNotFound);
constexpr int32_t kStatusStoreUpgrading = static_cast<int32_t>(platform::KeychainStatus::storeUpgrading);
constexpr int32_t kStatusClassUnavailable = static_cast<int32_t>(platform::KeychainStatus::classUnavailable);

bool isNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

namespace hvx::registration {

std::shared_ptr<HVXVexloRegistrationKeychainManager> HVXVexloRegistrationKeychainManager::create() {
  // The listener and the exit hook need a shared_ptr to the finished object, so they are set up
  // here and not in the constructor.
  auto store = std::make_shared<HVXVexloRegistrationKeychainManager>(PrivateTag{});
  // An early listener, so that a reload after the system's migration comes before anyone
  // else hears of it.
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) {
    store->monitor_ = monitor;
    monitor->addEarlyListener(store);
  }
  std::weak_ptr<HVXVexloRegistrationKeychainManager> weak = store;
  // A save still pending when the daemon exits is written by the exit itself.
  platform::Process::registerPreExitFlush(kPreExitFlushName, [weak] {
    if (auto strong = weak.lock()) strong->runPreExitFlush();
  });
  return store;
}

HVXVexloRegistrationKeychainManager::~HVXVexloRegistrationKeychainManager() {
  platform::Process::unregisterPreExitFlush(kPreExitFlushName);
  if (std::shared_ptr<QLSystemMonitor> monitor = monitor_.lock()) monitor->removeEarlyListener(this);
  if (purgeTimer_) purgeTimer_->invalidate();
}

// ---- Names ----

std::string HVXVexloRegistrationKeychainManager::keychainServiceForVersion(uint32_t version) {
  // Versions above 0 share this service and are told apart by account: version 1 lies under
  // "registrationV1".
  return version == 0 ? std::string(HVXKeychainServiceNameV0) : std::string("com.vexlo.pellux");
}

std::string HVXVexloRegistrationKeychainManager::keychainAccountForVersion(uint32_t version) {
  if (version == 0) return std::string(HVXKeychainAccountNameV0);
  return "registrationV" + std::to_string(version);
}

std::string HVXVexloRegistrationKeychainManager::keychainAccessGroupForVersion(uint32_t) {
  return std::string(HVXKeychainAccessGroup);
}

// Version 1 gives "registrationV1-refused". The loading loop does not ask for that account, so
// bytes kept there are not read back as a blob.
std::string HVXVexloRegistrationKeychainManager::refusedBlobAccountForVersion(uint32_t version) {
  return keychainAccountForVersion(version) + "-refused";
}

// ---- Loading, purging ----

void HVXVexloRegistrationKeychainManager::_loadIfNeeded() {
  {
    Lock guard(lock_);
    // A read that fails leaves loaded_ false, so the next use tries again.
    if (!loaded_) readMarkingLoaded(true);
  }
  // Runs after a failed load too, because _flush then retries the read for changes that are
  // waiting. Each use sets the interval anew, which puts the purge off while the store is in use.
  _setPurgeTimer();
}

// Arming and cancelling do not take lock_ for purgeTimer_; they both run on the main queue
// instead, inline when already there and queued otherwise. The weak pointer lets a queued block do
// nothing once the store is gone.
void HVXVexloRegistrationKeychainManager::_setPurgeTimer() {
  std::weak_ptr<HVXVexloRegistrationKeychainManager> weak = weak_from_this();
  auto arm = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->purgeTimer_) {
      self->purgeTimer_->setFireTimeInterval(kPurgeIntervalSeconds);
      return;
    }
    self->purgeTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
        kPurgeIntervalSeconds, kPurgeTimerName, false, self, &HVXVexloRegistrationKeychainManager::_flush);
  };
  if (platform::Queue::main().isCurrent()) {
    arm();
  } else {
    platform::Queue::main().async(arm);
  }
}

void HVXVexloRegistrationKeychainManager::cancelPurgeTimerOnMain() {
  std::weak_ptr<HVXVexloRegistrationKeychainManager> weak = weak_from_this();
  auto cancel = [weak] {
    auto self = weak.lock();
    if (!self || !self->purgeTimer_) return;
    self->purgeTimer_->invalidate();
    self->purgeTimer_.reset();
  };
  if (platform::Queue::main().isCurrent()) {
    cancel();
  } else {
    platform::Queue::main().async(cancel);
  }
}

// Fired by the purge timer. Writes the copy and empties it if the write succeeds; the next use
// then reads the keychain again.
void HVXVexloRegistrationKeychainManager::_flush() {
  platform::assertMainQueue();
  // On the main queue the cancel runs inline, so it cannot hit the timer that the paths below arm
  // again.
  cancelPurgeTimerOnMain();
  if (hasUnsavedChangesWhileUnloaded()) {
    // Changes wait for a store that could not be read: try again, every purge interval.
    _loadIfNeeded();
    return;
  }
  bool keptAfterFailure = false;
  {
    Lock guard(lock_);
    if (!loaded_) return;
    QLLog("Forcing save of registration objects from keychain dictionary, %d entries  %d auth certs",
          registrationData_.size(), authenticationCerts_.size());
    // _saveToKeychainNow takes lock_ again, which the recursive mutex allows. Holding it across
    // both steps keeps a change from slipping in between the write and the clearing, where it
    // would be lost.
    if (_saveToKeychainNow()) {
      QLLog("Flushing registration objects from keychain dictionary, %d entries  %d auth certs",
            registrationData_.size(), authenticationCerts_.size());
      registrationData_.clear();
      authenticationCerts_.clear();
      smsSignatures_.clear();
      // Must go with the clearing: an emptied copy still marked loaded would be written over the
      // stored records by the next save.
      loaded_ = false;
    } else {
      // Dropping the copy now would lose every change the failed write held.
      QLLog("Keeping registration objects in memory, the write failed; retrying at the next purge");
      keptAfterFailure = true;
    }
  }
  if (keptAfterFailure) _setPurgeTimer();
}

// ---- Saving ----

bool HVXVexloRegistrationKeychainManager::saveToKeychain() { return _saveToKeychain(); }

// Writes on the caller's thread and reports the real outcome. It does not load first: an unloaded
// store gives false and the keychain is left alone.
bool HVXVexloRegistrationKeychainManager::saveToKeychainAtOnce() {
  Lock guard(lock_);
  if (!loaded_) return false;
  return _saveToKeychainNow();
}

bool HVXVexloRegistrationKeychainManager::_saveToKeychain() {
  {
    Lock guard(lock_);
    // Changes made within the delay share one write: the first sets the mark and schedules, and
    // those after it find the mark set and add no block. The write takes the copy as it stands
    // when the block runs.
    if (!savePending_) {
      savePending_ = true;
      std::weak_ptr<HVXVexloRegistrationKeychainManager> weak = weak_from_this();
      ql_dispatch_after(
          [weak] {
            if (auto self = weak.lock()) self->_saveToKeychainNow();
          },
          kSaveDelaySeconds);
    }
  }
  postChangedNotification();
  // True means that a save is scheduled, not that it succeeded; saveToKeychainAtOnce gives the
  // outcome.
  return true;
}

// Writes the whole copy as one item, so an incomplete copy must not get past the loaded_ check. On
// failure unsaved_ is kept, and the purge or a later change writes again.
bool HVXVexloRegistrationKeychainManager::_saveToKeychainNow() {
  bool saved = false;
  {
    Lock guard(lock_);
    if (!loaded_) {
      // Nothing in memory to write; clearing the mark lets the next change schedule its write.
      savePending_ = false;
      QLLog("** We haven't loaded anything, ignoring save to keychain **");
      return false;
    }
    // Cleared whatever the outcome, so a later change schedules its own write. A block already
    // queued is not cancelled and writes the copy once more.
    savePending_ = false;
    QLLog("** Saving registration data to keychain: Begin **");
    hvx::Value::Array entries;
    for (const Registration& registration : registrationData_) {
      QLLog("  => Adding registration for service: %@  ID: %@  to keychain dictionary", registration->serviceType(),
            QLTruncatedLoggingStringForString(registration->mainID().value_or("")));
      QLLog("     => Registration %@", registration->description());
      std::optional<hvx::ValueDictionary> dictionary = registration->dictionaryRepresentation();
      if (dictionary) {
        QLLog("    => Dictionary has %lu key-value pairs", dictionary->size());
        entries.emplace_back(std::move(*dictionary));
      } else {
        QLLog("    => Not saving, got a nil dictionary representation");
      }
    }
    QLLog("Final keychain data array count: %lu", entries.size());
    hvx::ValueDictionary blob;
    // Empty parts are left out, while the version is always written. With no records, certificates
    // or signatures the blob holds the version alone, which _reloadFromDictionary turns into an
    // empty copy.
    if (!entries.empty()) blob.set(std::string(keys::kBlobData), std::move(entries));
    blob.set(std::string(keys::kBlobVersion), uint64_t{HVXKeychainBlobCurrentVersion});
    if (!authenticationCerts_.empty()) {
      std::vector<std::string> users;
      hvx::ValueDictionary certs;
      for (const auto& [user, cert] : authenticationCerts_) {
        certs.set(user, cert);
        users.push_back(QLTruncatedLoggingStringForString(user));
      }
      QLLog("  => Adding %lu auth certs for users %@", certs.size(), users);
      blob.set(std::string(keys::kBlobAuthCerts), std::move(certs));
    } else {
      QLLog("  => We don't have any auth certs to save");
    }
    if (!smsSignatures_.empty()) {
      hvx::ValueDictionary signatures;
      for (const auto& [name, value] : smsSignatures_) signatures.set(name, value);
      QLLog("  => Adding %lu SMS signatures", signatures.size());
      blob.set(std::string(keys::kBlobSMSSignatures), std::move(signatures));
    } else {
      QLLog("  => We don't have any SMS signatures to save");
    }

    hvx::PlistEncodeResult encoded = hvx::registration::encodeRegistrationBlob(blob);
    if (!encoded) {
      QLLog("Unable to build property list data: %@", encoded.error);
    } else {
      const uint32_t version = HVXKeychainBlobCurrentVersion;
      const std::string service = keychainServiceForVersion(version);
      const std::string account = keychainAccountForVersion(version);
      const std::string group = keychainAccessGroupForVersion(version);
      QLLog("Saving %d bytes under service: %@   account: %@   accessGroup: %@", encoded.bytes->size(), service,
            account, group);
      int32_t status = 0;
      saved = QLSetKeychainData(*encoded.bytes, service, account, group, 0, &status);
      if (!saved) QLLog("Unable to save registrations to keychain (error: %d)", status);
      // The copy just stored holds every change kept aside.
      if (saved) unsaved_.clear();
    }
    QLLog("** Saving registration data to keychain: Done **");
  }
  postChangedNotification();
  return saved;
}

// Writes at once, since a delayed block might not run before the process ends. If the store still
// cannot be read, loaded_ stays false and the save returns without touching the keychain.
void HVXVexloRegistrationKeychainManager::runPreExitFlush() {
  Lock guard(lock_);
  // One more read, so that changes made while the store could not be read reach it if it can now.
  if (!loaded_ && !unsaved_.empty()) readMarkingLoaded(true);
  if (savePending_ || !unsaved_.empty()) _saveToKeychainNow();
}

void HVXVexloRegistrationKeychainManager::postChangedNotification() {
  hvx::registration::postNotifyName(HVXRegistrationKeychainChangedNotification);
}

// ---- Reading ----

void HVXVexloRegistrationKeychainManager::reloadFromKeychain() {
  Lock guard(lock_);
  // Passing false refreshes a loaded copy but keeps an unloaded store unloaded, so its next use
  // reads again.
  readMarkingLoaded(false);
}

// Expects lock_ to be held, as the callers here do. wasLoaded is remembered because loaded_ is
// forced to true during the read and has to be put back if the read fails.
void HVXVexloRegistrationKeychainManager::readMarkingLoaded(bool markLoaded) {
  const bool wasLoaded = loaded_;
  // The changes of the read itself (a legacy secret moved in, a phone record repaired) are
  // kept apart from those already aside, which are newer and go over them.
  std::vector<UnsavedChange> aside = std::move(unsaved_);
  unsaved_.clear();
  // The records read below ask the store for their signature and certificate: those calls
  // must see the copy being built, not start another load.
  loaded_ = true;
  if (readFromCredentialStore() == ReadOutcome::unavailable) {
    // An unloaded store stays unloaded and reads again at the next use; a loaded copy stays the
    // truth, since dropping it would lose changes not yet written.
    loaded_ = wasLoaded;
    unsaved_ = std::move(aside);  // a read that found nothing readable changed nothing
    return;
  }
  const size_t reapplied = aside.size();
  if (reapplied > 0) QLLog("Applying %lu registration changes not yet saved over what was read", reapplied);
  // Replayed in the order they were made, so removing all records and then adding one ends with
  // that one present. Each is noted again because the read has not stored it; it stays until a
  // write succeeds.
  for (UnsavedChange& change : aside) {
    applyToCopy(change);
    noteUnsaved(std::move(change));
  }
  // _loadIfNeeded passes true and ends loaded. reloadFromKeychain passes false, so the result is
  // whatever wasLoaded was.
  loaded_ = wasLoaded || markLoaded;
  // Written with the next save, as any change.
  if (reapplied > 0 && loaded_) _saveToKeychain();
}

bool HVXVexloRegistrationKeychainManager::hasUnsavedChangesWhileUnloaded() {
  Lock guard(lock_);
  return !loaded_ && !unsaved_.empty();
}

void HVXVexloRegistrationKeychainManager::systemDidFinishMigration() {
  QLLog("Reloading keychain information: %@", "system migration finished");
  reloadFromKeychain();
}

void HVXVexloRegistrationKeychainManager::systemDidLeaveFirstDataProtectionLock() {
  platform::assertMainQueue();
  // Keychain items can become readable at the first unlock, so waiting changes are tried again
  // now. Without such changes the read is left to the next use.
  if (hasUnsavedChangesWhileUnloaded()) _loadIfNeeded();
}

// Tries the current version first, then older ones, and takes the first blob that has bytes. The
// result loaded means that the copy was rebuilt, perhaps as empty; unavailable means that the
// stored state is unknown, so an unloaded store must not start saving.
HVXVexloRegistrationKeychainManager::ReadOutcome HVXVexloRegistrationKeychainManager::readFromCredentialStore() {
  std::optional<hvx::Data> found;
  uint32_t foundVersion = 0;
  // The counter is signed so that it can reach -1 and end the loop; an unsigned one would wrap
  // from 0 to a huge number. With a current version of 1 it tries 1, then 0.
  for (int64_t v = HVXKeychainBlobCurrentVersion; v >= 0; --v) {
    const uint32_t version = static_cast<uint32_t>(v);
    const std::string service = keychainServiceForVersion(version);
    const std::string account = keychainAccountForVersion(version);
    const std::string group = keychainAccessGroupForVersion(version);
    QLLog("Attempting to load V%d keychain blob from service: %@   account: %@   accessGroup: %@", version, service,
          account, group);
    hvx::Data data;
    int32_t status = 0;
    if (QLGetKeychainData(&data, service, account, group, &status)) {
      if (!data.empty()) {
        QLLog("  => Found V%d keychain blob", version);
        found = std::move(data);
        foundVersion = version;
        break;
      }
      continue;
    }
    if (status == kStatusItemNotFound) {
      QLLog("  => No blob found in keychain");
      continue;
    }
    if (status == kStatusStoreUpgrading || status == kStatusClassUnavailable) {
      // Not readable yet (store upgrading, or locked since start): starting empty would later
      // overwrite the stored blob, so stay unloaded and read again at the next use.
      QLLog("  => Keychain upgrade pending, waiting to load registrations...");
      return ReadOutcome::unavailable;
    }
    if (status != 0) QLLog("  => Failed to get keychain blob (error: %d)", status);
    // The item may exist but could not be read (an I/O error, a damaged row): trying an older
    // version or starting empty would let the next save overwrite it, so wait for the next use.
    if (status != 0) return ReadOutcome::unavailable;
  }

  // No version holds a blob, as on a first start. An empty copy is then the true state and may be
  // saved.
  if (!found) {
    _reloadFromDictionary(nullptr);
    return ReadOutcome::loaded;
  }
  hvx::registration::DecodedRegistrationBlob decoded = hvx::registration::decodeRegistrationBlob(*found);
  if (!decoded) {
    QLLog("Unable to parse property list: %@", decoded.error);
    // If the bytes cannot be copied aside, the stored item is their one place, so an unloaded
    // store stays unloaded and its saves are refused.
    if (!keepRefusedBlob(foundVersion, *found)) {
      return ReadOutcome::unavailable;
    }
    _reloadFromDictionary(nullptr);
    return ReadOutcome::loaded;
  }
  if (decoded.version < HVXKeychainBlobCurrentVersion) {
    QLLog("Keychain dictionary V%d needs upgrade", decoded.version);
    // The upgraded form exists in memory at first. It reaches the current version's item with the
    // next save, and the older item is not removed here.
    std::optional<hvx::ValueDictionary> upgraded = HVXRegistrationKeychainUpgradeBlob(&*decoded.dictionary);
    _reloadFromDictionary(upgraded ? &*upgraded : nullptr);
  } else {
    _reloadFromDictionary(&*decoded.dictionary);
  }
  return ReadOutcome::loaded;
}

bool HVXVexloRegistrationKeychainManager::keepRefusedBlob(uint32_t version, const hvx::Data& bytes) {
  // The refused bytes stay where they are and are copied aside for repair before the store
  // starts empty (the next save replaces the item of the current version).
  const std::string service = keychainServiceForVersion(version);
  const std::string aside = refusedBlobAccountForVersion(version);
  QLLog("Keeping invalid keychain data (V%d) for service: %@   account: %@   under account: %@", version, service,
        keychainAccountForVersion(version), aside);
  int32_t status = 0;
  if (!QLSetKeychainData(bytes, service, aside, keychainAccessGroupForVersion(version), 0, &status)) {
    QLLog("  => Unable to keep invalid keychain blob (error: %d), waiting to load registrations...", status);
    return false;
  }
  return true;
}

// Replaces the copy with what the dictionary holds; null gives an empty copy. Signatures are
// filled in before the records because the repair of phone-number records further down reads them.
void HVXVexloRegistrationKeychainManager::_reloadFromDictionary(const hvx::ValueDictionary* dictionary) {
  Lock guard(lock_);
  registrationData_.clear();
  authenticationCerts_.clear();
  smsSignatures_.clear();
  if (dictionary) {
    if (const hvx::Value* certs = dictionary->find(keys::kBlobAuthCerts); certs && certs->dictionaryValue()) {
      std::vector<std::string> users;
      for (const auto& [user, cert] : *certs->dictionaryValue()) {
        if (const hvx::Data* bytes = cert.dataValue()) {
          authenticationCerts_[user] = *bytes;
          users.push_back(QLTruncatedLoggingStringForString(user));
        }
      }
      QLLog("Loaded %d auth certs for users %@", authenticationCerts_.size(), users);
    }
    if (const hvx::Value* signatures = dictionary->find(keys::kBlobSMSSignatures);
        signatures && signatures->dictionaryValue()) {
      for (const auto& [name, value] : *signatures->dictionaryValue()) {
        if (const std::string* text = value.stringValue()) smsSignatures_[name] = *text;
      }
      QLLog("Loaded %d sms signatures", smsSignatures_.size());
    }
  }
  const hvx::Value::Array* entries = nullptr;
  if (dictionary) {
    if (const hvx::Value* data = dictionary->find(keys::kBlobData)) entries = data->arrayValue();
  }
  const size_t entryCount = entries ? entries->size() : 0;
  QLLog("Reloading registration objects from keychain dictionary, %d entries", entryCount);
  if (!entries) return;

  // Entries for these two services are loaded first and the rest after them, each group in stored
  // order: other, "Qalmo", other, "Pellux" becomes "Qalmo", "Pellux", other, other. The order
  // matters later, as addToCopy drops from the front when the list is over its maximum.
  auto isProductEntry = [](const hvx::Value& entry) {
    std::optional<std::string> service = entry.get<std::string>(keys::kService);
    return service && (*service == "Qalmo" || *service == "Pellux");
  };
  // Null when the entry does not make a record; both loops then skip it. Entries upgraded from V0
  // hand their old dictionary on as the migration context.
  auto recordFrom = [](const hvx::Value& entry) -> Registration {
    Registration record = HVXVexloRegistration::initWithDictionary(entry);
    if (record) record->setMigrationContext(entry.get<hvx::ValueDictionary>(keys::kMigratedV0Dictionary));
    return record;
  };
  for (const hvx::Value& entry : *entries) {
    if (!isProductEntry(entry)) continue;
    if (Registration record = recordFrom(entry)) registrationData_.push_back(std::move(record));
  }
  std::optional<std::string> storedMainID;
  // This goes through _loadIfNeeded and takes lock_ again, which works because readMarkingLoaded
  // has already set loaded_ and the lock is recursive. storedMainID is filled in only along with a
  // non-empty signature.
  std::optional<std::string> storedSignature = smsSignatureAndMainID(&storedMainID);
  for (const hvx::Value& entry : *entries) {
    if (isProductEntry(entry)) continue;
    Registration record = recordFrom(entry);
    if (!record) continue;
    if (record->registrationType() == kHVXRegistrationTypePhoneNumber) {
      std::optional<hvx::SensitiveString> token = record->authenticationToken();
      // If either half is missing, both are taken from the stored pair, so that they belong
      // together: a record with a main ID but an empty token gets the stored main ID as well, if
      // there is one.
      if (!token || token->empty() || !isNonEmpty(record->mainID())) {
        if (isNonEmpty(storedMainID)) record->setMainID(storedMainID);
        if (isNonEmpty(storedSignature)) record->setAuthenticationToken(hvx::SensitiveString(*storedSignature));
      }
    }
    registrationData_.push_back(std::move(record));
  }
  if (registrationData_.size() < entryCount) {
    QLLog("Expected to load %d registration objects, but only loaded %d", entryCount, registrationData_.size());
  }
}

// ---- Records ----

std::vector<HVXVexloRegistrationKeychainManager::Registration> HVXVexloRegistrationKeychainManager::registrations() {
  // Loading comes before locking here and in the calls below. The result is a separate list, so
  // later adds and removals do not change it, though its entries point at the same records.
  _loadIfNeeded();
  Lock guard(lock_);
  return registrationData_;
}

HVXVexloRegistrationKeychainManager::Registration
HVXVexloRegistrationKeychainManager::registrationWithServiceTypeRegistrationTypeValue(
    const std::optional<std::string>& serviceType, int64_t registrationType, const std::optional<std::string>& value) {
  QLLog("Looking up registration with service type: %@  registration type: %@   value: %@", serviceType,
        StringForHVXRegistrationType(registrationType), QLTruncatedLoggingStringForString(value.value_or("")));
  _loadIfNeeded();
  Lock guard(lock_);
  for (const Registration& registration : registrationData_) {
    if (registration->registrationType() != registrationType || registration->serviceType() != serviceType) continue;
    // Without a value on both sides there is no match, so a lookup with no value returns null. The
    // first match in list order wins.
    std::optional<std::string> comparison = registration->_keychain_comparisonValue();
    if (comparison && value && *comparison == *value) return registration;
  }
  return nullptr;
}

bool HVXVexloRegistrationKeychainManager::addRegistration(const Registration& registration) {
  _loadIfNeeded();
  Lock guard(lock_);
  if (!registration) return false;
  // The order is copy, note, save. While the keychain cannot be read, the delayed save is refused
  // and the note carries the record into the next successful read, so true means accepted, not
  // stored.
  addToCopy(registration);
  noteUnsaved(UnsavedChange::ofRecord(UnsavedChange::Kind::addRegistration, registration));
  _saveToKeychain();
  return true;
}

bool HVXVexloRegistrationKeychainManager::removeRegistration(const Registration& registration) {
  _loadIfNeeded();
  Lock guard(lock_);
  QLLog("Removing registration : %@", registration ? registration->description() : std::string("(null)"));
  if (!registration || !removeFromCopy(registration)) {
    QLLog("  => No matching registration found to remove");
    return false;
  }
  noteUnsaved(UnsavedChange::ofRecord(UnsavedChange::Kind::removeRegistration, registration));
  _saveToKeychain();
  return true;
}

bool HVXVexloRegistrationKeychainManager::removeAllRegistrations() {
  _loadIfNeeded();
  Lock guard(lock_);
  QLLog("Removing all registrations");
  if (!loaded_) {
    // The stored records are not in memory: emptying the copy would remove none of them.
    QLLog("** We haven't loaded anything, not removing registrations **");
    return false;
  }
  registrationData_.clear();
  noteUnsaved(UnsavedChange::ofRecord(UnsavedChange::Kind::removeAllRegistrations, nullptr));
  // Written at once, so the result tells whether the keychain took the change. If the write fails,
  // the noted removal stays and is applied again over a later read.
  return _saveToKeychainNow();
}

void HVXVexloRegistrationKeychainManager::addToCopy(const Registration& registration) {
  // The same entry goes first, so that replacing a record never costs another one its place.
  removeFromCopy(registration);
  // The check comes before the push, so the list can hold one more than kMaxRegistrations. At
  // exactly the maximum nothing is dropped and the push makes it one over; at one over, the first
  // entry goes and the push restores that size.
  if (registrationData_.size() > kMaxRegistrations) {
    QLLog(" => Removing first keychain entry, we're over max of %d entries", kMaxRegistrations);
    registrationData_.erase(registrationData_.begin());
  }
  registrationData_.push_back(registration);
}

bool HVXVexloRegistrationKeychainManager::removeFromCopy(const Registration& registration) {
  // Matches by _keychain_isEqual, not by pointer, so a different object for the same entry can be
  // found too. The first match alone is taken out.
  auto same = std::find_if(registrationData_.begin(), registrationData_.end(),
                           [&](const Registration& stored) { return stored->_keychain_isEqual(*registration); });
  if (same == registrationData_.end()) return false;
  registrationData_.erase(same);
  return true;
}

// ---- Changes not yet stored ----

void HVXVexloRegistrationKeychainManager::applyToCopy(const UnsavedChange& change) {
  using Kind = UnsavedChange::Kind;
  // Uses the copy helpers and not the public setters, which would load, note the change and
  // schedule a save themselves.
  switch (change.kind) {
    case Kind::addRegistration: addToCopy(change.registration); break;
    case Kind::removeRegistration: removeFromCopy(change.registration); break;
    case Kind::removeAllRegistrations: registrationData_.clear(); break;
    case Kind::authenticationCert: setCertInCopy(change.userID, change.cert); break;
    case Kind::smsSignature: setSignatureInCopy(change.signature, change.mainID); break;
  }
}

// Keeps unsaved_ to the changes that still matter for a replay. Adding A, removing A and adding B
// leaves "remove A, add B": the removal stays because the stored blob may still hold A.
void HVXVexloRegistrationKeychainManager::noteUnsaved(UnsavedChange change) {
  using Kind = UnsavedChange::Kind;
  auto isRecordChange = [](const UnsavedChange& c) {
    return c.kind == Kind::addRegistration || c.kind == Kind::removeRegistration ||
           c.kind == Kind::removeAllRegistrations;
  };
  auto overridden = [&](const UnsavedChange& earlier) {
    switch (change.kind) {
      case Kind::addRegistration:
      case Kind::removeRegistration:
        // An earlier removeAllRegistrations is not overridden by a later add, since the replay
        // needs it to clear the stored records first.
        return (earlier.kind == Kind::addRegistration || earlier.kind == Kind::removeRegistration) &&
               earlier.registration->_keychain_isEqual(*change.registration);
      case Kind::removeAllRegistrations: return isRecordChange(earlier);
      case Kind::authenticationCert: return earlier.kind == Kind::authenticationCert && earlier.userID == change.userID;
      case Kind::smsSignature: return earlier.kind == Kind::smsSignature;
    }
    return false;
  };
  // Comes before the push, or the new change would match its own rule and be erased.
  std::erase_if(unsaved_, overridden);
  unsaved_.push_back(std::move(change));
  // Applied over any copy, only the last adds survive the record cap: older ones need no keeping.
  auto isAdd = [](const UnsavedChange& c) { return c.kind == Kind::addRegistration; };
  // The limit is one above the maximum because addToCopy lets the list reach that size. Each call
  // adds one change at most, so dropping the oldest add gets back to the limit.
  if (static_cast<size_t>(std::count_if(unsaved_.begin(), unsaved_.end(), isAdd)) > kMaxRegistrations + 1) {
    unsaved_.erase(std::find_if(unsaved_.begin(), unsaved_.end(), isAdd));
  }
}

// ---- Certificates and the phone-number signature ----

std::optional<hvx::Data> HVXVexloRegistrationKeychainManager::authenticationCertForID(
    const std::optional<std::string>& userID) {
  if (!isNonEmpty(userID)) return std::nullopt;
  _loadIfNeeded();
  Lock guard(lock_);
  auto found = authenticationCerts_.find(*userID);
  if (found == authenticationCerts_.end()) return std::nullopt;
  return found->second;
}

void HVXVexloRegistrationKeychainManager::setAuthenticationCertForID(const std::optional<hvx::Data>& cert,
                                                                      const std::optional<std::string>& userID) {
  if (!isNonEmpty(userID)) return;
  QLLog("Setting HVX auth cert: %p   for ID: %@", cert ? static_cast<const void*>(cert->data()) : nullptr,
        QLTruncatedLoggingStringForString(*userID));
  _loadIfNeeded();
  Lock guard(lock_);
  setCertInCopy(*userID, cert);
  UnsavedChange change;
  change.kind = UnsavedChange::Kind::authenticationCert;
  change.userID = *userID;
  // An absent certificate is noted too, so that a replay deletes the user's stored one.
  change.cert = cert;
  noteUnsaved(std::move(change));
  _saveToKeychain();
}

void HVXVexloRegistrationKeychainManager::setCertInCopy(const std::string& userID,
                                                        const std::optional<hvx::Data>& cert) {
  if (cert) {
    authenticationCerts_[userID] = *cert;
  } else {
    authenticationCerts_.erase(userID);
  }
}

std::optional<std::string> HVXVexloRegistrationKeychainManager::smsSignatureAndMainID(
    std::optional<std::string>* mainID) {
  _loadIfNeeded();
  Lock guard(lock_);
  std::optional<std::string> signature;
  std::optional<std::string> storedMainID;
  if (auto found = smsSignatures_.find(std::string(keys::kSMSSignature)); found != smsSignatures_.end()) {
    signature = found->second;
  }
  if (auto found = smsSignatures_.find(std::string(keys::kSMSSignatureMainID)); found != smsSignatures_.end()) {
    storedMainID = found->second;
  }
  // mainID may be null, and what it points at is left unchanged when there is no non-empty
  // signature.
  if (isNonEmpty(signature) && mainID) *mainID = storedMainID;
  QLLog("Returning SMS main ID: %@   signature: %@", QLTruncatedLoggingStringForString(storedMainID.value_or("")),
        QLTruncatedLoggingStringForString(signature.value_or("")));
  return signature;
}

void HVXVexloRegistrationKeychainManager::setSMSSignatureMainID(const std::optional<std::string>& signature,
                                                                const std::optional<std::string>& mainID) {
  QLLog("Setting SMS main ID: %@   signature: %@", QLTruncatedLoggingStringForString(mainID.value_or("")),
        QLTruncatedLoggingStringForString(signature.value_or("")));
  _loadIfNeeded();
  Lock guard(lock_);
  setSignatureInCopy(signature, mainID);
  UnsavedChange change;
  change.kind = UnsavedChange::Kind::smsSignature;
  change.signature = signature;
  change.mainID = mainID;
  noteUnsaved(std::move(change));
  _saveToKeychain();
}

void HVXVexloRegistrationKeychainManager::setSignatureInCopy(const std::optional<std::string>& signature,
                                                             const std::optional<std::string>& mainID) {
  // The two are stored as a pair or not at all: a signature given with an empty main ID erases
  // both, as does passing neither.
  if (isNonEmpty(signature) && isNonEmpty(mainID)) {
    smsSignatures_[std::string(keys::kSMSSignature)] = *signature;
    smsSignatures_[std::string(keys::kSMSSignatureMainID)] = *mainID;
  } else {
    smsSignatures_.erase(std::string(keys::kSMSSignature));
    smsSignatures_.erase(std::string(keys::kSMSSignatureMainID));
  }
}

// ---- Tests ----

bool HVXVexloRegistrationKeychainManager::isLoadedForTesting() {
  // Looks at the flag without loading, so that the check does not change what it reports.
  Lock guard(lock_);
  return loaded_;
}

bool HVXVexloRegistrationKeychainManager::isSavePendingForTesting() {
  Lock guard(lock_);
  return savePending_;
}

size_t HVXVexloRegistrationKeychainManager::unsavedChangeCountForTesting() {
  // Counts what noteUnsaved has kept, so two changes to one user's certificate count as one.
  Lock guard(lock_);
  return unsaved_.size();
}

}  // namespace hvx::registration
