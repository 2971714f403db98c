/*
 * Makes the daemon object the frame that Instances hands to request handlers, then runs one
 * install function per family of requests.
 */
#include "HVXAgent/entry/RequestHandlersInstall.h"

#include <memory>

#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/api/DaemonRequestFrame.h"
#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/HVXDaemonRegistrationRequests.h"
#include "HVXAgent/requests/LocalPairingRequests.h"
#include "platform/instances/Instances.h"

namespace hvx::entry {

void installRequestHandlers() {
  // The lambda captures nothing, so registering it keeps no reference to the daemon;
  // HVXDaemon::daemon() is asked each time the factory runs.
  hvx::Instances::setFactory<hvx::core::DaemonRequestFrame>(
      []() -> std::shared_ptr<hvx::core::DaemonRequestFrame> { return hvx::core::HVXDaemon::daemon(); });
  hvx::requests::installAccountRequestHandlers();
  hvx::requests::installRegistrationRequestHandlers();
  hvx::requests::installLocalPairingRequestHandlers();
  hvx::requests::installCompanionRequestHandlers();
}

}  // namespace hvx::entry
