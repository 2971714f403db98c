// Feeds arbitrary bytes, as the control area of a received datagram, to the UDP link's
// control-message walk: it must never read outside them, whatever their length fields say.
#include <cstdint>
#include <vector>

#include "HVXAgent/links/udp/HVXUDPControlMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exact bounds for the sanitizer, heap-aligned
  const HVXUDPArrival arrival = HVXUDPReadArrival(copy.data(), copy.size());
  if (arrival.found && arrival.family != AF_INET && arrival.family != AF_INET6) __builtin_trap();
  return 0;
}
