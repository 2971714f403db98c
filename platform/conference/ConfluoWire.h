#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/value/Data.h"

// The loopback engine's bytes: its datagrams and the blobs of its invite dictionary
// (docs/formats.md, "Conferencing engine"). Readers refuse anything but the exact layouts.
namespace platform::conference {

enum class ConfluoDatagramType : uint8_t { hello = 1, helloAck = 2, data = 3, stop = 4 };

inline constexpr uint8_t kConfluoWireVersion = 1;
inline constexpr size_t kConfluoDatagramHeaderLength = 10;
// The largest data payload one datagram carries.
inline constexpr size_t kConfluoMaxDataLength = 2000;
inline constexpr size_t kConfluoConnectionBlobLength = 11;
inline constexpr size_t kConfluoSKEBlobLength = 32;
inline constexpr size_t kConfluoCallInfoBlobLength = 5;

struct ConfluoDatagram {
  ConfluoDatagramType type = ConfluoDatagramType::hello;
  uint32_t destinationCallID = 0;  // the receiver's call
  uint32_t sourceCallID = 0;       // the sender's call
  hvx::Data payload;               // data datagrams only
};

hvx::Data encodeConfluoDatagram(const ConfluoDatagram& datagram);
// None for a wrong version or type, a call ID of 0, a payload on a datagram other than data, or
// a payload above kConfluoMaxDataLength.
std::optional<ConfluoDatagram> decodeConfluoDatagram(std::span<const uint8_t> bytes);

// Where a call listens: an IPv4 loopback address and port (host order) and the call's ID.
struct ConfluoEndpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  uint32_t callID = 0;
};

hvx::Data encodeConfluoConnectionBlob(const ConfluoEndpoint& endpoint);
// None unless exactly the layout, with an address in 127.0.0.0/8, a port and a call ID not 0.
std::optional<ConfluoEndpoint> decodeConfluoConnectionBlob(std::span<const uint8_t> bytes);

hvx::Data encodeConfluoCallInfoBlob(uint32_t callID);

}  // namespace platform::conference
