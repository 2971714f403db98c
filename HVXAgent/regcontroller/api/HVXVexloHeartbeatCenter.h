#pragma once

#include <memory>

#include "platform/instances/SharedInstance.h"

class HVXVexloRegistration;

// The server registration heartbeat: keeps the registered records' registrations from running
// out by registering each again before it is due. Main queue.
class HVXVexloHeartbeatCenter : public hvx::SharedInstance<HVXVexloHeartbeatCenter> {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  virtual ~HVXVexloHeartbeatCenter() = default;

  // Re-arms the heartbeat for the records it holds (stops it when there are none).
  virtual void updateHeartbeat() = 0;
  // Runs the heartbeat now when its due date has passed.
  virtual void checkHeartbeat() = 0;
  // The registration heartbeat interval in seconds.
  virtual double registrationHBI() = 0;
  // Adds a registered record (once per equal record) / removes every equal record.
  virtual void addRegistrationInfo(const Registration& registration) = 0;
  virtual void removeRegistrationInfo(const Registration& registration) = 0;
};
