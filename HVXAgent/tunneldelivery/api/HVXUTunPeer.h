#pragma once

#include <cstdint>
#include <memory>

#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"

// One paired or nearby device the daemon exchanges messages with over the paired-device message
// channel, as the rest of the daemon sees it.
class HVXUTunPeer {
 public:
  virtual ~HVXUTunPeer() = default;

  // The local connection of 100, 200 or 300; none for any other priority. Any queue.
  virtual std::shared_ptr<HVXUTunConnection> copyConnectionForPriority(int64_t priority) const = 0;
  // The cloud connection of 200 or 300; none for 100 and any other priority. Any queue.
  virtual std::shared_ptr<HVXUTunConnection> copyCloudConnectionForPriority(int64_t priority) const = 0;
};
