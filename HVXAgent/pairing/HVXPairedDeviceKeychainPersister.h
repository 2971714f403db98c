#pragma once

#include <optional>
#include <span>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDeviceKeychainSchema.h"
#include "HVXAgent/pairing/HVXPairedDevicePersister.h"

namespace hvx::pairing {

// The credential-store item holding every paired device (docs/formats.md, "Paired devices").
inline constexpr const char* kHVXPairedDeviceKeychainService = "com.vexlo.hvx";
inline constexpr const char* kHVXPairedDeviceKeychainAccount = "PairedDevice";
inline constexpr const char* kHVXPairedDeviceKeychainAccessGroup = "vexlo";

// The daemon's paired-device storage: one generic item of the credential store, read and
// rewritten whole on every call, in the default protection class (C: readable once the device
// was unlocked since start). Keeps no state and caches nothing. Any thread; the repository never
// overlaps two calls.
class HVXPairedDeviceKeychainPersister : public HVXPairedDevicePersister {
 public:
  // The stored records in order. No item, or one that does not decode to a non-empty
  // dictionary: an empty list. The store upgrading (-34019) or failing otherwise (a locked
  // class, a damaged store): none. The old single-device layout loads as its one record, active;
  // the migrated form reaches the store with the next save.
  std::optional<std::vector<PairedDeviceRef>> loadPairedDevices() override;

  // Rewrites the item with the records; an empty list deletes it. True when the store did so.
  bool savePairedDevices(const std::vector<PairedDeviceRef>& devices) override;

  // The records an item's bytes hold, as loadPairedDevices reads them once the store gave them.
  std::vector<PairedDeviceRef> _pairedDevicesFromItemData(std::span<const uint8_t> data) const;

 private:
  std::vector<PairedDeviceRef> _pairedDevicesFromPropertyDictionaries(const hvx::Value* dictionaries) const;
  bool _saveToKeychainWithDictionary(const hvx::ValueDictionary& dictionary);
  bool _removeFromKeychain();

  HVXPairedDeviceKeychainSchema keychainSchema_;
};

}  // namespace hvx::pairing
