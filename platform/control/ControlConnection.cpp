/*
 * Carries one client socket through a cycle of reading, decoding, dispatching and replying. Bytes
 * go from readAvailable() to the decoder, processFrames() takes out bodies, and handleFrame()
 * passes a request on with a responder that leads back to deliver(). That queues the encoded
 * reply, flushes it and lets the loop go on. awaitingReply_ holds back the next request, and
 * close() is the common end. The object must be owned by a shared_ptr before it is started,
 * because its callbacks take weak references to it.
 */
#include "platform/control/ControlConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/control/ControlFrame.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Clock.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kControlConnectionLog = OSLogHandleForHVXCategory("Control");

}  // namespace

ControlConnection::ControlConnection(hvx::UniqueFd fd, std::shared_ptr<const ControlCommandRegistry> registry,
                                     std::function<void()> onClosed, double idleTimeoutSeconds,
                                     double frameTimeLimitSeconds)
    : fd_(std::move(fd)),
      registry_(std::move(registry)),
      onClosed_(std::move(onClosed)),
      idleTimeoutSeconds_(idleTimeoutSeconds),
      frameTimeLimitSeconds_(frameTimeLimitSeconds) {}

ControlConnection::~ControlConnection() {
  // Destruction alone does not run the close callback; only close() does.
  if (source_) source_->cancel();
}

bool ControlConnection::start(std::string* error) {
  // The connection owns the source, so a strong reference in the callbacks would be a cycle that
  // keeps both alive.
  std::weak_ptr<ControlConnection> weak = weak_from_this();
  source_ = ReadSource::create(
      fd_.get(), Queue::main(),
      [weak] {
        if (auto self = weak.lock()) self->readAvailable();
      },
      [weak] {
        if (auto self = weak.lock()) self->flush();
      },
      error);
  if (!source_) return false;
  source_->setWriting(false);
  // Must precede deadline(): lastActivity_ starts at 0, which would put the first deadline far in
  // the past.
  noteActivity();
  armCheckBy(deadline());
  return true;
}

bool ControlConnection::startRefusing(const std::string& reason, std::string* error) {
  // Set before reading starts, so that incoming bytes are dropped and never reach the decoder.
  refusing_ = true;
  if (!start(error)) return false;
  std::optional<hvx::Data> frame = ControlFrame::encode(ControlReply::failure(reason).toDictionary(), error);
  if (!frame) return false;
  outbound_ = std::move(*frame);
  flush();
  return true;
}

void ControlConnection::noteActivity() { lastActivity_ = Clock::monotonicNow(); }

double ControlConnection::deadline() const {
  const double idleEnd = lastActivity_ + idleTimeoutSeconds_;
  // With the last activity at 100, an idle time-out of 30, and a frame begun at 95 with a limit of
  // 10, the result is min(130, 105) = 105.
  return frameStartedAt_ ? std::min(idleEnd, *frameStartedAt_ + frameTimeLimitSeconds_) : idleEnd;
}

void ControlConnection::armCheckBy(double deadline) {
  // Activity only moves the idle end later, so reads and writes need not arm anew: the check fires
  // early, finds time left and arms itself for the rest.
  if (checkArmedFor_ && *checkArmedFor_ <= deadline) return;
  checkArmedFor_ = deadline;
  // Outdates a later check already scheduled. If one is armed for 130 and a new frame must end by
  // 122, the one at 130 finds a newer generation and returns.
  const uint64_t generation = ++checkGeneration_;
  std::weak_ptr<ControlConnection> weak = weak_from_this();
  Queue::main().after(std::max(0.0, deadline - Clock::monotonicNow()), [weak, generation] {
    auto self = weak.lock();
    if (!self || generation != self->checkGeneration_) return;
    self->checkArmedFor_.reset();
    self->checkTimeLimits();
  });
}

void ControlConnection::checkTimeLimits() {
  if (closed_) return;
  // A request being answered is the daemon's work, not the client's idling.
  if (awaitingReply_) noteActivity();
  const double now = Clock::monotonicNow();
  if (frameStartedAt_ && now - *frameStartedAt_ >= frameTimeLimitSeconds_) {
    QLWarn(kControlConnectionLog, "Closing control connection: a frame not complete %g s after its first byte",
           frameTimeLimitSeconds_);
    close();
    return;
  }
  if (now - lastActivity_ >= idleTimeoutSeconds_) {
    QLWarn(kControlConnectionLog, "Closing control connection: idle for %g s", idleTimeoutSeconds_);
    close();
    return;
  }
  armCheckBy(deadline());
}

void ControlConnection::noteUnfinishedFrame() {
  if (closed_ || awaitingReply_ || decoder_.bufferedBytes() == 0) {
    frameStartedAt_.reset();
    return;
  }
  // Further bytes of the same frame do not restart its clock, or a slow trickle could hold the
  // connection open without end.
  if (frameStartedAt_) return;
  frameStartedAt_ = Clock::monotonicNow();
  armCheckBy(deadline());
}

void ControlConnection::close() {
  if (closed_) return;
  closed_ = true;
  // Cancelled while the descriptor is still open, so the source is not left watching a number the
  // system may reuse.
  if (source_) source_->cancel();
  fd_.reset();
  // Moved to a local and run last, so the callback may drop the owner's reference: nothing after
  // it here touches a member.
  if (auto onClosed = std::move(onClosed_)) onClosed();
}

void ControlConnection::readAvailable() {
  if (closed_ || awaitingReply_) return;
  uint8_t buffer[16384];
  ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    close();
    return;
  }
  // The end of the stream (n == 0) counts as activity too.
  noteActivity();
  if (refusing_) {
    // Read only so that the client's request does not turn our close into a reset before it
    // has read the refusal; once it has finished sending, the refusal out is all that is left.
    if (n == 0) {
      peerFinished_ = true;
      source_->setReading(false);
      if (outbound_.empty()) close();
    }
    return;
  }
  if (n == 0) {
    // The client sent everything it will send; answer what is complete, then close.
    peerFinished_ = true;
    source_->setReading(false);
  } else {
    decoder_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  }
  processFrames();
}

void ControlConnection::processFrames() {
  if (processing_) return;  // a reply given inline; the running loop goes on
  processing_ = true;
  // A close inside the loop may release the owner's reference, and members are still used after
  // it.
  std::shared_ptr<ControlConnection> keepAlive = shared_from_this();
  while (!closed_ && !awaitingReply_) {
    hvx::Data body;
    std::string error;
    ControlFrameDecoder::Status status = decoder_.next(body, &error);
    if (status == ControlFrameDecoder::Status::needMore) break;
    if (status == ControlFrameDecoder::Status::malformed) {
      QLWarn(kControlConnectionLog, "Closing control connection: %@", error);
      close();
      break;
    }
    frameStartedAt_.reset();  // the frame is complete; its clock stops
    handleFrame(body);
  }
  processing_ = false;
  noteUnfinishedFrame();
  // Once the client has finished, any partial frame left can never be completed, so only a pending
  // reply or unsent bytes delay the close.
  if (!closed_ && peerFinished_ && !awaitingReply_ && outboundSent_ == outbound_.size()) close();
}

void ControlConnection::handleFrame(const hvx::Data& body) {
  std::string error;
  std::optional<hvx::ValueDictionary> dictionary = ControlFrame::decodeBody(body, &error);
  if (!dictionary) {
    QLWarn(kControlConnectionLog, "Closing control connection: %@", error);
    close();
    return;
  }
  // Set before dispatch, because a handler may reply inline and deliver() clears the flag. Set
  // afterwards, it would stay true with no reply to come.
  awaitingReply_ = true;
  if (source_) source_->setReading(false);
  std::optional<ControlRequest> request = ControlRequest::fromDictionary(*dictionary, &error);
  if (!request) {
    deliver(ControlReply::failure(error));
    return;
  }
  // A name that is no command is the client's text: only its truncated form is logged.
  QLLog(kControlConnectionLog, "Control command: %@",
        registry_->has(request->command()) ? request->command() : QLTruncatedLoggingStringForString(request->command()));
  registry_->dispatch(*request, makeResponder());
}

ControlResponder ControlConnection::makeResponder() {
  // A late reply must not keep a connection alive; if it is gone by then, the reply is dropped.
  std::weak_ptr<ControlConnection> weak = weak_from_this();
  return ControlResponder([weak](ControlReply reply) {
    Queue main = Queue::main();
    if (main.isCurrent()) {
      if (auto self = weak.lock()) self->deliver(std::move(reply));
      return;
    }
    // Connection state has no lock, so a reply from another thread is moved to the main queue.
    main.async([weak, reply = std::move(reply)]() mutable {
      if (auto self = weak.lock()) self->deliver(std::move(reply));
    });
  });
}

void ControlConnection::deliver(ControlReply reply) {
  if (closed_) return;
  std::string error;
  std::optional<hvx::Data> frame = ControlFrame::encode(reply.toDictionary(), &error);
  // A result that cannot be encoded still gets an answer, as an error reply giving the reason.
  if (!frame) frame = ControlFrame::encode(ControlReply::failure("cannot send the reply: " + error).toDictionary());
  if (frame) outbound_.insert(outbound_.end(), frame->begin(), frame->end());
  // Cleared before flush(), which goes on to the next held request only when no reply is awaited.
  awaitingReply_ = false;
  flush();
  if (closed_) return;
  if (!peerFinished_) source_->setReading(true);
  processFrames();
}

void ControlConnection::flush() {
  while (!closed_ && outboundSent_ < outbound_.size()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd_.get(), outbound_.data() + outboundSent_, outbound_.size() - outboundSent_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      source_->setWriting(true);
      return;
    }
    if (n <= 0) {
      close();
      return;
    }
    // A send may be partial: if 60 of 100 bytes go out and the next call would block, the write
    // callback resumes at byte 60.
    outboundSent_ += static_cast<size_t>(n);
    noteActivity();
  }
  if (closed_) return;
  outbound_.clear();
  outboundSent_ = 0;
  source_->setWriting(false);
  if (refusing_) {
    if (peerFinished_) {
      close();
    } else {
      ::shutdown(fd_.get(), SHUT_WR);  // the refusal is all it gets
    }
    return;
  }
  // A client that has finished sending still gets answers to the requests it left; the loop
  // closes once none is left.
  if (peerFinished_ && !awaitingReply_) processFrames();
}

}  // namespace platform
