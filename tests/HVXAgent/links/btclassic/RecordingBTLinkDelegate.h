#pragma once

// What the Bluetooth classic link tests share: the socket-pair pipe, and a link delegate that
// records what the link tells it.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/btclassic/HVXBTLink.h"
#include "platform/base/UniqueFd.h"
#include "platform/runtime/TransportThread.h"
#include "tests/support/SocketPairBluetoothPipe.h"

namespace hvx::bt_link_test {

using Bytes = std::vector<uint8_t>;

using hvx::test::SocketPairPipe;
using hvx::test::SocketPairPipePeer;

// Everything a link told its delegate, in order, with copies of the packets.
class RecordingBTLinkDelegate final : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {
    ++connects;
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {
    ++disconnects;
  }
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID& cbuuid) override {
    packets.emplace_back(packet->data, packet->data + packet->length);
    headrooms.push_back(static_cast<size_t>(packet->data - packet->storage));
    lastCbuuid = cbuuid;
    if (onPacket) return onPacket(packets.back());
    return true;
  }
  void linkHostAwakeDidChangeDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, bool awake, const OptionalID&,
                                                  const OptionalID&) override {
    hostAwake.push_back(awake);
    if (!platform::transportQueue().isCurrent()) ++eventsOffTheTransportThread;
  }
  void linkHasSpaceAvailableDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, bool available, const OptionalID&,
                                                 const OptionalID&) override {
    space.push_back(available);
  }

  int connects = 0;
  int disconnects = 0;
  std::vector<Bytes> packets;
  std::vector<size_t> headrooms;
  std::vector<bool> hostAwake;
  int eventsOffTheTransportThread = 0;
  std::vector<bool> space;
  OptionalID lastCbuuid;
  // The answer to a packet (default: accepted).
  std::function<bool(const Bytes&)> onPacket;
};

// A packet buffer with `bytes` behind the link manager's headroom.
inline hvx::LinkPacketBufferPtr btTestPacket(const Bytes& bytes,
                                             size_t headroom = kHVXLinkPacketBufferCommandHeadroom) {
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(headroom));
  for (size_t i = 0; i < bytes.size(); ++i) packet->data[i] = bytes[i];
  packet->length = static_cast<int64_t>(bytes.size());
  return packet;
}

// `count` bytes from `first` upwards (wrapping).
inline Bytes btTestRun(size_t count, uint8_t first) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

}  // namespace hvx::bt_link_test
