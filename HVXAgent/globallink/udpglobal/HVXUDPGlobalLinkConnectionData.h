#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/value/Data.h"

// The peer-to-peer UDP global link's connection data: version 1, then N (1 to 15) in the top
// four bits of byte 1, then N entries of an IPv4 address and a UDP port, network order. Pure;
// any thread.
namespace hvx::globallink {

struct UDPGlobalLinkConnectionEntry {
  uint32_t addressNetworkOrder = 0;
  uint16_t portNetworkOrder = 0;
};

// The blob of the first 15 IPv4 entries given (entries of another family are the caller's to
// skip); none for no entry.
std::optional<hvx::Data> udpGlobalLinkConnectionDataFromEntries(const std::vector<UDPGlobalLinkConnectionEntry>& entries);

struct UDPGlobalLinkConnectionDataReading {
  std::vector<UDPGlobalLinkConnectionEntry> entries;
  int64_t errorCode = 0;  // 0, or 8003 (too short) or 8004 (version 2 or more)
  std::string errorText;
};

// Reads a peer's blob: versions 0 and 1; under 2 bytes, or fewer bytes than N entries need,
// is 8003 "invalid remote connection data, %uB"; version 2 or more is 8004.
UDPGlobalLinkConnectionDataReading readUDPGlobalLinkConnectionData(std::span<const uint8_t> data);

}  // namespace hvx::globallink
