#include "HVXAgent/tunnel/InstallTunnelFactories.h"

#include <memory>

#include "HVXAgent/tunnel/UTunController.h"
#include "platform/instances/Instances.h"

namespace hvx::tunnel {

void installTunnelFactories() {
  Instances::setFactory<::HVXUTunController>(
      []() -> std::shared_ptr<::HVXUTunController> { return UTunController::create(); });
}

}  // namespace hvx::tunnel
