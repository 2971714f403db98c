/*
 * Moves frames between a SOCK_SEQPACKET socket and one attached protocol. Input goes from readable
 * through fillInputLocked into input_, the protocol is told, and it pulls with getInputFrames.
 * Output is lent by getOutputFrames, returned through finalizeOutputFrames and sent by
 * flushOutputLocked, at once or later from writable. One non-recursive mutex guards the queues and
 * flags and is released around protocol callbacks, since those call back into the channel. Running
 * callbacks are counted so that detaching and closing can wait for them.
 */
#include "platform/nexus/FrameChannel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/runtime/ReadSource.h"

namespace platform {

namespace {

// Tells a peer that closed from a live one that sent an empty message, since recv returns 0 for
// both. The zero timeout keeps poll from blocking.
bool frameChannelPeerHungUp(int fd) {
  pollfd probe{fd, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP)) != 0;
}

bool frameFits(uint32_t length, uint32_t minBytes, uint32_t maxBytes) {
  return length >= minBytes && (maxBytes == 0 || length <= maxBytes);
}

}  // namespace

std::shared_ptr<FrameChannel> FrameChannel::create(NexusUUID instance, NexusUUID key, hvx::UniqueFd daemonEnd,
                                                   hvx::UniqueFd clientEnd, Queue deliveryQueue) {
  if (!daemonEnd || !clientEnd || !deliveryQueue) return nullptr;
  std::shared_ptr<FrameChannel> channel(
      new FrameChannel(instance, key, std::move(daemonEnd), std::move(clientEnd), std::move(deliveryQueue)));
  // Not part of the constructor, because weak_from_this() yields nothing until a shared_ptr owns
  // the object. If no source could be made, the channel is dropped below and its destructor closes
  // it.
  channel->start();
  if (!channel->source_) return nullptr;
  return channel;
}

FrameChannel::FrameChannel(NexusUUID instance, NexusUUID key, hvx::UniqueFd daemonEnd, hvx::UniqueFd clientEnd,
                           Queue deliveryQueue)
    : instance_(instance),
      key_(key),
      deliveryQueue_(std::move(deliveryQueue)),
      daemonEnd_(std::move(daemonEnd)),
      clientEnd_(std::move(clientEnd)) {}

FrameChannel::~FrameChannel() { close(); }

void FrameChannel::start() {
  std::weak_ptr<FrameChannel> weak = weak_from_this();
  // The delivery queue's own poll set watches the socket: input is read and handed to the
  // protocol in the turn that saw it, with no post and no re-arming.
  source_ = ReadSource::createWatchedByQueue(
      daemonEnd_.get(), deliveryQueue_,
      [weak] {
        if (std::shared_ptr<FrameChannel> self = weak.lock()) self->readable();
      },
      [weak] {
        if (std::shared_ptr<FrameChannel> self = weak.lock()) self->writable();
      });
  // Nothing waits to be sent yet, so write interest stays off until finalizeOutputFrames needs it.
  if (source_) source_->setWriting(false);
}

// ---- the instance ----

int FrameChannel::bindClientPort(pid_t pid, const std::optional<NexusUUID>& processUUID, const NexusUUID& key) {
  if (pid <= 0) return EINVAL;
  std::lock_guard<std::mutex> lock(mutex_);
  if (key != key_) return EACCES;
  if (clientBound_) return EEXIST;
  clientBound_ = true;
  boundPid_ = pid;
  boundProcessUUID_ = processUUID;
  return 0;
}

hvx::UniqueFd FrameChannel::takeClientEnd(const NexusUUID& key, int* error) {
  auto fail = [error](int code) {
    if (error) *error = code;
    return hvx::UniqueFd();
  };
  std::lock_guard<std::mutex> lock(mutex_);
  if (!clientBound_) return fail(ENOENT);
  if (key != key_) return fail(EACCES);
  if (!clientEnd_) return fail(EBUSY);
  if (error) *error = 0;
  // Moving out leaves clientEnd_ empty, which is what makes a second call answer EBUSY.
  return std::move(clientEnd_);
}

pid_t FrameChannel::boundPid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boundPid_;
}

// ---- the protocol handler ----

bool FrameChannel::attachInputHandler(FrameProtocolRecord* protocol) {
  if (!protocol || !protocol->callbacks) return false;
  bool inputWaits = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || attached_) return false;
    attached_ = protocol;
    protocol->outputHandler = this;
    // A peer that is already gone counts too: the posted readable(true) is how the new protocol
    // hears of it, unless an earlier one was told. Posting keeps the callbacks on the delivery
    // queue and off the attaching thread.
    inputWaits = !input_.empty() || peerClosed_;
  }
  if (inputWaits) {
    std::weak_ptr<FrameChannel> weak = weak_from_this();
    deliveryQueue_.async([weak] {
      if (std::shared_ptr<FrameChannel> self = weak.lock()) self->readable(true);
    });
  }
  return true;
}

void FrameChannel::detachInputHandler(FrameProtocolRecord* protocol) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!protocol || attached_ != protocol) return;
  attached_ = nullptr;
  waitForCallbacksLocked(lock);
}

// A callback may itself detach or close. Waiting for its own count to reach zero would never end,
// so the thread recorded as running the callback passes straight through.
void FrameChannel::waitForCallbacksLocked(std::unique_lock<std::mutex>& lock) {
  callbacksDone_.wait(lock, [this] {
    return callbacksRunning_ == 0 || callbackThread_ == std::this_thread::get_id();
  });
}

FrameProtocolRecord* FrameChannel::beginCallbackLocked() {
  if (!attached_) return nullptr;
  ++callbacksRunning_;
  callbackThread_ = std::this_thread::get_id();
  return attached_;
}

void FrameChannel::endCallback(std::unique_lock<std::mutex>& lock) {
  if (!lock.owns_lock()) lock.lock();
  if (--callbacksRunning_ == 0) callbackThread_ = std::thread::id();
  callbacksDone_.notify_all();
}

size_t FrameChannel::getOutputFrames(FrameProtocolRecord* protocol, uint32_t minBytes, uint32_t maxBytes,
                                     uint32_t maxFrames, FrameBatch* batch) {
  if (!batch) return 0;
  batch->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!protocol || attached_ != protocol || closed_ || peerClosed_) return 0;
  // Output frames come in one size, 16384 bytes, so a maxBytes of 1500 gets none. outputRefused_
  // stays as it was, because waiting would not make such a request succeed.
  if (minBytes > kFrameBytes || (maxBytes != 0 && maxBytes < kFrameBytes)) return 0;
  // Frames lent out and frames waiting for the socket share one budget of 64: with 50 out and 10
  // waiting, a request for 8 gets 4. Only a request that gets none sets outputRefused_ and so asks
  // for an outputAvailable call later.
  const uint32_t busy = outputFramesOut_ + static_cast<uint32_t>(pendingOutput_.size());
  const uint32_t free = busy >= kMostPendingOutputFrames ? 0 : kMostPendingOutputFrames - busy;
  const uint32_t count = std::min(maxFrames, free);
  if (count == 0) {
    outputRefused_ = maxFrames > 0;
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) batch->emplace_back(std::vector<uint8_t>(kFrameBytes), kFrameBytes, true);
  outputFramesOut_ += count;
  return count;
}

bool FrameChannel::finalizeOutputFrames(FrameProtocolRecord* protocol, FrameBatch batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole batch leaves the lent count, dropped frames included, or the budget would shrink for
  // good. The min keeps a batch larger than the count from wrapping the unsigned value.
  outputFramesOut_ -= std::min<uint32_t>(outputFramesOut_, static_cast<uint32_t>(batch.size()));
  const bool usable = protocol && attached_ == protocol && !closed_ && !peerClosed_;
  bool toSend = false;
  for (Frame& frame : batch) {
    if (!frame.isOutput() || (frame.isFinalized() && !frame.succeeded()) || frame.contentLength() == 0) continue;
    toSend = true;
    if (usable) pendingOutput_.push_back(std::move(frame));
  }
  // Nothing can be sent any more, which is a failure only if the batch held a frame worth sending.
  if (!usable) return !toSend;
  const bool flushed = flushOutputLocked();
  // Frames that wait go when the socket drains; a protocol refused frames hears when they free up.
  if (source_ && (!flushed || outputRefused_)) source_->setWriting(true);
  return !peerClosed_;
}

bool FrameChannel::flushOutputLocked() {
  while (!pendingOutput_.empty()) {
    std::span<const uint8_t> content = pendingOutput_.front().content();
    // Each send is one whole message, so a frame leaves the queue only after its send succeeded,
    // which keeps the order. MSG_NOSIGNAL turns a vanished peer into EPIPE where SIGPIPE could end
    // the process.
    const ssize_t sent = ::send(daemonEnd_.get(), content.data(), content.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EINTR) continue;
      peerClosed_ = true;  // EPIPE, ECONNRESET: nobody reads them any more
      pendingOutput_.clear();
      return true;
    }
    pendingOutput_.pop_front();
    ++framesSent_;
  }
  return true;
}

size_t FrameChannel::getInputFrames(FrameProtocolRecord* protocol, uint32_t minBytes, uint32_t maxBytes,
                                    uint32_t maxFrames, FrameBatch* batch) {
  if (!batch) return 0;
  batch->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!protocol || attached_ != protocol || closed_) return 0;
  const bool wasFull = input_.size() >= kMostQueuedInputFrames;
  while (!input_.empty() && batch->size() < maxFrames) {
    Frame frame = std::move(input_.front());
    input_.pop_front();
    // A frame the protocol cannot take is finalised as failed for it.
    if (!frameFits(frame.unclaimedLength(), minBytes, maxBytes)) {
      // The frame has already left the queue, so it is destroyed here and does not use up any of
      // maxFrames.
      ++inputFramesFailed_;
      continue;
    }
    batch->push_back(std::move(frame));
  }
  // readable stops reading at 64 queued frames, so the take that brings the count below that has
  // to start it again; otherwise no further input would arrive.
  if (wasFull && input_.size() < kMostQueuedInputFrames && !peerClosed_ && source_) source_->setReading(true);
  return batch->size();
}

void FrameChannel::finalizeInputFrame(Frame& frame, bool success) {
  if (frame.isOutput() || frame.isFinalized()) return;
  frame.finalize(success);
  if (success) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++inputFramesFailed_;
}

// ---- delivery ----

bool FrameChannel::fillInputLocked() {
  bool added = false;
  std::vector<uint8_t> scratch(kFrameBytes);
  while (!peerClosed_ && input_.size() < kMostQueuedInputFrames) {
    // With MSG_TRUNC recv returns the message's real length: a 20000-byte message gives 20000,
    // more than the 16384 of scratch, and is counted and skipped below.
    const ssize_t got = ::recv(daemonEnd_.get(), scratch.data(), scratch.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) peerClosed_ = true;
      break;
    }
    // At the other end's close a SOCK_SEQPACKET socket reads as empty messages.
    if (got == 0 && frameChannelPeerHungUp(daemonEnd_.get())) {
      peerClosed_ = true;
      break;
    }
    if (static_cast<size_t>(got) > scratch.size()) {
      ++inputFramesTruncated_;  // longer than a frame: it cannot be delivered whole
      continue;
    }
    input_.emplace_back(std::vector<uint8_t>(scratch.begin(), scratch.begin() + got), static_cast<uint32_t>(got), false);
    ++framesReceived_;
    added = true;
  }
  return added;
}

void FrameChannel::readable(bool tellQueued) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return;
  const bool added = fillInputLocked();
  // A full queue, or the end: no more reading until the protocol takes frames.
  if (source_ && (peerClosed_ || input_.size() >= kMostQueuedInputFrames)) source_->setReading(false);
  if (!input_.empty() && (added || tellQueued)) {
    if (FrameProtocolRecord* record = beginCallbackLocked()) {
      // Released because the protocol is expected to call getInputFrames from inside the callback.
      // The count taken in beginCallbackLocked keeps a detach on another thread waiting, so the
      // record stays attached or awaited meanwhile.
      lock.unlock();
      if (record->callbacks->inputAvailable) record->callbacks->inputAvailable(record, this);
      endCallback(lock);
    }
  }
  if (!lock.owns_lock()) lock.lock();
  // Checked after the input callback, so queued frames are announced before the disconnect.
  // closed_ is tested again because that callback may have closed the channel.
  if (peerClosed_ && !toldDisconnected_ && !closed_) {
    if (FrameProtocolRecord* record = beginCallbackLocked()) {
      // Set only once there is a record to tell, so a protocol attached after the peer left still
      // hears of it, and before unlocking, so it is told once.
      toldDisconnected_ = true;
      lock.unlock();
      if (record->callbacks->disconnected) record->callbacks->disconnected(record, this);
      endCallback(lock);
    }
  }
}

void FrameChannel::writable() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return;
  // True also when the peer is gone and the queue was dropped; a refused protocol is then still
  // called, and getOutputFrames gives it 0.
  if (!flushOutputLocked()) return;  // still waiting for room
  if (source_) source_->setWriting(false);
  if (!outputRefused_) return;
  // Cleared before the callback, so that a new refusal inside it is not wiped out afterwards.
  outputRefused_ = false;
  if (FrameProtocolRecord* record = beginCallbackLocked()) {
    lock.unlock();
    if (record->callbacks->outputAvailable) record->callbacks->outputAvailable(record, this);
    endCallback(lock);
  }
}

void FrameChannel::close() {
  std::unique_ptr<ReadSource> source;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Clearing the record first stops new callbacks from beginning; only then is it useful to wait
    // for those still running.
    attached_ = nullptr;
    waitForCallbacksLocked(lock);
    source = std::move(source_);
  }
  // Cancelled with the mutex released, since the source's handlers take it, and before daemonEnd_
  // is reset, so that the source does not watch a descriptor number that is closed or reused.
  if (source) source->cancel();
  std::lock_guard<std::mutex> lock(mutex_);
  daemonEnd_.reset();
  clientEnd_.reset();
  input_.clear();
  pendingOutput_.clear();
}

bool FrameChannel::isClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool FrameChannel::peerClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peerClosed_;
}

uint64_t FrameChannel::framesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return framesSent_;
}

uint64_t FrameChannel::framesReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return framesReceived_;
}

uint64_t FrameChannel::inputFramesFailed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputFramesFailed_;
}

uint64_t FrameChannel::inputFramesTruncated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputFramesTruncated_;
}

}  // namespace platform
