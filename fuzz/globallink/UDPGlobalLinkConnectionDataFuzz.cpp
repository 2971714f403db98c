// Feeds arbitrary bytes, as a paired device could send them as its connection data, through the
// peer-to-peer UDP global link's reader. What it reads is at most 15 entries that lie inside the
// bytes, and writing them again reads back to the same entries.
#include <cstdlib>

#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkConnectionData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  using namespace hvx::globallink;
  const UDPGlobalLinkConnectionDataReading reading = readUDPGlobalLinkConnectionData(std::span(data, size));
  if (reading.errorCode != 0) {
    if (!reading.entries.empty() || reading.errorText.empty()) std::abort();
    return 0;
  }
  if (reading.entries.size() > 15 || 2 + 6 * reading.entries.size() > size) std::abort();
  if (reading.entries.empty()) return 0;
  const std::optional<hvx::Data> again = udpGlobalLinkConnectionDataFromEntries(reading.entries);
  if (!again) std::abort();
  const UDPGlobalLinkConnectionDataReading reread = readUDPGlobalLinkConnectionData(*again);
  if (reread.errorCode != 0 || reread.entries.size() != reading.entries.size()) std::abort();
  for (size_t i = 0; i < reading.entries.size(); ++i) {
    if (reread.entries[i].addressNetworkOrder != reading.entries[i].addressNetworkOrder ||
        reread.entries[i].portNetworkOrder != reading.entries[i].portNetworkOrder) {
      std::abort();
    }
  }
  return 0;
}
