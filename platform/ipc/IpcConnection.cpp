#include "platform/ipc/IpcConnection.h"

#include <sys/socket.h>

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

IpcConnection::IpcConnection(hvx::UniqueFd socket, Queue queue, AuditToken peer, EventHandler handler,
                             std::optional<pid_t> senderPid)
    : queue_(std::move(queue)),
      peer_(std::move(peer)),
      rawFd_(socket.get()),
      senderPid_(senderPid),
      handler_(std::move(handler)),
      socket_(std::move(socket)) {}

IpcConnection::~IpcConnection() {
  if (source_) source_->cancel();
  // Only a connection never resumed ends here; its reply handlers still get their one call.
  std::map<uint64_t, ReplyHandler> replies = std::move(pendingReplies_);
  for (auto& entry : replies) {
    IpcReply reply;
    reply.error = "connection destroyed before it was resumed";
    entry.second(reply);
  }
}

bool IpcConnection::resume() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (resumed_) return source_ != nullptr;
  resumed_ = true;
  if (state_ != State::open) return false;
  std::weak_ptr<IpcConnection> weak = weak_from_this();
  std::string error;
  source_ = ReadSource::create(
      rawFd_, queue_,
      [weak] {
        if (auto self = weak.lock()) self->onReadable();
      },
      [weak] {
        if (auto self = weak.lock()) self->onWritable();
      },
      &error);
  self_ = shared_from_this();
  if (!source_) {
    state_ = State::ending;
    lock.unlock();
    endLater("cannot watch the socket: " + error, false);
    return false;
  }
  source_->setWriting(!sendQueue_.empty());
  return true;
}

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

void IpcConnection::failReply(ReplyHandler handler, std::string reason) {
  if (!handler) return;
  queue_.async([handler = std::move(handler), reason = std::move(reason)]() mutable {
    IpcReply reply;
    reply.error = std::move(reason);
    handler(reply);
  });
}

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
  if (queuedBytes_ + bytes->size() > IpcLimits::kMaxQueuedSendBytes) {
    state_ = State::ending;
    lock.unlock();
    QLWarn(kIpcLog, "IPC: send queue to %s passed 16 MiB, disconnecting", peer_.description());
    failReply(std::move(onReply), "send queue overrun");
    endLater("send queue overrun", true);
    return false;
  }
  if (onReply) pendingReplies_.emplace(id, std::move(onReply));
  queuedBytes_ += bytes->size();
  sendQueue_.push_back(PendingFrame{std::move(*bytes), 0, std::move(message.descriptors())});
  if (!flushLocked(&error)) {
    state_ = State::ending;
    lock.unlock();
    endLater(error, true);
    return false;  // its reply handler hears of the failure when the connection ends
  }
  if (source_ && !sendQueue_.empty()) source_->setWriting(true);
  return true;
}

bool IpcConnection::flushLocked(std::string* error) {
  while (!sendQueue_.empty() && socket_) {
    PendingFrame& frame = sendQueue_.front();
    iovec part = {frame.bytes.data() + frame.offset, frame.bytes.size() - frame.offset};
    msghdr header = {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * IpcLimits::kMaxDescriptorsPerFrame)];
    if (frame.offset == 0 && !frame.descriptors.empty()) {
      // The descriptors ride with the frame's first byte.
      const size_t payload = sizeof(int) * frame.descriptors.size();
      std::memset(control, 0, sizeof control);
      header.msg_control = control;
      header.msg_controllen = CMSG_SPACE(payload);
      cmsghdr* message = CMSG_FIRSTHDR(&header);
      message->cmsg_level = SOL_SOCKET;
      message->cmsg_type = SCM_RIGHTS;
      message->cmsg_len = CMSG_LEN(payload);
      int* fds = reinterpret_cast<int*>(CMSG_DATA(message));
      for (size_t i = 0; i < frame.descriptors.size(); ++i) fds[i] = frame.descriptors[i].get();
    }
    const ssize_t sent = ::sendmsg(socket_.get(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (error) *error = std::string("send failed: ") + std::strerror(errno);
      return false;
    }
    frame.offset += static_cast<size_t>(sent);
    frame.descriptors.clear();  // the kernel holds its own references now
    if (frame.offset == frame.bytes.size()) {
      queuedBytes_ -= frame.bytes.size();
      sendQueue_.pop_front();
    }
  }
  return true;
}

void IpcConnection::onWritable() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ == State::ended) return;
  std::string error;
  if (!flushLocked(&error)) {
    const bool wasOpen = state_ == State::open;
    state_ = State::ending;
    lock.unlock();
    if (wasOpen) end(error, true);
    return;
  }
  if (sendQueue_.empty() && source_) source_->setWriting(false);
}

void IpcConnection::onReadable() {
  std::shared_ptr<IpcConnection> keep = shared_from_this();
  for (int round = 0; round < kReadsPerWake; ++round) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ == State::ended) return;
    }
    std::span<uint8_t> target = decoder_.nextReadBuffer();
    if (target.empty()) {
      QLWarn(kIpcLog, "IPC: closing connection to %s: %s", peer_.description(), decoder_.failureReason());
      end(decoder_.failureReason(), false);
      return;
    }
    iovec part = {target.data(), target.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) +
                                  CMSG_SPACE(sizeof(int) * IpcLimits::kMaxDescriptorsPerFrame)];
    msghdr header = {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(rawFd_, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      const bool reset = errno == ECONNRESET;
      end(std::string("receive failed: ") + std::strerror(errno), reset);
      return;
    }
    // Take every descriptor first, so that each is closed on any error below.
    std::vector<hvx::UniqueFd> descriptors;
    std::optional<pid_t> sender;
    bool foreignControl = false;
    for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
      if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS) {
        const size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* fds = reinterpret_cast<const int*>(CMSG_DATA(message));
        for (size_t i = 0; i < count; ++i) descriptors.emplace_back(fds[i]);
      } else if (senderPid_ && message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_CREDENTIALS &&
                 message->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(message), sizeof credentials);
        sender = credentials.pid;
      } else {
        foreignControl = true;
      }
    }
    if (header.msg_flags & MSG_CTRUNC) {
      end("truncated control message (more than 8 descriptors?)", false);
      return;
    }
    if (foreignControl) {
      end("control message other than descriptors", false);
      return;
    }
    if (got == 0) {
      end(decoder_.atFrameBoundary() ? "peer closed the connection" : "peer closed the connection inside a frame",
          false);
      return;
    }
    if (senderPid_ && !acceptSender(sender)) return;
    FrameDecoder::Result result = decoder_.commit(static_cast<size_t>(got), std::move(descriptors));
    if (result.status == FrameDecoder::Result::Status::error) {
      QLWarn(kIpcLog, "IPC: closing connection to %s: %s", peer_.description(), result.error);
      end(result.error, false);
      return;
    }
    lastReadAt_ = Clock::monotonicNow();
    if (!decoder_.atFrameBoundary()) armUnfinishedFrameCheck(IpcLimits::kUnfinishedFrameIdleSeconds);
    if (result.status == FrameDecoder::Result::Status::frame) dispatch(std::move(*result.message));
  }
}

bool IpcConnection::acceptSender(const std::optional<pid_t>& sender) {
  if (sender && *sender == *senderPid_) return true;
  const std::string reason = sender ? "bytes sent by pid " + std::to_string(*sender) + ", not by the process identified at accept"
                                    : std::string("bytes without their sender's credentials");
  QLWarn(kIpcLog, "IPC: closing connection to %s: %s", peer_.description(), reason);
  end(reason, false);
  return false;
}

void IpcConnection::armUnfinishedFrameCheck(double seconds) {
  if (unfinishedCheckArmed_) return;
  unfinishedCheckArmed_ = true;
  std::weak_ptr<IpcConnection> weak = weak_from_this();
  queue_.after(seconds, [weak] {
    if (auto self = weak.lock()) self->checkUnfinishedFrame();
  });
}

void IpcConnection::checkUnfinishedFrame() {
  unfinishedCheckArmed_ = false;
  if (!isOpen() || decoder_.atFrameBoundary()) return;
  const double idle = Clock::monotonicNow() - lastReadAt_;
  if (idle < IpcLimits::kUnfinishedFrameIdleSeconds) {
    armUnfinishedFrameCheck(IpcLimits::kUnfinishedFrameIdleSeconds - idle);
    return;
  }
  QLWarn(kIpcLog, "IPC: closing connection to %s: no byte of its unfinished frame for %d s", peer_.description(),
         static_cast<int64_t>(IpcLimits::kUnfinishedFrameIdleSeconds));
  end("an unfinished frame idle for too long", false);
}

void IpcConnection::dispatch(IpcMessage message) {
  if (message.kind() == FrameKind::reply) {
    ReplyHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = pendingReplies_.find(message.replyTo());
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

void IpcConnection::end(std::string reason, bool interrupted) {
  std::shared_ptr<IpcConnection> keep = shared_from_this();
  std::map<uint64_t, ReplyHandler> replies;
  std::map<uint64_t, CloseObserver> observers;
  std::shared_ptr<IpcConnection> ownReference;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::ended) return;
    state_ = State::ended;
    ownReference = std::move(self_);
    replies = std::move(pendingReplies_);
    observers = std::move(closeObservers_);
    pendingReplies_.clear();
    closeObservers_.clear();
  }
  // On the queue: no read or write handler runs once cancel returns.
  if (source_) source_->cancel();
  decoder_.abandon();  // an unfinished frame's bytes go back to the budget
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sendQueue_.clear();
    queuedBytes_ = 0;
    socket_.reset();
  }
  EventHandler handler = std::move(handler_);
  handler_ = nullptr;
  if (handler) {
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
  if (state_ == State::ended) {
    lock.unlock();
    queue_.async(std::move(observer));
    return token;
  }
  closeObservers_.emplace(token, std::move(observer));
  return token;
}

void IpcConnection::removeCloseObserver(uint64_t token) {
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
  return queuedBytes_;
}

}  // namespace platform
