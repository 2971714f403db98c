/*
 * Lists local interface addresses by adding the cellular interface's name to the caller's filters
 * and leaving the enumeration to the platform layer.
 */
#include "HVXAgent/links/api/HVXLocalInterfaces.h"

#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"

namespace hvx {

std::optional<HVXInterfaceAddressList> _createNetworkInterfaceArrayWithOptions(uint32_t ipVersion, bool wantsQuidl,
                                                                              bool wantsWiFi, bool wantsCellular,
                                                                              uint16_t port) {
  // Stays empty when cellular is not wanted or there is no shared monitor; the enumeration runs
  // either way, with wantsCellular passed on unchanged.
  std::optional<std::string> cellularName;
  if (wantsCellular) {
    if (std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance()) {
      cellularName = monitor->cellularDataInterfaceName();
    }
  }
  return platform::createLocalInterfaceAddressList({ipVersion, wantsQuidl, wantsWiFi, wantsCellular, port},
                                                   cellularName);
}

}  // namespace hvx
