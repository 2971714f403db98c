#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "HVXAgent/pairing/api/HVXPairingManagerDelegate.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// The daemon's pairing manager as the rest of the daemon sees it: the paired-device repository
// (the active paired device, every paired device) and the active device's public keys. The one
// instance is created on first use, during the daemon's synchronous set-up when the service
// registry asks it for the paired devices. Every method is a plain read without side effects
// and may be called on any queue.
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
  // The defaults answer as a manager with no paired device does.
  // True when the active paired device has a Bluetooth identifier, a class D key and a unique ID.
  virtual bool isPaired() const { return false; }
  // The active paired device's dictionary form; null when not paired.
  virtual std::optional<hvx::ValueDictionary> pairedDevice() const { return std::nullopt; }
  // The active paired device's push token; null when none is active or it has none.
  virtual std::optional<hvx::Data> pairedDevicePushToken() const { return std::nullopt; }
  // The active paired device's Bluetooth identifier and private device data; null when none.
  virtual std::optional<std::string> pairedDeviceUUIDString() const { return std::nullopt; }
  virtual std::optional<hvx::ValueDictionary> pairedDevicePrivateData() const { return std::nullopt; }
  // The active paired device's versions; 0 when unknown.
  virtual uint64_t pairedDevicePairingProtocolVersion() const { return 0; }
  virtual uint64_t pairedDeviceMinCompatibilityVersion() const { return 0; }
  virtual uint64_t pairedDeviceMaxCompatibilityVersion() const { return 0; }
  virtual uint64_t pairedDeviceServiceMinCompatibilityVersion() const { return 0; }
  // The dictionary form of the fully paired device whose unique ID equals it ignoring case;
  // null when there is none.
  virtual std::optional<hvx::ValueDictionary> pairedDeviceForUniqueID(const std::string& /*uniqueID*/) const {
    return std::nullopt;
  }
  // Adds (held weakly) or removes a receiver of the paired-device changes. Main queue.
  virtual void addDelegate(std::weak_ptr<HVXPairingManagerDelegate> /*delegate*/) {}
  virtual void removeDelegate(const HVXPairingManagerDelegate* /*delegate*/) {}
};
