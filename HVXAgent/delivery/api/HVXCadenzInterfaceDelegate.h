#pragma once

#include <string>
#include <vector>

class HVXCadenzInterface;

// Told by the usage-budget admission interface when the usage-budget service reports that
// resources became available. Main queue.
class HVXCadenzInterfaceDelegate {
 public:
  virtual ~HVXCadenzInterfaceDelegate() = default;

  // `identifiers` empty means every identifier (the interface always passes it so).
  virtual void cadenzInterfaceResourceAvailabilityChangedForIdentifiers(HVXCadenzInterface& interface,
                                                                       const std::vector<std::string>& identifiers) = 0;
};
