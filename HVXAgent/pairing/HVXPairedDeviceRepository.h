#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDevice.h"
#include "HVXAgent/pairing/HVXPairedDevicePersister.h"

namespace hvx::pairing {

// The daemon's one in-memory set of paired-device records, keyed by Bluetooth identifier. Any
// thread may call the public operations; one mutex serialises them. Every change is a
// transaction: a snapshot of the set is taken first and put back when the change or its save
// fails, so the set in memory is always what was last stored (deactivation alone is not saved).
// Identifiers are compared ignoring ASCII case everywhere; a record keeps its identifier's text
// as it was given. The identifier kHVXDefaultPairedDeviceID, in any case, names the active
// record in lookups.
//
// The mutex is not re-entrant: code inside a critical section calls only the `_critical`
// operations. A debug build aborts a public call made from inside one instead of hanging.
class HVXPairedDeviceRepository {
 public:
  explicit HVXPairedDeviceRepository(std::shared_ptr<HVXPairedDevicePersister> persister);

  // Replaces the set with the stored records (those without an identifier are dropped, a later
  // one replaces an earlier one of the same identifier). True when storage was readable; on
  // false the set is empty. Never saves.
  bool loadPairedDevicesFromStorage();

  // The record of the identifier, or the active record for the placeholder; null (with a
  // warning) for an empty identifier or when there is none.
  PairedDeviceRef pairedDeviceWithCBUUID(std::string_view cbuuid) const;
  bool containsPairedDeviceWithCBUUID(std::string_view cbuuid) const;

  // Snapshots, in the set's order.
  std::vector<PairedDeviceRef> allPairedDevices() const;
  std::vector<PairedDeviceRef> pairedDevicesWithIsPairingValue(bool isPairing) const;
  bool isEmpty() const;
  // The first active record; null when none is.
  PairedDeviceRef activePairedDevice() const;

  // Adds a new-device record and saves. False, saving nothing, for an empty identifier or one
  // already present (the placeholder while a device is active counts), or when the save fails.
  bool addPairedDeviceWithCBUUID(std::string_view cbuuid);

  // Removes the record and saves. False for an empty identifier or a failed save; true without
  // a save for an identifier that is not in the set.
  bool removePairedDeviceWithCBUUID(std::string_view cbuuid);

  // Makes the record the only active one and saves: HVXPairedDeviceActivationResultSuccess;
  // ...UnknownCBUUID for no identifier or an unknown device; ...KeychainFailure when the save
  // fails. On either failure the previously active record is active again.
  int64_t activatePairedDeviceWithCBUUID(const std::optional<std::string>& cbuuid);

  // Clears the active flag in memory only; storage keeps the old active record until the next
  // saved change.
  void deactivatePairedDevices();

  // Every record loses its class A and class C public keys; saved.
  bool purgeSecuredEncryptionKeysForAllPairedDevices();

  // Applies the device's own device-info payload; saved. False for an empty or unknown
  // identifier or a failed save.
  bool updatePairedDeviceWithCBUUIDDeviceInfoPayload(std::string_view cbuuid, const hvx::ValueDictionary& payload);

  // Sets the capability flags; saved. True without a save when the record already has these.
  bool updatePairedDeviceWithCBUUIDCapabilityFlags(std::string_view cbuuid, uint64_t capabilityFlags);

  // Applies the device's identity and versions; saved. A string counts as changed only when it
  // is non-empty and differs ignoring case; nothing changed answers true without a save.
  bool
  updatePairedDeviceWithCBUUIDDeviceUniqueIDBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersion(
      std::string_view cbuuid, const std::string& deviceUniqueID, const std::string& buildVersion,
      const std::string& productVersion, const std::string& productName, uint32_t pairingProtocolVersion,
      uint32_t minCompatibilityVersion, uint32_t maxCompatibilityVersion, uint16_t serviceMinCompatibilityVersion);

  std::string description() const;

 private:
  // The two ways into the lock. The transaction puts the snapshot back when `block` answers
  // false and answers what it answered.
  void _accessPairedDevicesInCriticalSectionWithBlock(const std::function<void()>& block) const;
  bool _performTransactionInCriticalSectionWithBlock(const std::function<bool()>& block);
  bool _criticalPerformTransactionWithBlock(const std::function<bool()>& block);
  bool _addPairedDevice(const PairedDeviceRef& device);

  // With the lock held.
  void _criticalLoadPairedDeviceArray(const std::vector<PairedDeviceRef>& devices);
  PairedDeviceRef _criticalPairedDeviceWithCBUUID(std::string_view cbuuid) const;
  void _criticalPutPairedDevice(const PairedDeviceRef& device);
  bool _criticalRemovePairedDeviceWithCBUUID(std::string_view cbuuid);
  PairedDeviceRef _criticalActivePairedDevice() const;
  int64_t _criticalActivatePairedDeviceWithCBUUID(std::string_view cbuuid);
  void _criticalPerformPairedDeviceDeactivation();
  bool _criticalPersistState();
  // The index of the record whose identifier equals `cbuuid` ignoring case; npos when none.
  size_t _criticalIndexOfCBUUID(std::string_view cbuuid) const;

  mutable std::mutex pairedDevicesLock_;
  // The thread inside the critical section, to catch a re-entrant call in debug builds.
  mutable std::atomic<std::thread::id> lockHolder_{};
  std::vector<PairedDeviceRef> pairedDevices_;  // guarded by pairedDevicesLock_
  const std::shared_ptr<HVXPairedDevicePersister> persister_;
};

}  // namespace hvx::pairing
