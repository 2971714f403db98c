/*
 * Holds the paired devices in memory behind one mutex and writes the full list through the
 * persister when an operation saves. Public methods check their arguments, then enter the critical
 * section; the methods with "critical" in their names that touch the list expect the lock to be
 * held already. Changes run as transactions: a block edits the list, usually saves it, and its
 * false result puts the previous list back, so memory does not run ahead of a failed save. Records
 * are replaced and not edited, which lets callers keep the references they were given after the
 * lock is released.
 */
#include "HVXAgent/pairing/HVXPairedDeviceRepository.h"

#include <cassert>
#include <cstdio>
#include <utility>

#include "HVXAgent/pairing/HVXPairedDeviceActivationResult.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/log/Logging.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::pairing {
namespace {

constexpr hvx::LogHandle kRepositoryLog = OSLogHandleForRegistrationCategory("PairedDeviceRepo");
constexpr hvx::LogHandle kDeviceStateLog = OSLogHandleForRegistrationCategory("DeviceState");
constexpr hvx::LogHandle kWarningLog = OSLogHandleForRegistrationCategory("Warning");
// The largest size_t, which cannot be the index of a list element.
constexpr size_t kNone = static_cast<size_t>(-1);

// The placeholder identifier names no particular device; lookups resolve it to whichever one is
// active.
bool isPlaceholder(std::string_view cbuuid) { return hvx::asciiEqualIgnoringCase(cbuuid, kHVXDefaultPairedDeviceID); }

// A missing identifier becomes the empty string, so callers need just one check for both. The
// reference must not be null.
std::string identifierOf(const PairedDeviceRef& device) { return device->cbuuid().value_or(std::string()); }

// A new string counts as a change only when it is non-empty and differs ignoring case.
bool stringChanged(const std::string& proposed, const std::optional<std::string>& stored) {
  // An absent stored value compares as empty. With "17A5" stored, "17a5" and "" are no change and
  // "17B1" is one; with nothing stored, "17A5" is a change.
  return !proposed.empty() && !hvx::asciiEqualIgnoringCase(proposed, stored.value_or(std::string()));
}

}  // namespace

// The persister must not be null: loads and saves call it without a check.
HVXPairedDeviceRepository::HVXPairedDeviceRepository(std::shared_ptr<HVXPairedDevicePersister> persister)
    : persister_(std::move(persister)) {}

// ---- the lock ----

void HVXPairedDeviceRepository::_accessPairedDevicesInCriticalSectionWithBlock(
    const std::function<void()>& block) const {
  // The mutex is not recursive, so a block that called a public method of the same repository
  // would lock it twice on one thread. The assertion reports that before the lock is tried, in
  // builds that keep assertions.
  assert(lockHolder_.load() != std::this_thread::get_id() &&
         "a paired-device repository operation was called from inside its critical section");
  std::lock_guard<std::mutex> lock(pairedDevicesLock_);
  lockHolder_.store(std::this_thread::get_id());
  // Declared after the lock guard and therefore destroyed before it: the holder is cleared while
  // the mutex is still held. In the other order, this thread could wipe the identifier that the
  // next holder had just stored. It also runs when the block throws.
  struct Release {
    std::atomic<std::thread::id>& holder;
    ~Release() { holder.store(std::thread::id()); }
  } release{lockHolder_};
  block();
}

bool HVXPairedDeviceRepository::_performTransactionInCriticalSectionWithBlock(const std::function<bool()>& block) {
  bool result = false;
  // The locked block returns nothing, so the outcome travels through the captured variable.
  _accessPairedDevicesInCriticalSectionWithBlock([&] { result = _criticalPerformTransactionWithBlock(block); });
  return result;
}

bool HVXPairedDeviceRepository::_criticalPerformTransactionWithBlock(const std::function<bool()>& block) {
  // Records are immutable, so copying the list of references is a complete snapshot.
  std::vector<PairedDeviceRef> snapshot = pairedDevices_;
  const bool result = block();
  // The rollback covers memory only. A block must return false when its save fails, or the list
  // would keep a change that storage does not hold.
  if (!result) pairedDevices_ = std::move(snapshot);
  return result;
}

// ---- critical operations ----

size_t HVXPairedDeviceRepository::_criticalIndexOfCBUUID(std::string_view cbuuid) const {
  // Identifiers match without regard to ASCII case. Records join the list through
  // _criticalPutPairedDevice, which replaces a match, so the first hit is the only one.
  for (size_t i = 0; i < pairedDevices_.size(); ++i) {
    if (hvx::asciiEqualIgnoringCase(identifierOf(pairedDevices_[i]), cbuuid)) return i;
  }
  return kNone;
}

void HVXPairedDeviceRepository::_criticalLoadPairedDeviceArray(const std::vector<PairedDeviceRef>& devices) {
  pairedDevices_.clear();
  // Going through the put merges duplicates: the later record wins but takes the earlier one's
  // place. Stored identifiers A, B, a load as a, B.
  for (const PairedDeviceRef& device : devices) {
    if (!device || identifierOf(device).empty()) {
      hvx::logWarning(kWarningLog, "Loaded a paired device from storage with an empty/missing CBUUID: %@", device);
      continue;
    }
    _criticalPutPairedDevice(device);
  }
}

PairedDeviceRef HVXPairedDeviceRepository::_criticalPairedDeviceWithCBUUID(std::string_view cbuuid) const {
  // The placeholder is resolved before the search, so it gives null when no device is active.
  if (isPlaceholder(cbuuid)) return _criticalActivePairedDevice();
  const size_t index = _criticalIndexOfCBUUID(cbuuid);
  return index == kNone ? nullptr : pairedDevices_[index];
}

void HVXPairedDeviceRepository::_criticalPutPairedDevice(const PairedDeviceRef& device) {
  hvx::logDefault(kDeviceStateLog, "Putting paired device %@", device);
  const std::string cbuuid = identifierOf(device);
  // Refusing empty identifiers here keeps them out of the list, whichever operation makes the
  // change.
  if (cbuuid.empty()) {
    hvx::logWarning(kWarningLog, "Cannot store a paired device with an empty CBUUID");
    return;
  }
  const size_t index = _criticalIndexOfCBUUID(cbuuid);
  if (index == kNone) {
    pairedDevices_.push_back(device);
  } else {
    // Replacing in place keeps the device's position, and with it the order in which the list is
    // saved.
    pairedDevices_[index] = device;
  }
}

bool HVXPairedDeviceRepository::_criticalRemovePairedDeviceWithCBUUID(std::string_view cbuuid) {
  // The identifier is searched for as given: unlike in _criticalPairedDeviceWithCBUUID, the
  // placeholder does not stand for the active device here.
  const size_t index = _criticalIndexOfCBUUID(cbuuid);
  if (index == kNone) return false;
  pairedDevices_.erase(pairedDevices_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

PairedDeviceRef HVXPairedDeviceRepository::_criticalActivePairedDevice() const {
  for (const PairedDeviceRef& device : pairedDevices_) {
    if (device->isActive()) return device;
  }
  return nullptr;
}

void HVXPairedDeviceRepository::_criticalPerformPairedDeviceDeactivation() {
  // Stops at the first active record, so it relies on at most one being active. The put overwrites
  // the very element the loop's reference names, and the return follows at once.
  for (const PairedDeviceRef& device : pairedDevices_) {
    if (!device->isActive()) continue;
    hvx::logDefault(kRepositoryLog, "%s Deactivating paired device with CBUUID: %@", __func__, device->cbuuid());
    _criticalPutPairedDevice(HVXPairedDevice::initWithPairedDeviceIsActive(device, false));
    return;
  }
}

int64_t HVXPairedDeviceRepository::_criticalActivatePairedDeviceWithCBUUID(std::string_view cbuuid) {
  // Clearing the old flag first keeps two devices from being active together. If A is active and B
  // is asked for, A is cleared, then B is found, set and saved. The order also matters for the
  // placeholder: with A just cleared it resolves to nothing, the result is the unknown-identifier
  // code, and the caller's transaction makes A active again.
  _criticalPerformPairedDeviceDeactivation();
  PairedDeviceRef device = _criticalPairedDeviceWithCBUUID(cbuuid);
  if (!device) {
    hvx::logDefault(kRepositoryLog, "%s Cannot activate an unknown paired device. CBUUID: %@", __func__, cbuuid);
    return HVXPairedDeviceActivationResultUnknownCBUUID;
  }
  // A device that was already active has been cleared above and is set again here, so activating
  // it once more saves the list and gives success.
  _criticalPutPairedDevice(HVXPairedDevice::initWithPairedDeviceIsActive(device, true));
  return _criticalPersistState() ? HVXPairedDeviceActivationResultSuccess
                                 : HVXPairedDeviceActivationResultKeychainFailure;
}

// Saves the list as it stands, so the change has to be made in memory first. The lock must be
// held.
bool HVXPairedDeviceRepository::_criticalPersistState() { return persister_->savePairedDevices(pairedDevices_); }

// ---- public operations ----

bool HVXPairedDeviceRepository::loadPairedDevicesFromStorage() {
  std::optional<std::vector<PairedDeviceRef>> loaded = persister_->loadPairedDevices();
  // Storage has been read by now, so the lock is held only while the list is swapped. A failed
  // load also replaces the list, with an empty one; only the return value tells it from an empty
  // store.
  _accessPairedDevicesInCriticalSectionWithBlock(
      [&] { _criticalLoadPairedDeviceArray(loaded ? *loaded : std::vector<PairedDeviceRef>()); });
  return loaded.has_value();
}

PairedDeviceRef HVXPairedDeviceRepository::pairedDeviceWithCBUUID(std::string_view cbuuid) const {
  if (cbuuid.empty()) {
    hvx::logWarning(kWarningLog, "Cannot retrieve a paired device with an empty CBUUID.");
    return nullptr;
  }
  PairedDeviceRef found;
  _accessPairedDevicesInCriticalSectionWithBlock([&] { found = _criticalPairedDeviceWithCBUUID(cbuuid); });
  // Logged once the lock has been released; the found reference stays valid because it shares
  // ownership of the record.
  if (!found) hvx::logWarning(kWarningLog, "Cannot retrieve a paired device with CBUUID: %@", cbuuid);
  return found;
}

bool HVXPairedDeviceRepository::containsPairedDeviceWithCBUUID(std::string_view cbuuid) const {
  // A negative answer also logs the lookup's warning, and the placeholder counts as contained
  // while a device is active.
  return pairedDeviceWithCBUUID(cbuuid) != nullptr;
}

std::vector<PairedDeviceRef> HVXPairedDeviceRepository::allPairedDevices() const {
  std::vector<PairedDeviceRef> all;
  // Copies references, not records. The caller's list stays as it was at this moment, whatever is
  // added or removed later.
  _accessPairedDevicesInCriticalSectionWithBlock([&] { all = pairedDevices_; });
  return all;
}

std::vector<PairedDeviceRef> HVXPairedDeviceRepository::pairedDevicesWithIsPairingValue(bool isPairing) const {
  std::vector<PairedDeviceRef> matching;
  // Filters a snapshot, so the lock is not held while the records are examined.
  for (const PairedDeviceRef& device : allPairedDevices()) {
    if (device->isPairing() == isPairing) matching.push_back(device);
  }
  return matching;
}

bool HVXPairedDeviceRepository::isEmpty() const { return allPairedDevices().empty(); }

PairedDeviceRef HVXPairedDeviceRepository::activePairedDevice() const {
  PairedDeviceRef active;
  _accessPairedDevicesInCriticalSectionWithBlock([&] { active = _criticalActivePairedDevice(); });
  return active;
}

bool HVXPairedDeviceRepository::addPairedDeviceWithCBUUID(std::string_view cbuuid) {
  hvx::logDefault(kRepositoryLog, "Adding a paired device to the repository with CBUUID: %@", cbuuid);
  // Nothing could be added under an empty identifier; answering the save's result would report
  // an add that never happened.
  if (cbuuid.empty()) {
    hvx::logWarning(kWarningLog, "Cannot add a paired device with an empty CBUUID.");
    return false;
  }
  return _addPairedDevice(HVXPairedDevice::initWithCBUUID(cbuuid));
}

bool HVXPairedDeviceRepository::_addPairedDevice(const PairedDeviceRef& device) {
  return _performTransactionInCriticalSectionWithBlock([&] {
    const std::string cbuuid = identifierOf(device);
    // The check and the put share one transaction, so two threads adding the same identifier
    // cannot both succeed. Since the lookup resolves the placeholder, adding a device under that
    // identifier is refused while any device is active.
    if (_criticalPairedDeviceWithCBUUID(cbuuid)) {
      hvx::logWarning(kWarningLog, "Invalid attempt to add the same paired device into a repository. CBUUID: %@",
                      cbuuid);
      return false;
    }
    _criticalPutPairedDevice(device);
    // If the save fails, the rollback takes the new record out again.
    return _criticalPersistState();
  });
}

bool HVXPairedDeviceRepository::removePairedDeviceWithCBUUID(std::string_view cbuuid) {
  hvx::logDefault(kRepositoryLog, "Removing a paired device from the repository with CBUUID: %@", cbuuid);
  if (cbuuid.empty()) {
    hvx::logWarning(kWarningLog, "Cannot remove a paired device with an empty CBUUID.");
    return false;
  }
  return _performTransactionInCriticalSectionWithBlock([&] {
    if (!_criticalRemovePairedDeviceWithCBUUID(cbuuid)) {
      hvx::logWarning(kWarningLog, "Attempting to remove an unrecognized paired device, whose CBUUID is %@", cbuuid);
      // The device is already gone, which is what was asked for, so this is success and nothing is
      // saved.
      return true;
    }
    // Removing the last device saves an empty list, which the keychain persister turns into
    // deleting its item.
    return _criticalPersistState();
  });
}

int64_t HVXPairedDeviceRepository::activatePairedDeviceWithCBUUID(const std::optional<std::string>& cbuuid) {
  hvx::logDefault(kRepositoryLog, "Activating paired device with CBUUID: %@", cbuuid);
  // Only an absent identifier is turned away here. An empty one goes through the transaction and
  // gets the same code, since no record has an empty identifier.
  if (!cbuuid) return HVXPairedDeviceActivationResultUnknownCBUUID;
  int64_t code = HVXPairedDeviceActivationResultUnknownCBUUID;
  _performTransactionInCriticalSectionWithBlock([&] {
    code = _criticalActivatePairedDeviceWithCBUUID(*cbuuid);
    // The transaction knows only true and false, so the code is kept outside it. Any code but
    // success also undoes the deactivation of the previous device.
    return code == HVXPairedDeviceActivationResultSuccess;
  });
  return code;
}

void HVXPairedDeviceRepository::deactivatePairedDevices() {
  hvx::logDefault(kRepositoryLog, "Deactivating paired devices");
  _performTransactionInCriticalSectionWithBlock([&] {
    _criticalPerformPairedDeviceDeactivation();
    // Nothing is saved here. The cleared flag stays in memory and reaches storage with the next
    // operation that saves; until then a reload brings the stored flag back.
    return true;
  });
}

bool HVXPairedDeviceRepository::purgeSecuredEncryptionKeysForAllPairedDevices() {
  hvx::logDefault(kRepositoryLog, "Purging the secured encryption keys for all paired devices.");
  return _performTransactionInCriticalSectionWithBlock([&] {
    // Each record is swapped for its copy in the same slot, so order and identifiers stay. With
    // two of its three public keys gone, a purged record answers true to isPairing until it has
    // them again. A failed save brings the old records back, keys included.
    for (PairedDeviceRef& device : pairedDevices_) device = device->pairedDeviceWithoutSecuredEncryptionKeys();
    return _criticalPersistState();
  });
}

bool HVXPairedDeviceRepository::updatePairedDeviceWithCBUUIDDeviceInfoPayload(std::string_view cbuuid,
                                                                              const hvx::ValueDictionary& payload) {
  hvx::logDefault(kRepositoryLog, "Updating a paired device in the repository with CBUUID: %@ with deviceInfoPayload: %@",
                  cbuuid, pairedDeviceLogDescription(hvx::Value(payload)));
  if (cbuuid.empty()) {
    hvx::logWarning(kWarningLog, "Cannot apply a device info payload to a paired device with an empty CBUUID.");
    return false;
  }
  return _performTransactionInCriticalSectionWithBlock([&] {
    // The argument may be the placeholder. The put below goes by the record's own identifier, so
    // the update still lands on the real device.
    PairedDeviceRef device = _criticalPairedDeviceWithCBUUID(cbuuid);
    if (!device) {
      hvx::logWarning(kWarningLog, "Could not update the paired device with payload. No device found with CBUUID: %@",
                      cbuuid);
      return false;
    }
    // There is no comparison with the old record, so a payload that changes nothing is saved as
    // well.
    _criticalPutPairedDevice(HVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(device, payload));
    return _criticalPersistState();
  });
}

bool HVXPairedDeviceRepository::updatePairedDeviceWithCBUUIDCapabilityFlags(std::string_view cbuuid,
                                                                            uint64_t capabilityFlags) {
  hvx::logDefault(kRepositoryLog, "Updating a paired device's capability flags to %llu in the repository with CBUUID: %@",
                  capabilityFlags, cbuuid);
  if (cbuuid.empty()) {
    hvx::logWarning(kWarningLog, "Cannot update the capability flags of a paired device with an empty CBUUID.");
    return false;
  }
  return _performTransactionInCriticalSectionWithBlock([&] {
    PairedDeviceRef device = _criticalPairedDeviceWithCBUUID(cbuuid);
    if (!device) {
      hvx::logWarning(kWarningLog,
                      "Could not update the paired device's capability flags. No device found with CBUUID: %@", cbuuid);
      return false;
    }
    // Absent flags read as 0, so the presence check is needed: without it a first announcement of
    // 0 would look unchanged, and the record would go on saying that it has no flags.
    if (device->hasCapabilityFlags() && device->capabilityFlags() == capabilityFlags) return true;
    _criticalPutPairedDevice(HVXPairedDevice::initWithPairedDeviceCapabilityFlags(device, capabilityFlags));
    // The flags are not part of the stored properties, yet the save still decides: if it fails,
    // the rollback drops the new flags from memory too.
    const bool saved = _criticalPersistState();
    if (saved) {
      // The local reference still holds the record from before the put, so the old value can be
      // read here.
      hvx::logDefault(kRepositoryLog, "Updated paired device capability flags from: %llu to: %llu",
                      device->capabilityFlags(), capabilityFlags);
    }
    return saved;
  });
}

bool HVXPairedDeviceRepository::
    updatePairedDeviceWithCBUUIDDeviceUniqueIDBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersion(
        std::string_view cbuuid, const std::string& deviceUniqueID, const std::string& buildVersion,
        const std::string& productVersion, const std::string& productName, uint32_t pairingProtocolVersion,
        uint32_t minCompatibilityVersion, uint32_t maxCompatibilityVersion, uint16_t serviceMinCompatibilityVersion) {
  hvx::logDefault(kRepositoryLog,
                  "Updating a paired device with CBUUID: %@ to (deviceUniqueID: %@) (buildVersion: %@) "
                  "(productVersion: %@) (productName: %@) (pairingProtocolVersion: %u) (minCompatibilityVersion: %u) "
                  "(maxCompatibilityVersion: %u) (serviceMinCompatibilityVersion: %u)",
                  cbuuid, deviceUniqueID, buildVersion, productVersion, productName, pairingProtocolVersion,
                  minCompatibilityVersion, maxCompatibilityVersion, serviceMinCompatibilityVersion);
  if (cbuuid.empty()) {
    hvx::logWarning(kWarningLog, "Cannot update the private data of a paired device with an empty CBUUID.");
    return false;
  }
  return _performTransactionInCriticalSectionWithBlock([&] {
    PairedDeviceRef device = _criticalPairedDeviceWithCBUUID(cbuuid);
    if (!device) {
      hvx::logWarning(kWarningLog,
                      "Could not update the paired device's build version, product version, etc. No device found "
                      "with CBUUID: %@",
                      cbuuid);
      return false;
    }
    // The proposed text is a reference to the caller's argument, which outlives the block; the
    // stored text is a copy. The line is the log format, taking the old value and then the new
    // one.
    struct TextChange {
      std::string_view key;
      const std::string& proposed;
      std::optional<std::string> stored;
      const char* line;
    };
    const TextChange texts[] = {
        {HVXPrivateDeviceDataProductBuildVersion, buildVersion, device->buildVersion(),
         "Updated paired device build version from: %@ to: %@"},
        {HVXPrivateDeviceDataProductVersion, productVersion, device->productVersion(),
         "Updated paired device product version from: %@ to: %@"},
        {HVXPrivateDeviceDataProductName, productName, device->productName(),
         "Updated paired device product name from: %@ to: %@"},
    };
    struct NumberChange {
      uint32_t stored;
      uint32_t proposed;
      const char* line;
    };
    // Stored numbers are read with their defaults. A record fresh from storage has no minimum
    // compatibility version and reads as 4294967295, so an announced 1 is a change, while an
    // announced 4294967295 is not, and the number stays absent unless something else changed. The
    // service minimum is also compared as announced: 3 against a stored 5 counts as a change and
    // causes a save, though the new record stays at 5.
    const NumberChange numbers[] = {
        {device->pairingProtocolVersion(), pairingProtocolVersion, "Updated paired device pairing protocol from: %u to: %u"},
        {device->minCompatibilityVersion(), minCompatibilityVersion,
         "Updated paired device min compatibility version from: %u to: %u"},
        {device->maxCompatibilityVersion(), maxCompatibilityVersion,
         "Updated paired device max compatibility version from: %u to: %u"},
        {device->serviceMinCompatibilityVersion(), serviceMinCompatibilityVersion,
         "Updated paired device service min compatibility version from: %u to: %u"},
    };
    const bool uniqueIDChanged = stringChanged(deviceUniqueID, device->uniqueID());
    bool changed = uniqueIDChanged;
    for (const TextChange& text : texts) changed = changed || stringChanged(text.proposed, text.stored);
    for (const NumberChange& number : numbers) changed = changed || number.stored != number.proposed;
    // Repeated announcements of the same values end here as a success, without rewriting storage.
    if (!changed) return true;

    // The factory replaces the private data as a whole, so the new set starts from the old one;
    // otherwise entries not named here would be lost.
    hvx::ValueDictionary privateData = device->privateData().value_or(hvx::ValueDictionary());
    for (const TextChange& text : texts) {
      // Unchanged texts are skipped one by one, so an empty proposal, or one that differs only in
      // case, leaves the stored spelling alone even when another value changed.
      if (!stringChanged(text.proposed, text.stored)) continue;
      privateData.set(std::string(text.key), hvx::Value(text.proposed));
      hvx::logDefault(kRepositoryLog, text.line, text.stored, text.proposed);
    }
    if (uniqueIDChanged) {
      hvx::logDefault(kRepositoryLog, "Updated paired device uniqueID from: %@ to: %@", device->uniqueID(),
                      deviceUniqueID);
    }
    for (const NumberChange& number : numbers) {
      if (number.stored != number.proposed) hvx::logDefault(kRepositoryLog, number.line, number.stored, number.proposed);
    }
    // The unique ID is passed even when it does not count as changed. The factory takes any
    // non-empty one, so a new spelling that differs only in case is stored along with some other
    // change, but does not cause a save by itself.
    _criticalPutPairedDevice(
        HVXPairedDevice::
            initWithPairedDeviceDeviceUniqueIDPairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionPrivateData(
                device, deviceUniqueID, pairingProtocolVersion, minCompatibilityVersion, maxCompatibilityVersion,
                serviceMinCompatibilityVersion, std::move(privateData)));
    return _criticalPersistState();
  });
}

std::string HVXPairedDeviceRepository::description() const {
  char base[80];
  std::snprintf(base, sizeof base, "<HVXPairedDeviceRepository: %p>", static_cast<const void*>(this));
  // This takes the lock, so description must not be called from inside a critical block.
  std::vector<PairedDeviceRef> all = allPairedDevices();
  return hvx::formatLog("%@ %@", std::string(base), all);
}

}  // namespace hvx::pairing
