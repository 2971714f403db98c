#pragma once

#include "HVXAgent/tunnel/api/HVXUTunDeliveryEvents.h"

namespace hvx::entry {

// The tunnel's word to the delivery peers in halvixd: the tunnel delivery controller, looked up
// at each call; without one nothing is told.
class UTunDeliveryEventsAdapter final : public HVXUTunDeliveryEvents {
 public:
  void enableConnectionForDefaultPairedDevice(bool enabled) override;
  void lockVelithPeerBtUUID(const std::string& deviceUniqueID, const std::string& cbuuid) override;
  void velithCandidateFailed(const std::string& cbuuid, const std::string& deviceUniqueID) override;
};

}  // namespace hvx::entry
