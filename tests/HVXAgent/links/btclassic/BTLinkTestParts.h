#pragma once

// What the Bluetooth classic link tests share: a pipe over one end of a socket pair whose peer's
// host state the test sets, and a link delegate that records what the link tells it.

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
#include "platform/radio/services/BluetoothPipeService.h"
#include "platform/runtime/Queue.h"

namespace hvx::bt_link_test {

using Bytes = std::vector<uint8_t>;

// The peer of a test pipe: observers run on the main queue (the test's thread), as the pipe
// service's queue would run them.
class SocketPairPipePeer final : public platform::BluetoothPipePeer {
 public:
  explicit SocketPairPipePeer(std::optional<std::string> identifier) : identifier_(std::move(identifier)) {}
  std::optional<std::string> identifier() const override { return identifier_; }
  int64_t hostState() const override { return hostState_; }
  uint64_t addHostStateObserver(HostStateObserver observer) override {
    const uint64_t token = nextToken_++;
    observers_[token] = std::make_shared<HostStateObserver>(std::move(observer));
    return token;
  }
  void removeHostStateObserver(uint64_t token) override { observers_.erase(token); }
  // Tells every observer, as the radio does on a change.
  void setHostState(int64_t state) {
    hostState_ = state;
    for (const auto& [token, observer] : observers_) {
      platform::Queue::main().async([weak = std::weak_ptr<HostStateObserver>(observer), state] {
        if (const auto call = weak.lock()) (*call)(state);
      });
    }
  }
  size_t observerCount() const { return observers_.size(); }

 private:
  std::optional<std::string> identifier_;
  int64_t hostState_ = platform::kBluetoothHostStateUnknown;
  uint64_t nextToken_ = 1;
  std::map<uint64_t, std::shared_ptr<HostStateObserver>> observers_;
};

// A pipe whose stream is one end of a socket pair; the test holds the other end.
class SocketPairPipe final : public platform::BluetoothPipe {
 public:
  static std::shared_ptr<SocketPairPipe> make(std::string name = "com.vexlo.hvx",
                                              std::optional<std::string> peer = std::string("PEER")) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
    auto pipe = std::make_shared<SocketPairPipe>();
    pipe->name_ = std::move(name);
    pipe->stream_ = hvx::UniqueFd(fds[0]);
    pipe->other = hvx::UniqueFd(fds[1]);
    pipe->peer_ = std::make_shared<SocketPairPipePeer>(std::move(peer));
    return pipe;
  }
  const std::string& name() const override { return name_; }
  std::shared_ptr<platform::BluetoothPipePeer> peer() const override { return peer_; }
  int outputStreamDescriptor() const override { return stream_.get(); }
  void closeStreams() override {
    stream_.reset();
    ++closeCount;
  }
  std::shared_ptr<SocketPairPipePeer> testPeer() const { return peer_; }

  hvx::UniqueFd other;  // the test's end
  int closeCount = 0;

 private:
  std::string name_;
  hvx::UniqueFd stream_;
  std::shared_ptr<SocketPairPipePeer> peer_;
};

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
