#pragma once

#include <optional>
#include <string>

// The foundation library's product facts of this device (its build, product name and version),
// from the device facts in use at the moment of the call (DeviceFactsStore::shared()); none
// when the process has no facts. Any thread.
class QLDeviceSupport {
 public:
  static std::optional<std::string> productBuildVersion();
  static std::optional<std::string> productName();
  static std::optional<std::string> productVersion();
  static std::optional<std::string> model();
};
