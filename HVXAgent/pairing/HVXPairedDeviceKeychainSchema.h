#pragma once

#include <cstdint>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDevice.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::pairing {

// The dictionary the paired-device item carries (docs/formats.md, "Paired devices"):
// {"schema-version": 9200, "paired-devices": [properties, ...]}, and the migration of the older
// layout, in which the whole dictionary was the properties of one paired device. Pure; any
// thread.
class HVXPairedDeviceKeychainSchema {
 public:
  static constexpr uint64_t kCurrentSchemaVersion = 9200;
  static constexpr const char* kSchemaVersionKey = "schema-version";
  static constexpr const char* kPairedDevicesKey = "paired-devices";

  enum MigrationType : uint64_t {
    MigrationTypeNone = 0,
    MigrationTypeSinglePairedDeviceToMultiple = 1,
  };

  // The current layout holding each record's stored properties, in the order given.
  hvx::ValueDictionary keychainDictionaryWithPairedDevices(const std::vector<PairedDeviceRef>& devices) const;

  // Whether the stored dictionary is of an older layout: no "schema-version" or 0. Another
  // unknown version is warned about and read as the current one.
  bool isMigrationRequiredForKeychainDictionary(const hvx::ValueDictionary& dictionary) const;
  uint64_t _migrationTypeForKeychainDictionary(const hvx::ValueDictionary& dictionary) const;

  // The dictionary in the current layout: the old single device becomes the one, active,
  // record. A dictionary that needs no migration comes back unchanged, with a warning.
  hvx::ValueDictionary migrateKeychainDictionary(const hvx::ValueDictionary& dictionary) const;

 private:
  hvx::Value::Array _propertyDictionariesFromPairedDevices(const std::vector<PairedDeviceRef>& devices) const;
  hvx::ValueDictionary _migrateFromSinglePairedDeviceToMultipleWithKeychainDictionary(
      const hvx::ValueDictionary& dictionary) const;
};

}  // namespace hvx::pairing
