#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"
#include "platform/value/Data.h"

class HVXBaseSocketPairConnection;

// What a base socket-pair connection tells its owner, on the owner's queue.
class HVXBaseSocketPairConnectionDelegate {
 public:
  virtual ~HVXBaseSocketPairConnectionDelegate() = default;
  virtual void connectionDidReceiveData(const std::shared_ptr<HVXBaseSocketPairConnection>&, const hvx::Data&) {}
  virtual void connectionDidClose(const std::shared_ptr<HVXBaseSocketPairConnection>&) {}
};

// Whole byte strings over one socket a client handed in (docs/formats.md, "Base socket-pair
// connection"): on a datagram or sequenced-packet socket each message is one byte string; on a
// stream socket each is framed by the socket-pair message header (command 0, flags 0, reserved
// 0, body length u32 big-endian) and its body. The connection owns the descriptor and reads it
// on the owner's queue; a peer that closes, errs or announces a body above kMaxBodyLength ends
// the connection. Used from the owner's queue.
class HVXBaseSocketPairConnection : public std::enable_shared_from_this<HVXBaseSocketPairConnection> {
 public:
  static constexpr size_t kHeaderLength = 8;
  static constexpr uint32_t kMaxBodyLength = 64 * 1024;

  // Null (the descriptor closed) when the descriptor is negative or cannot be watched.
  static std::shared_ptr<HVXBaseSocketPairConnection> initWithSocketQueueDelegate(
      int socket, platform::Queue queue, std::weak_ptr<HVXBaseSocketPairConnectionDelegate> delegate);
  ~HVXBaseSocketPairConnection();

  // False once ended or for a byte string above kMaxBodyLength.
  bool sendData(const hvx::Data& data);
  // Stops reading and closes the descriptor; idempotent.
  void endSession();

  int socket() const { return socket_; }
  bool isConnected() const { return socket_ >= 0; }

 private:
  HVXBaseSocketPairConnection(int socket, bool stream, std::weak_ptr<HVXBaseSocketPairConnectionDelegate> delegate);
  void readable();
  void writable();
  void deliver(const hvx::Data& data);
  void closeForPeer();

  int socket_;
  const bool stream_;
  std::weak_ptr<HVXBaseSocketPairConnectionDelegate> delegate_;
  std::unique_ptr<platform::ReadSource> source_;
  hvx::Data incoming_;
  hvx::Data outgoing_;
};
