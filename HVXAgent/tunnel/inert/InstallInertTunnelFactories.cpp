/*
 * Registers a factory under the controller's interface type; each call of it makes a new inert
 * controller.
 */
#include "HVXAgent/tunnel/inert/InstallInertTunnelFactories.h"

#include <memory>

#include "HVXAgent/tunnel/inert/InertUTunController.h"

namespace hvx::tunnel {

void installInertFactories() {
  Instances::setFactory<::HVXUTunController>([] { return std::make_shared<InertUTunController>(); });
}

}  // namespace hvx::tunnel
