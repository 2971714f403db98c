/*
 * Registers a factory with Instances that makes the session controller through
 * HVXDSessionController::create(); installing it does not itself create a controller.
 */
#include "HVXAgent/sessions/InstallSessionsFactories.h"

#include "HVXAgent/sessions/controller/HVXDSessionController.h"
#include "platform/instances/Instances.h"

namespace hvx::sessions {

void installSessionControllerFactory() {
  Instances::setFactory<::HVXDSessionController>(
      []() -> std::shared_ptr<::HVXDSessionController> { return HVXDSessionController::create(); });
}

}  // namespace hvx::sessions
