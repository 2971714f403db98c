/*
 * Builds the dictionary that is stored for a list of paired devices and converts the older
 * single-device layout into it. The stored version number alone decides whether a conversion is
 * needed, and the conversion ends in the same builder that ordinary saves use, so both yield one
 * layout. Nothing is written here; the caller gets a new dictionary.
 */
#include "HVXAgent/pairing/HVXPairedDeviceKeychainSchema.h"

#include "platform/log/Logging.h"

namespace hvx::pairing {
namespace {
constexpr hvx::LogHandle kWarningLog = OSLogHandleForRegistrationCategory("Warning");
}  // namespace

hvx::Value::Array HVXPairedDeviceKeychainSchema::_propertyDictionariesFromPairedDevices(
    const std::vector<PairedDeviceRef>& devices) const {
  hvx::Value::Array entries;
  entries.reserve(devices.size());
  for (const PairedDeviceRef& device : devices) {
    // Null references are skipped, so the stored list can be shorter than the one given.
    if (device) entries.emplace_back(device->persistedProperties());
  }
  return entries;
}

hvx::ValueDictionary HVXPairedDeviceKeychainSchema::keychainDictionaryWithPairedDevices(
    const std::vector<PairedDeviceRef>& devices) const {
  hvx::ValueDictionary dictionary;
  dictionary.set(kSchemaVersionKey, hvx::Value(kCurrentSchemaVersion));
  dictionary.set(kPairedDevicesKey, hvx::Value(_propertyDictionariesFromPairedDevices(devices)));
  return dictionary;
}

uint64_t HVXPairedDeviceKeychainSchema::_migrationTypeForKeychainDictionary(
    const hvx::ValueDictionary& dictionary) const {
  const hvx::Value* stored = dictionary.find(kSchemaVersionKey);
  // A version that is absent or cannot be read as an unsigned number counts as 0. So no key gives
  // 0 and a migration, 9200 gives none, and 9100 gives none but logs the warning.
  const uint64_t version = stored ? stored->as<uint64_t>().value_or(0) : 0;
  if (version == 0) return MigrationTypeSinglePairedDeviceToMultiple;
  if (version != kCurrentSchemaVersion) {
    hvx::logWarning(kWarningLog, "Unsupported schema version: %@", version);
  }
  return MigrationTypeNone;
}

bool HVXPairedDeviceKeychainSchema::isMigrationRequiredForKeychainDictionary(
    const hvx::ValueDictionary& dictionary) const {
  return _migrationTypeForKeychainDictionary(dictionary) != MigrationTypeNone;
}

hvx::ValueDictionary HVXPairedDeviceKeychainSchema::migrateKeychainDictionary(
    const hvx::ValueDictionary& dictionary) const {
  // The type is worked out again rather than taken from the caller, so a current dictionary passed
  // in directly is not wrapped a second time.
  switch (_migrationTypeForKeychainDictionary(dictionary)) {
    case MigrationTypeSinglePairedDeviceToMultiple:
      return _migrateFromSinglePairedDeviceToMultipleWithKeychainDictionary(dictionary);
    case MigrationTypeNone:
      hvx::logWarning(kWarningLog, "An unnecessary paired device keychain migration was attempted.");
      return dictionary;
    default:
      return dictionary;
  }
}

hvx::ValueDictionary HVXPairedDeviceKeychainSchema::_migrateFromSinglePairedDeviceToMultipleWithKeychainDictionary(
    const hvx::ValueDictionary& dictionary) const {
  // The one device the old layout could hold was the active one.
  PairedDeviceRef active =
      HVXPairedDevice::initWithPairedDeviceIsActive(HVXPairedDevice::initWithProperties(dictionary), true);
  // The whole old dictionary becomes the properties of the single entry, so its old top-level keys
  // are now found one level down.
  return keychainDictionaryWithPairedDevices({active});
}

}  // namespace hvx::pairing
