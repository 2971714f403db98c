#include "HVXAgent/sessions/InstallSessionsFactories.h"

#include "HVXAgent/sessions/controller/HVXDSessionController.h"
#include "platform/instances/Instances.h"

#include <utility>

namespace hvx::sessions {

void installSessionControllerFactory(std::function<std::shared_ptr<::HVXLinkManager>()> linkManagers) {
  Instances::setFactory<::HVXDSessionController>(
      [linkManagers = std::move(linkManagers)]() -> std::shared_ptr<::HVXDSessionController> {
        return HVXDSessionController::create(linkManagers);
      });
}

}  // namespace hvx::sessions
