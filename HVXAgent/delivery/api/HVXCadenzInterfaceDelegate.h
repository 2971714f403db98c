#pragma once

#include <string>
#include <vector>

class HVXCadenzInterface;

// Told by the usage-budget admission interface when the usage-budget service reports that
// resources became available. Main queue.
class HVXCadenzInterfaceDelegate {
 public:
  virtual ~HVXCadenzInterfaceDelegate() = default;

  virtual void cadenzInterfaceResourceAvailabilityChangedForIdentifiers(HVXCadenzInterface& interface,
                                                                       const std::vector<std::string>& identifiers) = 0;
};
