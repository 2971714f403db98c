#pragma once

#include <optional>
#include <set>
#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"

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
};
