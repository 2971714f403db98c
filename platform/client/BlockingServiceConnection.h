#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/UniqueFd.h"
#include "platform/ipc/AuditToken.h"
#include "platform/ipc/FrameReceiver.h"
#include "platform/ipc/FrameSendQueue.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/ipc/IpcPeerEvent.h"

namespace hvx::client {

// The blocking form for tools and tests: every wait has a bound in real seconds. The thread that
// waits reads the socket and decodes the frames itself, so a reply costs no hand-over from
// another thread; several threads may wait at once (one reads, the others are woken when what
// they wait for has come). Frames that arrive while waiting for something else are kept: replies
// for the sendWithReply that waits for them, every other message or event for nextEvent.
//
// On the test engine's own thread a wait drives the engine (its poll set watches the socket
// meanwhile), so call it from the test body, not from inside a task.
class BlockingServiceConnection {
 public:
  // Success: a connected client. Failure: null with a reason. Never blocks. Any thread.
  static std::unique_ptr<BlockingServiceConnection> connect(std::string_view endpointName,
                                                            std::string* error = nullptr);
  ~BlockingServiceConnection();  // closes
  BlockingServiceConnection(const BlockingServiceConnection&) = delete;
  BlockingServiceConnection& operator=(const BlockingServiceConnection&) = delete;

  // Sends a message (no reply expected) or an event without waiting: what the socket does not
  // take at once is written by later calls and waits. True when queued; false when the
  // connection has ended or the message is a reply or cannot be framed. Any thread.
  bool send(platform::IpcMessage message);

  // Sends and waits up to `timeoutSeconds` for the reply. Success: the reply. Failure: an
  // IpcReply without message, its error saying why (timed out, not sent, connection ended).
  // A reply that comes after the timeout is dropped.
  platform::IpcReply sendWithReply(platform::IpcMessage message, double timeoutSeconds);

  // The next message or event from the endpoint, waiting up to `timeoutSeconds` (0: what has
  // come by now). None on timeout or once the connection has ended (with the reason in `error`).
  std::optional<platform::IpcMessage> nextEvent(double timeoutSeconds, std::string* error = nullptr);

  // Waits up to `timeoutSeconds` for the connection to end; true when it has.
  bool waitForDisconnect(double timeoutSeconds);

  // Ends the connection ("cancelled"): waits end, later sends fail. Idempotent. Any thread.
  void close();
  // False once the connection has ended (what has come by now is read first). Any thread.
  bool isConnected();
  const platform::AuditToken& endpointToken() const { return endpoint_; }

 private:
  BlockingServiceConnection(hvx::UniqueFd socket, platform::AuditToken endpoint);

  // Queues the framed message and writes what the socket takes; for a message whose reply is
  // awaited, `awaitReply` registers its id first. The id, or 0 with `error` set.
  uint64_t enqueue(platform::IpcMessage message, bool awaitReply, std::string* error);
  // Writes queued bytes; ends the connection on a send error. Takes sendMutex_.
  void flushSends();
  bool hasQueuedSends();

  // Waits until `done` holds (checked under mutex_) or the connection ends or the time passes.
  // True when `done` held.
  template <class Done>
  bool waitFor(Done done, double timeoutSeconds);
  template <class Done>
  bool waitDrivingTestEngine(Done done, double timeoutSeconds);
  // The reading thread: waits up to `timeoutMs` for the socket and reads what has come.
  void pollAndRead(int timeoutMs);
  // Reads until nothing is left (at most a bounded number of reads), filing each frame.
  void readAvailable();
  void file(platform::IpcMessage message);   // mutex_ held
  void endLocked(const std::string& reason);  // mutex_ held

  const hvx::UniqueFd socket_;
  const platform::AuditToken endpoint_;

  std::mutex sendMutex_;  // taken before mutex_ when both are needed
  platform::FrameSendQueue sendQueue_;
  uint64_t nextMessageId_ = 1;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;  // one thread at a time reads; it alone touches receiver_
  platform::FrameReceiver receiver_;
  std::deque<platform::IpcMessage> events_;
  std::map<uint64_t, std::optional<platform::IpcReply>> awaited_;
  bool ended_ = false;
  std::string endReason_;
};

}  // namespace hvx::client
