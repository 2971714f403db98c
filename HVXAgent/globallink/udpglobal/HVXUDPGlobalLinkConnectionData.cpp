/*
 * Packs IPv4 address and port pairs into the blob that two peers exchange, and unpacks a peer's
 * blob again. Both directions use the same layout, a 2-byte header and then 6-byte entries, and
 * neither swaps bytes, so values stay in network order throughout. The reader checks length and
 * version before it touches an entry and reports failure in its result.
 */
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkConnectionData.h"

#include <algorithm>
#include <cstring>

namespace hvx::globallink {
namespace {

constexpr size_t kUDPGlobalLinkConnectionEntrySize = 6;
constexpr size_t kUDPGlobalLinkConnectionMaxEntries = 15;

}  // namespace

std::optional<hvx::Data> udpGlobalLinkConnectionDataFromEntries(const std::vector<UDPGlobalLinkConnectionEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  const size_t count = std::min(entries.size(), kUDPGlobalLinkConnectionMaxEntries);
  hvx::Data data(2 + kUDPGlobalLinkConnectionEntrySize * count, 0);
  data[0] = 1;
  // The low four bits stay zero: 3 entries give 0x30.
  data[1] = static_cast<uint8_t>(count << 4);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* entry = data.data() + 2 + kUDPGlobalLinkConnectionEntrySize * i;
    // Copied bytewise because entries start at offsets 2, 8, 14 and so on, which are not all
    // aligned for a 32-bit access.
    std::memcpy(entry, &entries[i].addressNetworkOrder, 4);
    std::memcpy(entry + 4, &entries[i].portNetworkOrder, 2);
  }
  return data;
}

UDPGlobalLinkConnectionDataReading readUDPGlobalLinkConnectionData(std::span<const uint8_t> data) {
  UDPGlobalLinkConnectionDataReading reading;
  const auto tooShort = [&] {
    reading.errorCode = 8003;
    reading.errorText = "invalid remote connection data, " + std::to_string(data.size()) + "B";
    return reading;
  };
  // Must come first, as the version and count bytes are read right after it.
  if (data.size() < 2) return tooShort();
  if (data[0] >= 2) {
    reading.errorCode = 8004;
    reading.errorText = "connection data has unsupported version " + std::to_string(data[0]);
    return reading;
  }
  const size_t count = data[1] >> 4;
  // Only a shortfall is an error: 3 entries need 20 bytes, and a 25-byte blob passes with its tail
  // ignored. A count of 0 also passes and gives an empty list with error code 0.
  if (data.size() < 2 + kUDPGlobalLinkConnectionEntrySize * count) return tooShort();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = data.data() + 2 + kUDPGlobalLinkConnectionEntrySize * i;
    UDPGlobalLinkConnectionEntry parsed;
    std::memcpy(&parsed.addressNetworkOrder, entry, 4);
    std::memcpy(&parsed.portNetworkOrder, entry + 4, 2);
    reading.entries.push_back(parsed);
  }
  return reading;
}

}  // namespace hvx::globallink
