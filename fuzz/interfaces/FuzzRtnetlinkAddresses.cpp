// Feeds arbitrary bytes, as one datagram of a NETLINK_ROUTE socket, to the address-message
// parser: it must never read outside them.
#include <cstdint>
#include <vector>

#include "platform/interfaces/RtnetlinkAddressMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exact bounds for the sanitizer
  platform::RtnetlinkAddressBatch batch = platform::parseRtnetlinkAddressMessages(copy.data(), copy.size());
  for (const platform::RtnetlinkAddress& address : batch.addresses) {
    (void)platform::enumerationFlagsFromLinuxAddressFlags(address.flags);
  }
  return 0;
}
