#pragma once

#include <string>

#include "platform/instances/SharedInstance.h"

// What the tunnel tells the delivery peers about paired devices and Velith candidates. Those
// sit above the tunnel, so halvixd installs a sink that forwards to them; without one the
// tunnel tells no one. Main queue.
class HVXUTunDeliveryEvents : public hvx::SharedInstance<HVXUTunDeliveryEvents> {
 public:
  virtual ~HVXUTunDeliveryEvents() = default;
  virtual void enableConnectionForDefaultPairedDevice(bool enabled) = 0;
  // A control message came from the Velith candidate `deviceUniqueID` over `cbuuid`.
  virtual void lockVelithPeerBtUUID(const std::string& deviceUniqueID, const std::string& cbuuid) = 0;
  // `deviceUniqueID`'s control message over `cbuuid` did not decrypt: if it is the candidate
  // still waited for there, the next candidate tries.
  virtual void velithCandidateFailed(const std::string& cbuuid, const std::string& deviceUniqueID) = 0;
};
