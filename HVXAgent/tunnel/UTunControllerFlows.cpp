#include <memory>
#include <string>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {

void UTunController::removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(
    const std::shared_ptr<HVXGenericConnection>& flow, HVXDeviceConnectionInfo& record, int64_t code,
    const std::string& reason) {
  platform::transportQueue().assertCurrent();
  removeConnectionFromDeviceConnectionInfo(flow, record, code, reason);
}

void UTunController::resetTCPConnectionForDeviceConnectionInfo(HVXGenericConnection& flow,
                                                               HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  hvx::tunnel::resetTCPConnectionForDeviceConnectionInfo(flow, record);
}

void UTunController::resetAllConnectionsForDevice(HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  hvx::tunnel::resetAllConnectionsForDevice(
      record, [this](HVXDeviceConnectionInfo& device) { checkSuspendTrafficForDeviceWait(device, true); });
}

}  // namespace hvx::tunnel
