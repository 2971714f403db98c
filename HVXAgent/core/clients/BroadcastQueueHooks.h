#pragma once

#include <set>
#include <string>

namespace hvx::core {

// What the client registry asks of the incoming-message broadcast queues when clients come, go
// or change their services. The queues implement it; until they are installed the registry
// calls nothing. Main queue.
class BroadcastQueueHooks {
 public:
  virtual ~BroadcastQueueHooks() = default;

  // Marks every queued record of the services (identifiers) as not yet delivered, at every
  // priority, so that the next processing sends them again to the clients then present.
  virtual void _resetBroadcastQueuesForServices(const std::set<std::string>& services) = 0;

  // Retries, at every priority, the queued records of the services present in both sets
  // (identifiers): the services a client now consumes and the services that exist.
  virtual void _flushBroadcastQueuesForServicesExistingServices(const std::set<std::string>& services,
                                                                const std::set<std::string>& existingServices) = 0;
};

}  // namespace hvx::core
