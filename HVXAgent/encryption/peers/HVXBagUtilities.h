#pragma once

#include <cstdint>
#include <string>

// How long lookup results may be cached, from the messaging service's server bag (type 1), in
// seconds. A per-service key ("...-<service>") wins over the general one when it holds a
// number above 0. Any queue.
class HVXBagUtilities {
 public:
  // "tv-peer-lookup-negative-cache-time[-<service>]", else 120.
  static double timeToCacheNegativeResultsForService(const std::string& service);
  // "tv-peer-lookup-unknown-cache-time[-<service>]", else 60.
  static double timeToCacheUnknownResultsForService(const std::string& service);
  // Status 2 (invalid): the negative time; any other status: the unknown time.
  static double timeToCacheResultsForIDStatusForService(uint64_t status, const std::string& service);
};
