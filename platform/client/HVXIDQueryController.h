#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Asks the daemon's ID-status query endpoint for fresh statuses (0 unknown, 1 valid, 2 invalid).
class HVXIDQueryController {
 public:
  // How long a query waits for the daemon's answer, in real seconds.
  static constexpr double kQuerySeconds = 30;

  static std::shared_ptr<HVXIDQueryController> sharedInstance();

  // The statuses of `destinations` on `service` by destination, once the daemon answered (at
  // most kQuerySeconds); empty when it gave none or cannot be reached. `listenerID` travels as
  // the query's transaction ID. Blocks the caller (on the test engine's thread it drives the
  // engine meanwhile).
  std::map<std::string, int64_t> _refreshIDStatusForDestinationsServiceListenerID(
      const std::vector<std::string>& destinations, const std::string& service, const std::string& listenerID);
};
