#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/value/Data.h"

// The relay-test wire formats of the UDP relay link: the 16-byte NAT-discovery ("Nexnat")
// request and response, the 21-byte connection blob and the TURN channel number. Pure
// functions; any thread.
namespace hvx::relay {

inline constexpr size_t kNexnatMessageLength = 16;
inline constexpr uint32_t kNexnatRequestType = 1;
inline constexpr uint32_t kNexnatResponseType = 2;
inline constexpr uint16_t kNexnatServerPort = 16384;
inline constexpr size_t kConnectionBlobLength = 21;
inline constexpr uint8_t kConnectionBlobVersion = 0x10;

// 00 00 00 01, the transaction ID, the local IPv4 address and port (network order), 00 00.
std::array<uint8_t, kNexnatMessageLength> HVXNexnatRequest(uint32_t transactionID, const sockaddr_in& local);

struct HVXNexnatResponse {
  uint32_t transactionID = 0;
  sockaddr_in external{};  // the complemented address and port
};
// None unless exactly 16 bytes of type 2.
std::optional<HVXNexnatResponse> HVXReadNexnatResponse(const uint8_t* bytes, size_t length);
// What a NAT-discovery server answers to a request read from `bytes` that came from `from`;
// none unless exactly 16 bytes of type 1.
std::optional<std::array<uint8_t, kNexnatMessageLength>> HVXNexnatAnswer(const uint8_t* bytes, size_t length,
                                                                         const sockaddr_in& from);

// 10 | address as a little-endian u32 | 03 | call ID LE | random LE | 46 00 | 00 00 | 00 |
// port LE; only the byte 0x10 without an external address.
hvx::Data HVXConnectionBlob(const std::optional<sockaddr_in>& external, uint32_t callID, uint32_t random);

// (call ID AND 0x3FFE) OR 0x4000: even, 0x4000 to 0x7FFE.
constexpr uint16_t HVXRelayChannelNumberForCallID(uint32_t callID) {
  return static_cast<uint16_t>((callID & 0x3FFE) | 0x4000);
}

}  // namespace hvx::relay
