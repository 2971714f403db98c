#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/base/UniqueFunction.h"
#include "platform/ipc/AuditToken.h"
#include "platform/ipc/FrameReceiver.h"
#include "platform/ipc/FrameSendQueue.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/ipc/IpcPeerEvent.h"
#include "platform/ipc/UnfinishedFrameTimeLimits.h"
#include "platform/runtime/Queue.h"

class QLLocalObject;

namespace platform {

class ReadSource;

// One end of a connected IPC socket, on a queue: the daemon's side of a client (a peer
// connection of a listener) or a client's connection to an endpoint. Frames are read and
// written on the queue through a ReadSource that the queue itself watches (the main queue's or a
// serial queue's own io_context), so a readable socket costs no hop through another thread; on
// a global queue the transport thread watches it. Sends may come from any thread.
//
// Lifetime: once resumed, the connection keeps itself alive until it ends (the invalid event),
// so a caller may drop its references to an open connection only after cancelling it.
class IpcConnection : public std::enable_shared_from_this<IpcConnection> {
 public:
  using EventHandler = std::function<void(const std::shared_ptr<IpcConnection>&, IpcPeerEvent&)>;
  using ReplyHandler = hvx::UniqueFunction<void(IpcReply&)>;
  using CloseObserver = hvx::UniqueFunction<void()>;

  // Takes a connected, non-blocking stream socket. `peer` is who is at the other end. `handler`
  // gets every message, event and error event on `queue`. Null when `socket` is not valid or
  // `queue` names none. Any thread.
  //
  // With `senderPid`, every read must come from that process: the socket is switched to
  // SO_PASSCRED, and bytes whose sender credentials (filled by the kernel) name another process,
  // or carry none, end the connection before anything of them is used.
  static std::shared_ptr<IpcConnection> create(hvx::UniqueFd socket, Queue queue, AuditToken peer,
                                               EventHandler handler, std::optional<pid_t> senderPid = std::nullopt);
  ~IpcConnection();

  IpcConnection(const IpcConnection&) = delete;
  IpcConnection& operator=(const IpcConnection&) = delete;

  // Starts reading. True once watching; false (and the connection ends with the invalid
  // event) when the socket cannot be watched. Idempotent. Any thread.
  bool resume();

  // Ends the connection: the socket closes on the queue, the invalid event follows, pending
  // reply handlers get an error, close observers run. Idempotent. Any thread.
  void cancel();

  // Queues `message` (kind message or event; its ids are filled in). True when queued.
  // False, sending nothing, when the connection has ended or is ending, or the message cannot
  // be framed (logged). A send that would take the unsent bytes past 16 MiB ends the
  // connection (interrupted, then invalid) and answers false. Any thread.
  bool send(IpcMessage message);

  // As send, for a message of kind message; `onReply` runs once on the queue with the reply
  // whose replied-to id is this message's, or with an error when the connection ends first or
  // the message was not sent. Any thread.
  bool sendWithReply(IpcMessage message, ReplyHandler onReply);

  // Sends a reply made by QLBraskCreateReply (kind reply, replied-to id set). As send.
  bool sendReply(IpcMessage reply);

  // Runs `observer` once on the queue after the invalid event (at once, posted, when the
  // connection has already ended). Returns a token for removeCloseObserver. Any thread.
  uint64_t addCloseObserver(CloseObserver observer);
  void removeCloseObserver(uint64_t token);

  // The request proxy bound to this connection (ql_local_object_from_connection). Any thread.
  void setLocalObject(std::weak_ptr<QLLocalObject> localObject);
  std::shared_ptr<QLLocalObject> localObject() const;

  const AuditToken& auditToken() const { return peer_; }
  pid_t pid() const { return peer_.pid; }
  const Queue& queue() const { return queue_; }
  bool isOpen() const;
  size_t queuedSendBytes() const;

 private:
  enum class State { open, ending, ended };

  IpcConnection(hvx::UniqueFd socket, Queue queue, AuditToken peer, EventHandler handler,
                std::optional<pid_t> senderPid);

  bool enqueue(IpcMessage message, ReplyHandler onReply);
  // Writes what the socket takes. False on a send error other than a full buffer.
  bool flushLocked(std::string* error);
  void endLater(std::string reason, bool interrupted);
  void end(std::string reason, bool interrupted);  // on the queue
  void onReadable();
  // Writes what handling one received message sent to this peer (on the queue).
  void sendCorked();
  // Watches the frame being read for its time limits (UnfinishedFrameTimeLimits): no byte for
  // the idle time, or not complete within the limit on the whole frame, closes the connection.
  void armUnfinishedFrameCheck(double seconds);
  void checkUnfinishedFrame();
  // When the frame being read runs out of time, unless a byte comes first (monotonic seconds).
  double unfinishedFrameDeadline() const;
  void onWritable();
  void dispatch(IpcMessage message);
  void failReply(ReplyHandler handler, std::string reason);

  const Queue queue_;
  const AuditToken peer_;
  const int rawFd_;
  EventHandler handler_;        // the queue only
  FrameReceiver receiver_;      // the queue only
  const UnfinishedFrameTimeLimits timeLimits_;
  double lastReadAt_ = 0;       // the queue only: monotonic time of the last byte read
  double frameStartedAt_ = 0;   // the queue only: monotonic time of the first byte of the frame being read
  bool unfinishedCheckArmed_ = false;  // the queue only
  std::shared_ptr<IpcConnection> self_;  // while resumed and not ended

  mutable std::mutex mutex_;
  hvx::UniqueFd socket_;
  std::unique_ptr<ReadSource> source_;
  State state_ = State::open;
  bool resumed_ = false;
  uint64_t nextMessageId_ = 1;
  FrameSendQueue sendQueue_;
  std::map<uint64_t, ReplyHandler> pendingReplies_;
  uint64_t nextObserverToken_ = 1;
  std::map<uint64_t, CloseObserver> closeObservers_;
  std::weak_ptr<QLLocalObject> localObject_;
};

}  // namespace platform
