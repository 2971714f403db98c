/*
 * Registers the factories from which Instances makes the account and registration request
 * handlers; each returns a new object under its core interface type, so code that uses that
 * interface needs no knowledge of the class behind it.
 */
#include <memory>

#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "HVXAgent/requests/HVXDaemonRegistrationRequests.h"
#include "platform/instances/Instances.h"

namespace hvx::requests {

void installAccountRequestHandlers() {
  hvx::Instances::setFactory<hvx::core::DaemonAccountRequests>(
      []() -> std::shared_ptr<hvx::core::DaemonAccountRequests> {
        return std::make_shared<HVXDaemonAccountRequests>();
      });
}

void installRegistrationRequestHandlers() {
  hvx::Instances::setFactory<hvx::core::DaemonRegistrationRequests>(
      []() -> std::shared_ptr<hvx::core::DaemonRegistrationRequests> {
        return std::make_shared<HVXDaemonRegistrationRequests>();
      });
}

}  // namespace hvx::requests
