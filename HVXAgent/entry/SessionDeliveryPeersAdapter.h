#pragma once

#include "HVXAgent/sessions/api/HVXSessionDeliveryPeers.h"

namespace hvx::entry {

// The sessions' word to the delivery peers in halvixd: the tunnel delivery controller, looked up
// at each call; without one nothing is told.
class SessionDeliveryPeersAdapter final : public HVXSessionDeliveryPeers {
 public:
  void velithSessionEnded(const std::string& sessionID) override;
  void defaultPeerSetLinkPreferences(const std::string& serviceName) override;
};

}  // namespace hvx::entry
