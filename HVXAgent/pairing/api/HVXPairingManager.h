#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "HVXAgent/pairing/api/HVXPairingManagerDelegate.h"
#include "platform/base/UniqueFunction.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// The daemon's pairing manager as the rest of the daemon sees it: the paired-device repository
// (the active paired device, every paired device) and the active device's public keys, the
// pairing flow, and this device's own device info. The one instance is created on first use,
// during the daemon's synchronous set-up when the service registry asks it for the paired
// devices. The queries are plain reads without side effects and may be called on any queue;
// the changes run on the main queue.
class HVXPairingManager : public hvx::SharedInstance<HVXPairingManager> {
 public:
  virtual ~HVXPairingManager() = default;

  // The unique ID of the active paired device; null when no device is active.
  virtual std::optional<std::string> pairedDeviceUniqueID() const = 0;

  // The unique IDs of every device that is paired now; empty when none is.
  virtual std::set<std::string> allPairedUniqueIDs() const = 0;

  // True when the repository holds any device, paired or still pairing. Asked anew at every
  // decision; callers cache nothing.
  virtual bool isCurrentDevicePairedOrPairing() const = 0;

  // The class D, class A and class C public key of the active paired device; null when no
  // device is active or it has no such key.
  virtual std::optional<hvx::Data> pairedDevicePublicKey() const = 0;
  virtual std::optional<hvx::Data> pairedDevicePublicClassAKey() const = 0;
  virtual std::optional<hvx::Data> pairedDevicePublicClassCKey() const = 0;

  // ---- the active paired device as the account's device list sees it ----
  // True when the active paired device has a Bluetooth identifier, a class D key and a unique ID.
  virtual bool isPaired() const = 0;
  // The active paired device's dictionary form; null when not paired.
  virtual std::optional<hvx::ValueDictionary> pairedDevice() const = 0;
  // The active paired device's push token; null when none is active or it has none.
  virtual std::optional<hvx::Data> pairedDevicePushToken() const = 0;
  // The active paired device's Bluetooth identifier and private device data; null when none.
  virtual std::optional<std::string> pairedDeviceUUIDString() const = 0;
  virtual std::optional<hvx::ValueDictionary> pairedDevicePrivateData() const = 0;
  // The active paired device's versions; 0 when unknown.
  virtual uint64_t pairedDevicePairingProtocolVersion() const = 0;
  virtual uint64_t pairedDeviceMinCompatibilityVersion() const = 0;
  virtual uint64_t pairedDeviceMaxCompatibilityVersion() const = 0;
  virtual uint64_t pairedDeviceServiceMinCompatibilityVersion() const = 0;
  // The stored properties (keys included) of the first fully paired device whose unique ID
  // equals it ignoring case; null when there is none.
  virtual std::optional<hvx::ValueDictionary> pairedDeviceForUniqueID(const std::string& uniqueID) const = 0;
  // Adds (held weakly) or removes a receiver of the paired-device changes. Main queue.
  virtual void addDelegate(std::weak_ptr<HVXPairingManagerDelegate> delegate) = 0;
  virtual void removeDelegate(const HVXPairingManagerDelegate* delegate) = 0;

  // ---- more of the active paired device ----
  virtual std::optional<std::string> pairedDeviceBuildVersion() const = 0;
  virtual std::optional<std::string> pairedDeviceProductVersion() const = 0;
  virtual std::optional<std::string> pairedDeviceProductName() const = 0;
  // The Bluetooth identifiers of the records still lacking a key / holding all three.
  virtual std::set<std::string> cbuuidsOfPairingDevices() const = 0;
  virtual std::set<std::string> cbuuidsOfPairedDevices() const = 0;
  // True unless the record of the identifier holds all three public keys (true when unknown).
  virtual bool isMissingAnyPublicKeyForPairedDeviceWithCBUUID(const std::string& cbuuid) const = 0;

  // ---- the pairing flow; main queue ----
  // Adds and activates a record for the identifier: true when a new record was added.
  virtual bool addLocalPairedDevice(const std::string& cbuuid) = 0;
  // Removes the record: the repository's answer (an unknown identifier counts as removed).
  virtual bool removeLocalPairedDevice(const std::string& cbuuid) = 0;
  // A HVXPairedDeviceActivationResult (0 success ... 4 not supported).
  virtual int64_t activatePairedDeviceWithCBUUID(const std::string& cbuuid) = 0;
  virtual void deactivatePairedDevices() = 0;
  // Asks the active paired device for its device info when any of its keys is missing.
  virtual void ensureCommunicationWithActivePairedDeviceIsPossible() = 0;
  // Stores the paired device's own device-info payload on the active record: true when updated.
  virtual bool setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& payload) = 0;
  // The values of the paired device's control-channel Hello (posted to the main queue by the
  // tunnel controller): true when the repository applied them.
  virtual bool
  updatePairedDeviceBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionCapabilityFlagsDeviceUniqueID(
      const std::string& buildVersion, const std::string& productVersion, const std::string& productName,
      uint32_t pairingProtocolVersion, uint32_t minCompatibilityVersion, uint32_t maxCompatibilityVersion,
      uint16_t serviceMinCompatibilityVersion, uint64_t capabilityFlags, const std::string& deviceUniqueID) = 0;

  // ---- this device's info for the paired device; main queue ----
  // This device's device-info dictionary as it stands now.
  virtual hvx::ValueDictionary localDevice() = 0;
  // Called at most once with this device's device info once every key it should carry is ready;
  // a gathering that waits and is displaced by a later one is called with none.
  using GatherCompletion = hvx::UniqueFunction<void(std::optional<hvx::ValueDictionary> localDevice)>;
  virtual void gatherLocalDeviceInfoWithCompletionBlock(GatherCompletion completion) = 0;

  // This device's pairing protocol versions for the control channel's Hello: from the
  // wearable-device registry when the host has one, else 0, 0xFFFFFFFF and 0xFFFFFFFF. Any
  // thread; null out-parameters are skipped.
  static void devicePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersion(
      uint32_t* pairingProtocolVersion, uint32_t* minCompatibilityVersion, uint32_t* maxCompatibilityVersion);
};
