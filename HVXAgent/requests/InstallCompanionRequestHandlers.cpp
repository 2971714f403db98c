/*
 * Registers the factory for the companion request handlers, whose enable_shared_from_this base
 * needs the shared_ptr that make_shared gives.
 */
#include <memory>

#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "platform/instances/Instances.h"

namespace hvx::requests {

void installCompanionRequestHandlers() {
  hvx::Instances::setFactory<hvx::core::DaemonCompanionRequests>(
      []() -> std::shared_ptr<hvx::core::DaemonCompanionRequests> {
        return std::make_shared<HVXDaemonCompanionRequests>();
      });
}

}  // namespace hvx::requests
