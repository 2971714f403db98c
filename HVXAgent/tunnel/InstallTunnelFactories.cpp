/*
 * Registers how the program makes its tunnel controller and its session packet transforms; each
 * factory calls its maker when invoked and returns the result as the interface type.
 */
#include "HVXAgent/tunnel/InstallTunnelFactories.h"

#include <memory>

#include "HVXAgent/tunnel/SessionPacketTransform.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "platform/instances/Instances.h"

namespace hvx::tunnel {

void installTunnelFactories() {
  Instances::setFactory<::HVXUTunController>(
      []() -> std::shared_ptr<::HVXUTunController> { return UTunController::create(); });
  Instances::setFactory<HVXSessionPacketTransforms>(
      []() -> std::shared_ptr<HVXSessionPacketTransforms> { return makeSessionPacketTransforms(); });
}

}  // namespace hvx::tunnel
