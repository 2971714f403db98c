#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemon.h"

class HVXDService;
class QLMessageContext;
class QLRemoteObject;

namespace hvx::core {

// What the incoming-message broadcast queues ask of the client registry: the clients that may
// take an event of a service now, and proxies that reach them. The registry implements it; the
// queues hold it weakly. Any queue: each call takes the registry lock briefly and never calls
// back into the queues. The registry changes its clients under that same lock, and calls the
// queues' reset and flush after the change: the queues rely on it to skip the hand-off to a
// priority queue that holds nothing.
class ClientTargetLookup {
 public:
  using Targets = std::vector<std::shared_ptr<QLRemoteObject>>;

  virtual ~ClientTargetLookup() = default;

  // The event proxies, in registry order, of the clients whose notification services hold the
  // service's identifier (or the wildcard topic), that pass the entitlement test for the service
  // and `entitlement`, handle `command` (none: any) and have every bit of `capabilities`.
  // Empty when none matches.
  virtual Targets lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(
      const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities) = 0;

  // A proxy that delivers each event to every one of `targets` (an empty list: to nobody),
  // carrying `context` (may be null). Null only after a hard reset.
  virtual HVXDaemon::EventProxy broadcastProxyForTargets(const Targets& targets,
                                                         const std::shared_ptr<QLMessageContext>& context) = 0;

  // A proxy for every registered client; null after a hard reset.
  virtual HVXDaemon::EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>& context) = 0;

  // Set once a hard deregistration has begun: nothing is queued or delivered afterwards.
  virtual bool isHardReset() const = 0;
};

}  // namespace hvx::core
