#include <memory>
#include <string>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "platform/log/QLLog.h"

namespace hvx::tunnel {

namespace {

constexpr hvx::LogHandle kUTunControllerFlowsLog = OSLogHandleForTransportCategory("UTun");

}  // namespace

void UTunController::removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(
    const std::shared_ptr<HVXGenericConnection>& flow, HVXDeviceConnectionInfo& record, int64_t code,
    const std::string& reason) {
  removeConnectionFromDeviceConnectionInfo(flow, record, code, reason);
}

void UTunController::resetTCPConnectionForDeviceConnectionInfo(HVXGenericConnection& flow,
                                                               HVXDeviceConnectionInfo& record) {
  hvx::tunnel::resetTCPConnectionForDeviceConnectionInfo(flow, record);
}

void UTunController::resetAllConnectionsForDevice(HVXDeviceConnectionInfo& record) {
  hvx::tunnel::resetAllConnectionsForDevice(
      record, [this](HVXDeviceConnectionInfo& device) { checkSuspendTrafficForDeviceWait(device, true); });
}

void UTunController::checkSuspendTrafficForDeviceWait(HVXDeviceConnectionInfo& record, bool wait) {
  QLLog(kUTunControllerFlowsLog, "traffic check for %@ (wait %d)", record.cbuuid, wait ? 1 : 0);
}

}  // namespace hvx::tunnel
