#pragma once

#include <string>

#include "platform/instances/SharedInstance.h"

// What a session's end and its link preferences tell the tunnel's delivery peers. Those sit
// above the sessions, so halvixd installs a sink that forwards to them; without one a session
// tells no one. Main queue.
class HVXSessionDeliveryPeers : public hvx::SharedInstance<HVXSessionDeliveryPeers> {
 public:
  virtual ~HVXSessionDeliveryPeers() = default;
  // A phone Velith session has ended: its peer goes, and the lock on that peer with it.
  virtual void velithSessionEnded(const std::string& sessionID) = 0;
  // The service's link preferences were reset: the default peer takes them up again.
  virtual void defaultPeerSetLinkPreferences(const std::string& serviceName) = 0;
};
