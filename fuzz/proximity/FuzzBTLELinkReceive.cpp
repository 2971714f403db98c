// Feeds arbitrary bytes, as one datagram from the peer, to the LE link's receive path: it must
// never read outside them, must hand the delegate only what a checksum (or a clear bit 7)
// vouches for, and a packet it hands up must come back unchanged when sent framed and received
// again. Byte 0 bit 0 set: the rest is a packet the harness frames as a sender would (with the
// checksum when its bit 7 asks for one), so that the mutator reaches what the checksum guards;
// clear: the rest is the datagram as it stands.
// The same datagram is also sent as a packet from a buffer without headroom (as much of it as the
// buffer holds): the link frames it in a buffer of its own or refuses it as too big, and never
// writes past either buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/proximity/HVXBTLELink.h"
#include "platform/foundation/HVXBufferChecksum.h"

namespace {

const std::string kFuzzBTLEPeer = "0A0B0C0D-0000-4000-8000-0000000000A1";

class FuzzBTLESender final : public HVXRZPacketSendingProtocol {
 public:
  uint64_t sendDataPeerID(const uint8_t* bytes, size_t length, const platform::RadioUUID&) override {
    sent.assign(bytes, bytes + length);
    return HVXLinkSendResultSuccess;
  }
  std::vector<uint8_t> sent;
};

class FuzzBTLEDelegate final : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    received.emplace(packet->data, packet->data + packet->length);
    return true;
  }
  std::optional<std::vector<uint8_t>> received;
};

// Sends the bytes from a buffer with no headroom on a link of its own.
void fuzzBTLESendWithoutHeadroom(const uint8_t* data, size_t size) {
  auto sender = std::make_shared<FuzzBTLESender>();
  auto delegate = std::make_shared<FuzzBTLEDelegate>();
  auto link = hvx::links::HVXBTLELink::initWithRZLinkManagerWithIdentifier(sender, kFuzzBTLEPeer);
  link->setDelegate(delegate);
  link->start();
  HVXLinkPacketBuffer* buffer = HVXLinkPacketBufferCreateWithStart(0);
  const size_t length = std::min<size_t>(size, buffer->capacity);
  if (length) std::memcpy(buffer->data, data, length);
  buffer->length = static_cast<int64_t>(length);
  const uint64_t result = link->sendPacketBufferToDeviceUniqueIDCbuuid(buffer, std::nullopt, std::nullopt);
  if (result == HVXLinkSendResultMessageTooBig) {
    if (length == 0 || !(data[0] & 0x80) || !sender->sent.empty()) std::abort();
    return;
  }
  if (result != HVXLinkSendResultSuccess) std::abort();
  // What went out is the packet's frame: the receive path gives the packet back.
  if (sender->sent.empty() || sender->sent.size() > 8192) return;
  link->receiveOnTransport(sender->sent.data(), sender->sent.size());
  if (!delegate->received || *delegate->received != std::vector<uint8_t>(data, data + length)) std::abort();
}

// The frame a sender makes of `packet`: the checksum of its bytes after the first, seeded with the
// first, high byte first, behind the first byte when its bit 7 is set (link-manager commands,
// 0x40-0x5F, never carry one).
std::vector<uint8_t> fuzzBTLEFrame(const uint8_t* packet, size_t length) {
  std::vector<uint8_t> frame(packet, packet + length);
  if (length == 0 || (packet[0] & 0x80) == 0) return frame;
  const uint16_t checksum = bufferChecksum(packet + 1, length - 1, packet[0]);
  frame.insert(frame.begin() + 1, {static_cast<uint8_t>(checksum >> 8), static_cast<uint8_t>(checksum & 0xFF)});
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Exact bounds for the sanitizer.
  std::vector<uint8_t> datagram =
      (data[0] & 1) ? fuzzBTLEFrame(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  fuzzBTLESendWithoutHeadroom(datagram.data(), datagram.size());
  auto sender = std::make_shared<FuzzBTLESender>();
  auto delegate = std::make_shared<FuzzBTLEDelegate>();
  auto link = hvx::links::HVXBTLELink::initWithRZLinkManagerWithIdentifier(sender, kFuzzBTLEPeer);
  link->setDelegate(delegate);
  link->start();
  link->receiveOnTransport(datagram.data(), datagram.size());
  if (!delegate->received) return 0;
  const std::vector<uint8_t> packet = *delegate->received;
  if (packet.empty() || packet.size() > 8190) return 0;

  HVXLinkPacketBuffer* buffer = HVXLinkPacketBufferCreateWithStart(15);
  std::memcpy(buffer->data, packet.data(), packet.size());
  buffer->length = static_cast<int64_t>(packet.size());
  if (link->sendPacketBufferToDeviceUniqueIDCbuuid(buffer, std::nullopt, std::nullopt) != HVXLinkSendResultSuccess) {
    std::abort();
  }
  delegate->received.reset();
  link->receiveOnTransport(sender->sent.data(), sender->sent.size());
  if (!delegate->received || *delegate->received != packet) std::abort();
  return 0;
}
