/*
 * Keeps the whole list of paired devices as a single keychain item. Loading turns the item's bytes
 * into a dictionary, lets the schema object migrate an older layout, and then builds a record from
 * each property dictionary; saving has the schema build the dictionary, encodes it and overwrites
 * the item. The load result separates two cases for the caller: no value means the keychain could
 * not be read, while an empty list means it held nothing usable.
 */
#include "HVXAgent/pairing/HVXPairedDeviceKeychainPersister.h"

#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/Logging.h"
#include "platform/messaging/QJCoding.h"

namespace hvx::pairing {
namespace {

constexpr hvx::LogHandle kPersisterLog = OSLogHandleForRegistrationCategory("PairedDeviceRepo");
constexpr hvx::LogHandle kWarningLog = OSLogHandleForRegistrationCategory("Warning");

}  // namespace

std::optional<std::vector<PairedDeviceRef>> HVXPairedDeviceKeychainPersister::loadPairedDevices() {
  std::vector<uint8_t> data;
  int32_t status = 0;
  if (QLGetKeychainData(&data, kHVXPairedDeviceKeychainService, kHVXPairedDeviceKeychainAccount,
                        std::string(kHVXPairedDeviceKeychainAccessGroup), &status)) {
    return _pairedDevicesFromItemData(data);
  }
  // A missing item is a normal answer, not a failure: the empty list makes the repository's load
  // report true, whereas the two returns below make it report false.
  if (status == platform::statusCode(platform::KeychainStatus::itemNotFound)) {
    hvx::logDefault(kPersisterLog, "Didn't find device properties to load");
    return std::vector<PairedDeviceRef>();
  }
  if (status == platform::statusCode(platform::KeychainStatus::storeUpgrading)) {
    hvx::logDefault(kPersisterLog, "Paired device properties can't be loaded because the keychain is upgrading.");
    return std::nullopt;
  }
  hvx::logDefault(kPersisterLog, "Paired device properties can't be loaded because of a keychain error %d.", status);
  return std::nullopt;
}

std::vector<PairedDeviceRef> HVXPairedDeviceKeychainPersister::_pairedDevicesFromItemData(
    std::span<const uint8_t> data) const {
  std::optional<hvx::ValueDictionary> decoded = QJDecodeDictionary(data);
  // An empty dictionary must stop here. It has no schema version, so the schema would read it as
  // version 0 and migrate it into one active record without an identifier.
  if (!decoded || decoded->empty()) {
    hvx::logWarning(kWarningLog, "Loaded paired device state from keychain but could not decode dictionary.");
    return {};
  }
  // This has to come before the list lookup, because the older layout is the properties of one
  // device and has no list to find.
  if (keychainSchema_.isMigrationRequiredForKeychainDictionary(*decoded)) {
    *decoded = keychainSchema_.migrateKeychainDictionary(*decoded);
  }
  return _pairedDevicesFromPropertyDictionaries(decoded->find(HVXPairedDeviceKeychainSchema::kPairedDevicesKey));
}

std::vector<PairedDeviceRef> HVXPairedDeviceKeychainPersister::_pairedDevicesFromPropertyDictionaries(
    const hvx::Value* dictionaries) const {
  std::vector<PairedDeviceRef> devices;
  // A missing list and a value that is not an array both end up as null here, and so as no
  // records.
  const hvx::Value::Array* entries = dictionaries ? dictionaries->arrayValue() : nullptr;
  if (!entries) return devices;
  devices.reserve(entries->size());
  for (const hvx::Value& entry : *entries) {
    // A bad entry costs only itself: of three entries whose second is a string, the first and
    // third load, in that order.
    const hvx::ValueDictionary* properties = entry.dictionaryValue();
    if (!properties) {
      hvx::logWarning(kWarningLog, "Skipping a stored paired device that is not a dictionary: %@",
                      hvx::Value::kindName(entry.kind()));
      continue;
    }
    devices.push_back(HVXPairedDevice::initWithProperties(*properties));
  }
  return devices;
}

bool HVXPairedDeviceKeychainPersister::savePairedDevices(const std::vector<PairedDeviceRef>& devices) {
  hvx::logDefault(kPersisterLog, "Saving paired devices to keychain: %@", devices);
  // Deleting the item makes the next load take the item-not-found path, which gives back the same
  // empty list.
  if (devices.empty()) {
    hvx::logDefault(kPersisterLog, "Removing the paired device repository's keychain entry.");
    return _removeFromKeychain();
  }
  return _saveToKeychainWithDictionary(keychainSchema_.keychainDictionaryWithPairedDevices(devices));
}

bool HVXPairedDeviceKeychainPersister::_saveToKeychainWithDictionary(const hvx::ValueDictionary& dictionary) {
  std::optional<hvx::Data> encoded = QJEncodeDictionary(dictionary);
  if (!encoded) {
    // A property the coding refuses (text that is not UTF-8, say) must fail the save, so that the
    // repository rolls the change back rather than keep what storage does not hold.
    hvx::logWarning(kWarningLog, "%s: Failed to encode paired devices for the keychain", __func__);
    return false;
  }
  int32_t status = 0;
  const bool stored = QLSetKeychainData(*encoded, kHVXPairedDeviceKeychainService, kHVXPairedDeviceKeychainAccount,
                                        std::string(kHVXPairedDeviceKeychainAccessGroup), 0, &status);
  if (!stored) hvx::logWarning(kWarningLog, "%s: Failed to save paired devices to keychain, err: %d", __func__, status);
  return stored;
}

bool HVXPairedDeviceKeychainPersister::_removeFromKeychain() {
  int32_t status = 0;
  const bool removed = QLRemoveKeychainData(kHVXPairedDeviceKeychainService, kHVXPairedDeviceKeychainAccount, &status);
  if (!removed) {
    hvx::logWarning(kWarningLog, "%s: Failed to remove paired devices entry from keychain, err: %d", __func__, status);
  }
  return removed;
}

}  // namespace hvx::pairing
