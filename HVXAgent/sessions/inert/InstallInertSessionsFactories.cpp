/*
 * Registers a factory that builds a new InertSessionController on each call; installing it
 * constructs no controller.
 */
#include "HVXAgent/sessions/inert/InstallInertSessionsFactories.h"

#include <memory>

#include "HVXAgent/sessions/inert/InertSessionController.h"

namespace hvx::sessions {

void installInertFactories() {
  Instances::setFactory<::HVXDSessionController>([] { return std::make_shared<InertSessionController>(); });
}

}  // namespace hvx::sessions
