#include <memory>

#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "platform/instances/Instances.h"

namespace hvx::requests {

void installAccountRequestHandlers() {
  hvx::Instances::setFactory<hvx::core::DaemonAccountRequests>(
      []() -> std::shared_ptr<hvx::core::DaemonAccountRequests> {
        return std::make_shared<HVXDaemonAccountRequests>();
      });
}

}  // namespace hvx::requests
