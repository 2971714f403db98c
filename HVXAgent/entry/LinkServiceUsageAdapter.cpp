#include "HVXAgent/entry/LinkServiceUsageAdapter.h"

#include "HVXAgent/tunnel/api/HVXUTunController.h"

namespace hvx::entry {

std::map<std::string, HVXServiceStatistics> LinkServiceUsageAdapter::onTransportThread_UsageForDevice(
    const std::string& deviceID) {
  std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance();
  if (!tunnel) return {};
  return tunnel->onTransportThread_PerServiceDataTransferredForDeviceServices(deviceID, {});
}

}  // namespace hvx::entry
