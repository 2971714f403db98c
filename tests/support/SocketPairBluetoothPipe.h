#pragma once

// A Bluetooth pipe whose stream is one end of a socket pair, for the Bluetooth classic link's
// tests, fuzz target and benchmark: the caller holds the other end and sets the peer's host state.

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/radio/services/BluetoothPipeService.h"
#include "platform/runtime/Queue.h"

namespace hvx::test {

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
    auto pipe = overStream(hvx::UniqueFd(fds[0]), std::move(name), std::move(peer));
    pipe->other = hvx::UniqueFd(fds[1]);
    return pipe;
  }
  // A pipe over a stream the caller made (the other end of another pipe, say).
  static std::shared_ptr<SocketPairPipe> overStream(hvx::UniqueFd stream, std::string name = "com.vexlo.hvx",
                                                    std::optional<std::string> peer = std::string("PEER")) {
    auto pipe = std::make_shared<SocketPairPipe>();
    pipe->name_ = std::move(name);
    pipe->stream_ = std::move(stream);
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

}  // namespace hvx::test
