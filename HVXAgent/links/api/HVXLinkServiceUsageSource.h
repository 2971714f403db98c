#pragma once

#include <map>
#include <memory>
#include <string>

#include "HVXAgent/links/api/HVXServiceStatistics.h"
#include "platform/instances/SharedInstance.h"

// Where the link report's per-service usage comes from. The tunnel keeps those counters and
// sits above the links, so halvixd installs a source that asks it; without one the report
// shows no service. Transport thread.
class HVXLinkServiceUsageSource : public hvx::SharedInstance<HVXLinkServiceUsageSource> {
 public:
  virtual ~HVXLinkServiceUsageSource() = default;
  virtual std::map<std::string, HVXServiceStatistics> onTransportThread_UsageForDevice(const std::string& deviceID) = 0;
};
