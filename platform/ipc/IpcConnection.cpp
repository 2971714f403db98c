/*
 * Carries framed messages both ways over one socket and closes it in a fixed order. Sending goes
 * through enqueue(), which numbers, encodes and queues a message under mutex_, then writes what
 * the socket takes; onWritable() writes the rest later. Reading goes from onReadable() through the
 * frame receiver to dispatch(), which hands a message to its waiting reply handler or to the
 * connection's handler. State moves from open to ending to ended: the first failure or cancel()
 * leaves open, and end() does the closing on the queue. mutex_ guards the state, the send queue
 * and the handler maps, and it is released before handlers run.
 */
#include "platform/ipc/IpcConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ipc/FrameEncoder.h"
#include "platform/ipc/IpcLimits.h"
#include "platform/ipc/IpcLog.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/ReadSource.h"

namespace platform {

namespace {

// Reads taken per readiness call before other work on the queue gets its turn.
constexpr int kReadsPerWake = 32;

// The connection whose received message this thread is handling: what the handler sends to the
// same peer (an event, then the reply) is written together once the handling ends, so the peer
// is woken once.
thread_local const IpcConnection* tCorked = nullptr;

// Saves the earlier value and puts it back, so marks may nest: if handling a message of one
// connection leads to handling one of another on this thread, the first is corked again when the
// inner one ends.
class Cork {
 public:
  explicit Cork(const IpcConnection* connection) : previous_(tCorked) { tCorked = connection; }
  ~Cork() { tCorked = previous_; }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  const IpcConnection* previous_;
};

}  // namespace

const char* IpcPeerEvent::typeName(Type type) {
  switch (type) {
    case Type::message:
      return "message";
    case Type::connectionInvalid:
      return "connection invalid";
    case Type::connectionInterrupted:
      return "connection interrupted";
    case Type::terminationImminent:
      return "termination imminent";
  }
  return "unknown";
}

// Every null return closes the socket, since it was passed in by value. Sender credentials are
// switched on before the connection exists, so no read can happen without them when senderPid is
// given.
std::shared_ptr<IpcConnection> IpcConnection::create(hvx::UniqueFd socket, Queue queue, AuditToken peer,
                                                     EventHandler handler, std::optional<pid_t> senderPid) {
  if (!socket || !queue) return nullptr;
  if (senderPid) {
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      QLWarn(kIpcLog, "IPC: cannot ask for the sender credentials of %s: %s", peer.description(), std::strerror(errno));
      return nullptr;
    }
  }
  return std::shared_ptr<IpcConnection>(
      new IpcConnection(std::move(socket), std::move(queue), std::move(peer), std::move(handler), senderPid));
}

// rawFd_ is declared before socket_, so it copies the number before the descriptor is moved away.
// The queue's read path uses rawFd_ without the mutex; socket_ is the owner and is touched under
// it.
IpcConnection::IpcConnection(hvx::UniqueFd socket, Queue queue, AuditToken peer, EventHandler handler,
                             std::optional<pid_t> senderPid)
    : queue_(std::move(queue)),
      peer_(std::move(peer)),
      rawFd_(socket.get()),
      handler_(std::move(handler)),
      receiver_(senderPid),
      timeLimits_(UnfinishedFrameTimeLimits::current()),
      socket_(std::move(socket)) {}

IpcConnection::~IpcConnection() {
  if (source_) source_->cancel();
  // Only a connection never resumed ends here; its reply handlers still get their one call.
  std::map<uint64_t, ReplyHandler> replies = std::move(pendingReplies_);
  // The map was moved out first, so a handler that reaches back into the connection does not
  // change the map being walked.
  for (auto& entry : replies) {
    IpcReply reply;
    reply.error = "connection destroyed before it was resumed";
    entry.second(reply);
  }
}

// Sending works before this call, because enqueue() writes straight to the socket; resume() adds
// reading and the wake-up for writes that did not fit.
bool IpcConnection::resume() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (resumed_) return source_ != nullptr;
  resumed_ = true;
  if (state_ != State::open) return false;
  // The callbacks hold weak references because the connection owns source_: strong ones would form
  // a cycle that no end() breaks.
  std::weak_ptr<IpcConnection> weak = weak_from_this();
  std::string error;
  source_ = ReadSource::createWatchedByQueue(
      rawFd_, queue_,
      [weak] {
        if (auto self = weak.lock()) self->onReadable();
      },
      [weak] {
        if (auto self = weak.lock()) self->onWritable();
      },
      &error);
  // Set even when the watch failed, so both outcomes are undone in the same place: end() gives
  // self_ up.
  self_ = shared_from_this();
  if (!source_) {
    state_ = State::ending;
    lock.unlock();
    endLater("cannot watch the socket: " + error, false);
    return false;
  }
  // Frames queued before resume() may have met a full socket when there was no source to arm, so
  // the wish to write is caught up here.
  source_->setWriting(!sendQueue_.empty());
  return true;
}

// The change from open to ending under the mutex picks one winner among threads cancelling at
// once, so one end is posted. The closing itself waits for the queue, where the receiver and
// handler_ may be touched.
void IpcConnection::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::open) return;
    state_ = State::ending;
  }
  endLater("cancelled", false);
}

bool IpcConnection::send(IpcMessage message) {
  if (message.kind() == FrameKind::reply) {
    QLWarn(kIpcLog, "IPC: a reply must be sent with sendReply, not sent");
    return false;
  }
  // Ids start at 1, so 0 can mean "answers nothing". Clearing it here keeps a stray id in a reused
  // message from reaching the peer.
  message.setReplyTo(0);
  return enqueue(std::move(message), nullptr);
}

bool IpcConnection::sendWithReply(IpcMessage message, ReplyHandler onReply) {
  if (message.kind() != FrameKind::message) {
    failReply(std::move(onReply), "only a message can be answered");
    return false;
  }
  message.setReplyTo(0);
  return enqueue(std::move(message), std::move(onReply));
}

bool IpcConnection::sendReply(IpcMessage reply) {
  if (reply.kind() != FrameKind::reply || reply.replyTo() == 0) {
    QLWarn(kIpcLog, "IPC: not a reply (make it with QLBraskCreateReply), not sent");
    return false;
  }
  return enqueue(std::move(reply), nullptr);
}

// Posts the error instead of calling the handler, so a caller of sendWithReply never has its
// handler run inside that call. An empty handler, as send() and sendReply() pass, is ignored.
void IpcConnection::failReply(ReplyHandler handler, std::string reason) {
  if (!handler) return;
  queue_.async([handler = std::move(handler), reason = std::move(reason)]() mutable {
    IpcReply reply;
    reply.error = std::move(reason);
    handler(reply);
  });
}

// Numbering, encoding and queueing share one hold of the mutex, so frames leave in the order of
// their ids whichever threads send. An id is used up even when encoding fails; the gap does no
// harm, as ids are just looked up.
bool IpcConnection::enqueue(IpcMessage message, ReplyHandler onReply) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ != State::open) {
    lock.unlock();
    failReply(std::move(onReply), "connection invalid");
    return false;
  }
  const uint64_t id = nextMessageId_++;
  message.setMessageId(id);
  std::string error;
  std::optional<hvx::Data> bytes = FrameEncoder::encode(message, &error);
  if (!bytes) {
    lock.unlock();
    QLWarn(kIpcLog, "IPC: message to %s not sent: %s", peer_.description(), error);
    failReply(std::move(onReply), "message not sent: " + error);
    return false;
  }
  // Checked before the push, so the refused frame never enters the queue. Reaching the limit
  // exactly is allowed: with 16,777,000 bytes waiting, a frame of 216 bytes fits and one of 217
  // ends the connection.
  if (sendQueue_.bytes() + bytes->size() > IpcLimits::kMaxQueuedSendBytes) {
    state_ = State::ending;
    lock.unlock();
    QLWarn(kIpcLog, "IPC: send queue to %s passed 16 MiB, disconnecting", peer_.description());
    failReply(std::move(onReply), "send queue overrun");
    endLater("send queue overrun", true);
    return false;
  }
  // Registered before the write, so a quick reply finds its handler, and a failed write leaves it
  // in the map for end() to answer.
  if (onReply) pendingReplies_.emplace(id, std::move(onReply));
  sendQueue_.push(std::move(*bytes), std::move(message.descriptors()));
  if (tCorked == this) return true;  // written when the message being handled is done
  if (!flushLocked(&error)) {
    state_ = State::ending;
    lock.unlock();
    endLater(error, true);
    return false;  // its reply handler hears of the failure when the connection ends
  }
  // Before resume() there is no source; resume() then looks at the queue itself.
  if (source_ && !sendQueue_.empty()) source_->setWriting(true);
  return true;
}

// The caller holds mutex_. Once end() has closed the socket there is nothing to write to, which
// counts as success so that no second end is started.
bool IpcConnection::flushLocked(std::string* error) {
  if (!socket_) return true;
  return sendQueue_.flush(socket_.get(), error);
}

void IpcConnection::onWritable() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ == State::ended) return;
  std::string error;
  if (!flushLocked(&error)) {
    // If the state was already ending, another path has posted end() with its own reason, so this
    // failure adds none. The mutex is released first because end() locks it again.
    const bool wasOpen = state_ == State::open;
    state_ = State::ending;
    lock.unlock();
    if (wasOpen) end(error, true);
    return;
  }
  // A socket with room stays writable, so leaving the interest on would wake the queue again and
  // again with nothing to send.
  if (sendQueue_.empty() && source_) source_->setWriting(false);
}

void IpcConnection::onReadable() {
  // end() gives up self_, which may be the last reference; this one keeps the members valid until
  // the loop returns.
  std::shared_ptr<IpcConnection> keep = shared_from_this();
  for (int round = 0; round < kReadsPerWake; ++round) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Looked at each round because sendCorked() may have ended the connection in the round
      // before, and rawFd_ would then be the number of a closed descriptor. An ending connection
      // still reads until its posted end() runs.
      if (state_ == State::ended) return;
    }
    const bool wasBetweenFrames = receiver_.decoder().atFrameBoundary();
    FrameReceiver::Step step = receiver_.readOnce(rawFd_);
    switch (step.status) {
      case FrameReceiver::Step::Status::wouldBlock:
        return;
      case FrameReceiver::Step::Status::ended:
        if (step.warn) QLWarn(kIpcLog, "IPC: closing connection to %s: %s", peer_.description(), step.reason);
        end(std::move(step.reason), step.reset);
        return;
      case FrameReceiver::Step::Status::needMore:
      case FrameReceiver::Step::Status::frame:
        break;
    }
    lastReadAt_ = Clock::monotonicNow();
    if (!receiver_.decoder().atFrameBoundary()) {
      // Set only by the read that leaves a frame boundary. Later reads move just lastReadAt_, so a
      // peer sending one byte at a time still meets the limit on the whole frame.
      if (wasBetweenFrames) frameStartedAt_ = lastReadAt_;
      armUnfinishedFrameCheck(unfinishedFrameDeadline() - lastReadAt_);
    }
    if (step.message) {
      {
        Cork cork(this);
        dispatch(std::move(*step.message));
      }
      // Runs after the Cork scope has closed. The handler's sends were queued without a write and
      // without arming the source, so without this call they would wait for some later send.
      sendCorked();
    }
  }
}

void IpcConnection::sendCorked() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A connection cancelled by the handler still sends what the handler sent before: its end
  // comes later on the queue.
  if (state_ == State::ended || sendQueue_.empty()) return;
  std::string error;
  if (!flushLocked(&error)) {
    const bool wasOpen = state_ == State::open;
    state_ = State::ending;
    lock.unlock();
    if (wasOpen) end(error, true);
    return;
  }
  if (source_ && !sendQueue_.empty()) source_->setWriting(true);
}

// Keeps at most one timer pending. Reads that arrive meanwhile do not move it;
// checkUnfinishedFrame() works out the new deadline when it fires, which saves a timer per read.
void IpcConnection::armUnfinishedFrameCheck(double seconds) {
  if (unfinishedCheckArmed_) return;
  unfinishedCheckArmed_ = true;
  std::weak_ptr<IpcConnection> weak = weak_from_this();
  queue_.after(seconds, [weak] {
    if (auto self = weak.lock()) self->checkUnfinishedFrame();
  });
}

// The earlier of the two limits wins. With 30 s idle and 60 s in all, a frame begun at 100 and
// last fed at 110 runs out at min(140, 160) = 140; fed again at 145, at min(175, 160) = 160.
double IpcConnection::unfinishedFrameDeadline() const {
  return std::min(lastReadAt_ + timeLimits_.idleSeconds, frameStartedAt_ + timeLimits_.frameTimeLimitSeconds);
}

// The timer may have been armed for a frame that is complete by now, so the times are judged
// afresh. Armed at 100 for 30 s with a byte at 110, it fires at 130, finds 20 s of idleness and
// arms again for 10 s. At a frame boundary it stays unarmed until a read leaves another frame
// unfinished.
void IpcConnection::checkUnfinishedFrame() {
  unfinishedCheckArmed_ = false;
  if (!isOpen() || receiver_.decoder().atFrameBoundary()) return;
  const double now = Clock::monotonicNow();
  if (now - frameStartedAt_ >= timeLimits_.frameTimeLimitSeconds) {
    QLWarn(kIpcLog, "IPC: closing connection to %s: its unfinished frame began %g s ago", peer_.description(),
           timeLimits_.frameTimeLimitSeconds);
    end("an unfinished frame took too long", false);
    return;
  }
  if (now - lastReadAt_ >= timeLimits_.idleSeconds) {
    QLWarn(kIpcLog, "IPC: closing connection to %s: no byte of its unfinished frame for %g s", peer_.description(),
           timeLimits_.idleSeconds);
    end("an unfinished frame idle for too long", false);
    return;
  }
  armUnfinishedFrameCheck(unfinishedFrameDeadline() - now);
}

void IpcConnection::dispatch(IpcMessage message) {
  if (message.kind() == FrameKind::reply) {
    ReplyHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = pendingReplies_.find(message.replyTo());
      // Taking the handler out under the mutex makes it run at most once: a second reply with the
      // same id finds none and is dropped. It is called after the unlock, so it may send on this
      // connection.
      if (found != pendingReplies_.end()) {
        handler = std::move(found->second);
        pendingReplies_.erase(found);
      }
    }
    if (!handler) {
      QLLog(kIpcLog, "IPC: dropping a reply to message %llu that awaits none", message.replyTo());
      return;
    }
    IpcReply reply;
    reply.message = std::move(message);
    handler(reply);
    return;
  }
  if (!handler_) return;
  IpcPeerEvent event;
  event.type = IpcPeerEvent::Type::message;
  event.message = std::move(message);
  handler_(shared_from_this(), event);
}

void IpcConnection::endLater(std::string reason, bool interrupted) {
  std::shared_ptr<IpcConnection> self = shared_from_this();
  queue_.async([self, reason = std::move(reason), interrupted]() mutable { self->end(std::move(reason), interrupted); });
}

// Several paths may arrive here; the first one sets ended and the others return. That comes before
// the closing, so sends from other threads are refused from then on.
void IpcConnection::end(std::string reason, bool interrupted) {
  std::shared_ptr<IpcConnection> keep = shared_from_this();
  std::map<uint64_t, ReplyHandler> replies;
  std::map<uint64_t, CloseObserver> observers;
  std::shared_ptr<IpcConnection> ownReference;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::ended) return;
    state_ = State::ended;
    // Moved to a local so that the reference is released on return, after the mutex is unlocked,
    // and not while the object's own lock is held.
    ownReference = std::move(self_);
    replies = std::move(pendingReplies_);
    observers = std::move(closeObservers_);
    pendingReplies_.clear();
    closeObservers_.clear();
  }
  // On the queue: no read or write handler runs once cancel returns.
  if (source_) source_->cancel();
  receiver_.decoder().abandon();  // an unfinished frame's bytes go back to the budget
  {
    // The descriptor closes only after the source is cancelled, so the watcher never holds a
    // number the system may already have given to another file. The lock keeps a send on another
    // thread from flushing meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    sendQueue_.clear();
    socket_.reset();
  }
  // Taken out of the member so that whatever the handler captured is let go after its last event,
  // even if others still hold the connection.
  EventHandler handler = std::move(handler_);
  handler_ = nullptr;
  if (handler) {
    // An interrupted end gives the handler two events, interrupted and then invalid; a plain end
    // gives invalid alone. Each gets its own event object, since the handler may change the one it
    // is given.
    if (interrupted) {
      IpcPeerEvent event;
      event.type = IpcPeerEvent::Type::connectionInterrupted;
      event.reason = reason;
      handler(keep, event);
    }
    IpcPeerEvent event;
    event.type = IpcPeerEvent::Type::connectionInvalid;
    event.reason = reason;
    handler(keep, event);
  }
  for (auto& entry : replies) {
    IpcReply reply;
    reply.error = "connection invalid: " + reason;
    entry.second(reply);
  }
  for (auto& entry : observers) entry.second();
}

uint64_t IpcConnection::addCloseObserver(CloseObserver observer) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t token = nextObserverToken_++;
  // Observers were already taken by end(), so a late one is posted instead of stored. Its token
  // then matches nothing, and removing it has no effect.
  if (state_ == State::ended) {
    lock.unlock();
    queue_.async(std::move(observer));
    return token;
  }
  closeObservers_.emplace(token, std::move(observer));
  return token;
}

void IpcConnection::removeCloseObserver(uint64_t token) {
  // Declared before the lock so that it is destroyed after the unlock: what the observer captured
  // may run code that calls back into this connection.
  CloseObserver removed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = closeObservers_.find(token);
  if (found == closeObservers_.end()) return;
  removed = std::move(found->second);
  closeObservers_.erase(found);
}

void IpcConnection::setLocalObject(std::weak_ptr<QLLocalObject> localObject) {
  std::lock_guard<std::mutex> lock(mutex_);
  localObject_ = std::move(localObject);
}

std::shared_ptr<QLLocalObject> IpcConnection::localObject() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localObject_.lock();
}

bool IpcConnection::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::open;
}

size_t IpcConnection::queuedSendBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sendQueue_.bytes();
}

}  // namespace platform
