#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// The packet buffer that links, the link manager, the tunnel and the global link pass between
// them. The fields keep the order in which the link layer reads them; `storage` holds the packet
// memory, and `data` points into it after the headroom asked for at creation, so a producer can
// move `data` backwards into the headroom to put a header in front of the packet.
//
// Start values (HVXLinkPacketBufferCreateWithStart): `data` = storage + headroom, `capacity` =
// the bytes from `data` to the end of `storage`, every count, flag, index and the traffic class
// 0, both addresses without a family (AF_UNSPEC, all bytes 0), `linkID` 0. The packet bytes
// themselves are not cleared.
//
// A buffer belongs to one holder at a time and is not locked: whoever holds it may read and
// change it on any thread, and hands it on or releases it.

// Bytes of `storage`: the largest headroom below plus 8192 packet bytes behind it.
constexpr size_t kHVXLinkPacketBufferMaxHeadroom = 64;
constexpr size_t kHVXLinkPacketBufferMinCapacity = 8192;
constexpr size_t kHVXLinkPacketBufferStorageSize = kHVXLinkPacketBufferMaxHeadroom + kHVXLinkPacketBufferMinCapacity;

// The headroom of the link manager's own commands.
constexpr size_t kHVXLinkPacketBufferCommandHeadroom = 15;

struct HVXLinkPacketBuffer {
  uint8_t* data;                     // first byte of the packet, inside `storage`
  uint64_t capacity;                 // bytes available from `data`
  int64_t length;                    // bytes of the packet
  int64_t auxLength;                 // a second count (the Bluetooth link's framed length)
  uint8_t callerOwned;               // 1: the producer keeps the buffer; nobody else releases it
  uint8_t fromGlobalLink;            // 1: handed up by the global link, never a link-manager command
  uint8_t cloudEnabled;              // 1: its connection may travel through the cloud
  uint8_t controlChannel;            // 1: traffic of the tunnel's control channel
  uint8_t flush;                     // set to 1 by producers that hand a packet on
  uint8_t defaultPairedDevice;       // 1: traffic of the default paired device
  uint32_t localInterfaceIndex;      // interface to send from (0: any)
  sockaddr_storage localAddress;     // address to send from (family 0: none)
  sockaddr_storage remoteAddress;    // destination when sending, source when received (family 0: none)
  uint16_t trafficClass;             // traffic class for a send from an explicit local address
  int8_t linkID;                     // underlying link a session's global link stamps on received packets
  alignas(16) uint8_t storage[kHVXLinkPacketBufferStorageSize];
};

static_assert(sizeof(sockaddr_storage) == 128, "the address fields are 128 bytes");
static_assert(kHVXLinkPacketBufferStorageSize - kHVXLinkPacketBufferCommandHeadroom >= kHVXLinkPacketBufferMinCapacity);

// A new buffer with `headroom` bytes before `data`, every field at its start value. Null when
// `headroom` exceeds kHVXLinkPacketBufferMaxHeadroom (or memory runs out). Any thread.
HVXLinkPacketBuffer* HVXLinkPacketBufferCreateWithStart(size_t headroom);

// Frees `buffer` (null: nothing). The caller must be its last holder. Any thread.
void HVXLinkPacketBufferRelease(HVXLinkPacketBuffer* buffer);

// A new buffer of its own with the same fields and the same packet bytes at the same offset
// into its storage (so the same headroom stays in front of `data`): `data` points into the new
// storage, and `length` bytes from it are copied (fewer only when `length` runs past the end of
// the storage or is negative, which no producer does). Null when memory runs out. The original
// is untouched and either may be released first. Any thread.
HVXLinkPacketBuffer* HVXLinkPacketBufferClone(const HVXLinkPacketBuffer* buffer);

namespace hvx {

struct LinkPacketBufferRelease {
  void operator()(HVXLinkPacketBuffer* buffer) const { HVXLinkPacketBufferRelease(buffer); }
};

// A buffer released when its holder goes away; `release()` it to hand it on.
using LinkPacketBufferPtr = std::unique_ptr<HVXLinkPacketBuffer, LinkPacketBufferRelease>;

}  // namespace hvx
