/*
 * Builds the closure that a queued record runs whenever its delivery is tried again or given up.
 * The closure shares one BroadcastDelivery with its copies and turns the registry's present state
 * into one of three outcomes: send, end with a null proxy, or wait.
 */
#include "HVXAgent/core/broadcast/BroadcastRetryBlock.h"

#include <cmath>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/broadcast/BroadcastTraceLog.h"
#include "HVXAgent/core/clients/ClientTargetLookup.h"
#include "platform/runtime/Clock.h"

namespace hvx::core {

HVXIncomingMessageBroadcast::BroadcastBlock makeBroadcastRetryBlock(std::shared_ptr<BroadcastDelivery> delivery) {
  return [delivery = std::move(delivery)](bool drop) -> bool {
    BroadcastDelivery& d = *delivery;
    if (drop) {
      traceBroadcast("Dropping broadcast %lld for topic %@", d.broadcastID, d.topic);
      d.eventCallback(nullptr);
      return true;
    }
    // A registry that is gone leaves the targets empty, so the event waits or times out as if no
    // client were present.
    std::shared_ptr<ClientTargetLookup> clients = d.clients.lock();
    ClientTargetLookup::Targets targets;
    if (clients) {
      targets = clients->lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(
          d.service, d.entitlement, d.command, d.capabilities);
    }
    if (!targets.empty()) {
      traceBroadcast("Performing queued broadcast %lld for topic %@ to %lu targets", d.broadcastID, d.topic,
                     targets.size());
      d.eventCallback(clients->broadcastProxyForTargets(targets, d.context));
      return true;
    }
    // Queued at 1000, a retry at 1300 still waits and one at 1300.5 ends the event.
    if (d.startDate && std::fabs(platform::Clock::now() - *d.startDate) > kBroadcastRetryTimeoutSeconds) {
      traceBroadcast("Broadcast %lld enqueued at %f for topic %@ timed out", d.broadcastID, *d.startDate, d.topic);
      d.eventCallback(nullptr);
      return true;
    }
    traceBroadcast("No target found for broadcast %lld: service %@ entitlement %@ command %@ capabilities %u",
                   d.broadcastID, d.service ? d.service->identifier() : std::string(), d.entitlement, d.command,
                   d.capabilities);
    // False leaves the record queued and stops the walk there, so later events cannot overtake it.
    return false;
  };
}

}  // namespace hvx::core
