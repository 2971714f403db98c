// Feeds arbitrary bytes, as one datagram from the peer, to the LE link's receive path: it must
// never read outside them, must hand the delegate only what a checksum (or a clear bit 7)
// vouches for, and a packet it hands up must come back unchanged when sent framed and received
// again. The same bytes are also sent as a packet from a buffer without headroom (as much of
// them as it holds): the link frames it in a buffer of its own or refuses it as too big, and
// never writes past either buffer.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> datagram(data, data + size);  // exact bounds for the sanitizer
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
