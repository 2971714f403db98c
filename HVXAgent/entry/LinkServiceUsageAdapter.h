#pragma once

#include "HVXAgent/links/api/HVXLinkServiceUsageSource.h"

namespace hvx::entry {

// The link report's per-service usage in halvixd: the tunnel controller's counters for all the
// device's services, asked for at the moment of the report.
class LinkServiceUsageAdapter final : public HVXLinkServiceUsageSource {
 public:
  std::map<std::string, HVXServiceStatistics> onTransportThread_UsageForDevice(const std::string& deviceID) override;
};

}  // namespace hvx::entry
