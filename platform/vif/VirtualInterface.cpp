/*
 * Gives the defaults an interface falls back on when it does not override the tunnel's operations.
 * Those that need a descriptor or a channel fail with ENOTSUP, through `errno` or as the result,
 * matching how each reports errors. `writeIPPayload` is the exception that does real work: it
 * builds a packet and passes it to the virtual `writePacket`, so it serves any kind of interface.
 */
#include "platform/vif/VirtualInterface.h"

#include <errno.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/log/QLLog.h"
#include "platform/vif/VirtualInterfaceChannel.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kVirtualInterfaceOpsLog = OSLogHandleForTransportCategory("VirtualInterface");
constexpr size_t kIpv6HeaderBytes = 40;
constexpr uint8_t kIpv6HopLimit = 255;

}  // namespace

const char* virtualInterfaceKindName(VirtualInterfaceKind kind) {
  return kind == VirtualInterfaceKind::tun ? "tun" : "packet pipe";
}

int VirtualInterface::duplicateSocket() {
  errno = ENOTSUP;
  return -1;
}

void VirtualInterface::setIPPayloadHandler(IPPayloadHandler) {}
void VirtualInterface::setMultipleIPPayloadHandler(MultipleIPPayloadHandler) {}

int VirtualInterface::readIPPayloads() {
  errno = ENOTSUP;
  return -1;
}

int VirtualInterface::readMultipleIPPayloads(uint32_t) {
  errno = ENOTSUP;
  return -1;
}

int VirtualInterface::writeIPPayload(const sockaddr_in6& source, const sockaddr_in6& destination,
                                     uint8_t upperProtocol, std::span<const uint8_t> payload) {
  // The header's payload length field has 16 bits.
  if (payload.size() > 0xffff) return EMSGSIZE;
  // Zero-filled, so the header bytes not set below stay 0.
  std::vector<uint8_t> packet(kIpv6HeaderBytes + payload.size());
  packet[0] = 0x60;  // version 6, traffic class and flow label 0
  // High byte first: 1300 bytes is 0x0514, stored as 0x05, 0x14.
  packet[4] = static_cast<uint8_t>(payload.size() >> 8);
  packet[5] = static_cast<uint8_t>(payload.size() & 0xff);
  packet[6] = upperProtocol;
  packet[7] = kIpv6HopLimit;
  // Only the addresses go into the packet; ports and scope ids are ignored. The payload is copied
  // unchanged, so an upper-layer checksum must already be in it.
  std::memcpy(packet.data() + 8, &source.sin6_addr, 16);
  std::memcpy(packet.data() + 24, &destination.sin6_addr, 16);
  // An empty span may hold a null pointer, which must not reach `memcpy`.
  if (!payload.empty()) std::memcpy(packet.data() + kIpv6HeaderBytes, payload.data(), payload.size());
  return writePacket(packet);
}

int VirtualInterface::setNeverRanked() {
  QLLog(kVirtualInterfaceOpsLog, "%@: never ranked (no route preference to set here)", name());
  return 0;
}

int VirtualInterface::updateAdHocService() {
  QLLog(kVirtualInterfaceOpsLog, "%@: ad-hoc service updated (nothing to tell here)", name());
  return 0;
}

int VirtualInterface::setAvailability(int availability) {
  QLLog(kVirtualInterfaceOpsLog, "%@: availability %d", name(), availability);
  return 0;
}

int VirtualInterface::setChannelEnabled(bool) { return ENOTSUP; }
int VirtualInterface::copyChannelUUID(NexusUUID*) { return ENOTSUP; }

std::shared_ptr<VirtualInterfaceChannel> VirtualInterface::createChannel(const NexusUUID&, int* error) {
  if (error) *error = ENOTSUP;
  return nullptr;
}

}  // namespace platform
