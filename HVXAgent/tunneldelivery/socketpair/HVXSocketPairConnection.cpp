/*
 * Carries framed messages over one end of a socket pair, with optional encryption hooks and
 * fragmentation. The transport thread reads bytes into frames and writes queued ones; decoding and
 * delegate calls happen on the delegate's queue, or on the hooks' runner when a batch holds an
 * encrypted envelope. One lock guards the shared state, and it is released before hooks or the
 * delegate run. Methods ending in "Locked" expect it held and leave follow-up work in a Deferred,
 * which runDeferred carries out after the release. Outgoing messages wait in a queue, are sealed
 * one piece ahead if they need encryption, and then go to the socket.
 */
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "HVXAgent/pairing/api/HVXOTRSessionToken.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/foundation/HVXKernelTrace.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/QLTimeOfDay.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace {

// Trace points: an OTR message read (its sequence number), and every dequeue of an entry (the
// OTR message's sequence number, 0 for other entries).
constexpr uint32_t kSocketPairOTRReceivedTrace = 0x2B0900B8;
constexpr uint32_t kSocketPairDequeueTrace = 0x2B0900B4;

// The most one wake-up takes from the socket. Larger frames are pieced together over several
// reads: a body of 20,000 bytes needs at least three.
constexpr size_t kHVXSocketPairConnectionReadSize = 8192;

// Errors after which the descriptor is waited on again instead of the session ending.
bool socketPairConnectionRetryable(int error, bool sending) {
  // ENOBUFS counts as temporary only for a send; on a read it ends the session.
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || (sending && error == ENOBUFS);
}

}  // namespace

// Gives null when the transport thread can't be set up or the descriptor is negative. The
// descriptor isn't closed in the first case, so it stays the caller's; once an instance exists,
// the instance closes it.
std::shared_ptr<HVXSocketPairConnection> HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(
    int socket, platform::Queue queue, std::weak_ptr<HVXSocketPairConnectionDelegate> delegate, int64_t priority,
    std::optional<std::string> connectionID) {
  if (!HVXTransportThreadInit()) return nullptr;
  if (socket < 0) {
    QLLog("%@ instance created with a dead file descriptor!", "HVXSocketPairConnection");
    return nullptr;
  }
  return std::shared_ptr<HVXSocketPairConnection>(
      new HVXSocketPairConnection(socket, std::move(queue), std::move(delegate), priority, std::move(connectionID)));
}

HVXSocketPairConnection::HVXSocketPairConnection(int socket, platform::Queue queue,
                                                 std::weak_ptr<HVXSocketPairConnectionDelegate> delegate,
                                                 int64_t priority, std::optional<std::string> connectionID)
    : delegate_(std::move(delegate)),
      delegateQueue_(std::move(queue)),
      connectionID_(std::move(connectionID)),
      connectedSocket_(socket),
      priority_(priority) {}

// Runs when no strong reference is left, so the block captures the plain descriptor and priority
// instead of the object. The watch is removed before the close, because the system may hand the
// same number to a new socket at once, which the old watch would then cover.
HVXSocketPairConnection::~HVXSocketPairConnection() {
  if (connectedSocket_ < 0) return;
  const int fd = connectedSocket_;
  const int64_t priority = priority_;
  HVXTransportThreadAddBlockWithPriority(
      [fd, priority](bool cancelled) {
        // A cancelled block only closes the descriptor, so that it doesn't leak; the watch isn't
        // touched.
        if (cancelled) {
          ::close(fd);
          return;
        }
        HVXTransportThreadRemoveSocketWithPriority(fd, priority);
        ::close(fd);
      },
      priority);
}

// Doesn't take lock_, so it may be called with the lock held. The queued call keeps both the
// delegate and this connection alive until it has run; if the delegate is already gone, nothing is
// queued.
void HVXSocketPairConnection::post(DelegateCall call) {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  auto self = shared_from_this();
  delegateQueue_.async([delegate, self, call = std::move(call)] { call(*delegate, self); });
}

// With `now` the delegate is called on the spot, so the caller must be on the delegate's queue and
// must not hold lock_: a delegate that asks for inFlightMessageCount() in the callback would take
// it again.
void HVXSocketPairConnection::report(bool now, DelegateCall call) {
  if (!now) {
    post(std::move(call));
    return;
  }
  if (auto delegate = delegate_.lock()) call(*delegate, shared_from_this());
}

// Copies the hooks pointer under the lock and calls the runner after releasing it. A concurrent
// change of hooks can't free the set in use, and a runner that runs its task at once can still
// take the lock.
void HVXSocketPairConnection::runHooks(platform::Task task) {
  std::shared_ptr<const Hooks> hooks;
  {
    std::lock_guard guard(lock_);
    hooks = hooks_;
  }
  if (hooks && hooks->runner) {
    hooks->runner(std::move(task));
  } else {
    delegateQueue_.async(std::move(task));
  }
}

bool HVXSocketPairConnection::hooksHaveRunner() const {
  std::lock_guard guard(lock_);
  return hooks_ && hooks_->runner;
}

// Does what the locked methods could only note down. Must be called without lock_, which it takes
// itself, and a runner may execute the sealing task inside this call.
void HVXSocketPairConnection::runDeferred(Deferred& deferred) {
  bool postArrivalsTask = false;
  {
    std::lock_guard guard(lock_);
    postArrivalsTask = queueArrivalsLocked(deferred);
  }
  if (postArrivalsTask) postArrivals();
  if (deferred.seal) {
    runHooks([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->sealNextPieces();
    });
  }
}

// Appends frames before the close, so the delegate sees what was read before it hears of the end.
// If one read holds two good frames and then an oversized header, the list gets the frames first
// and the close second. Returns true only when the caller must start a processArrivals pass; while
// arrivalsTaken_ is set, the pass already under way picks up the new entries.
bool HVXSocketPairConnection::queueArrivalsLocked(Deferred& deferred) {
  if (!deferred.frames.empty()) {
    arrivals_.push_back(Arrival{std::move(deferred.frames), deferred.framesSealed, false});
    deferred.frames.clear();
  }
  if (deferred.closed) arrivals_.push_back(Arrival{{}, false, true});
  deferred.closed = false;
  if (arrivals_.empty() || arrivalsTaken_) return false;
  arrivalsTaken_ = true;
  return true;
}

// Only the front entry decides, since arrivals are handled strictly in order. Without a runner an
// encrypted batch is opened on the delegate's queue.
bool HVXSocketPairConnection::nextArrivalNeedsHooksQueueLocked() const {
  return !arrivals_.empty() && arrivals_.front().sealed && hooks_ && hooks_->runner;
}

void HVXSocketPairConnection::postArrivals() {
  std::shared_ptr<const Hooks> hooks;
  bool toHooksQueue = false;
  {
    std::lock_guard guard(lock_);
    toHooksQueue = nextArrivalNeedsHooksQueueLocked();
    hooks = hooks_;
  }
  // A strong reference, so frames already read still reach the delegate if the owner lets go of
  // the connection meanwhile.
  auto self = shared_from_this();
  if (toHooksQueue) {
    hooks->runner([self] { self->processArrivals(true); });
  } else {
    delegateQueue_.async([self] { self->processArrivals(false); });
  }
}

// Drains the arrivals one at a time, with the lock held only to take the next. At most one pass
// exists at a time, which keeps the order even when work moves between two queues. A pass that has
// reached the hooks' queue stays there until the list is empty and posts its reports to the
// delegate.
void HVXSocketPairConnection::processArrivals(bool onHooksQueue) {
  const bool onDelegateQueue = delegateQueue_.isCurrent();
  for (;;) {
    Arrival arrival;
    std::shared_ptr<const Hooks> handOffTo;
    {
      std::lock_guard guard(lock_);
      if (arrivals_.empty()) {
        // Cleared under the same lock that found the list empty. Otherwise a frame added in
        // between would see a pass still running, and nobody would come for it.
        arrivalsTaken_ = false;
        return;
      }
      // An encrypted envelope is opened where its hook waits; what follows it waits its turn.
      if (!onHooksQueue && nextArrivalNeedsHooksQueueLocked()) {
        handOffTo = hooks_;
      } else {
        arrival = std::move(arrivals_.front());
        arrivals_.pop_front();
      }
    }
    if (handOffTo) {
      // arrivalsTaken_ stays set across the hand-off, so a read that completes now only appends
      // and doesn't start a second pass.
      handOffTo->runner([self = shared_from_this()] { self->processArrivals(true); });
      return;
    }
    if (arrival.closed) {
      report(onDelegateQueue, [](HVXSocketPairConnectionDelegate& d, const auto& c) { d.connectionDidClose(c); });
      continue;
    }
    for (ArrivedFrame& frame : arrival.frames) {
      // A failure drops the rest of this batch. Later batches fail at once on incomingFailed_,
      // while the close entry is still reported.
      if (!processIncomingMessage(std::move(frame.message), &frame.body, onDelegateQueue)) {
        QLLog("_processIncomingMessage failed.");
        break;
      }
    }
  }
}

// Registers the socket on the transport thread; nothing is read before this has run. The blocks
// hold weak references, so neither the pending start nor the watch keeps the connection alive.
void HVXSocketPairConnection::start() {
  std::weak_ptr<HVXSocketPairConnection> weak = weak_from_this();
  int fd;
  {
    std::lock_guard guard(lock_);
    fd = connectedSocket_;
  }
  const int64_t priority = priority_;
  HVXTransportThreadAddBlockWithPriority(
      [weak, fd, priority](bool cancelled) {
        if (cancelled) return;
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard guard(self->lock_);
          if (self->connectedSocket_ != fd) return;  // ended before it started
        }
        HVXTransportThreadAddSocketWithPriority(
            fd,
            [weak] {
              if (auto s = weak.lock()) {
                Deferred deferred;
                {
                  std::lock_guard guard(s->lock_);
                  s->readPathLocked(deferred);
                }
                // Outside the lock's scope, because runDeferred takes the lock again.
                s->runDeferred(deferred);
              }
            },
            [weak] {
              if (auto s = weak.lock()) {
                Deferred deferred;
                {
                  std::lock_guard guard(s->lock_);
                  s->writePathLocked(deferred);
                }
                s->runDeferred(deferred);
              }
            },
            priority);
      },
      priority);
}

// Hands the end of the session to the transport thread as a synchronous block. The caller must not
// hold lock_, since the block needs it.
void HVXSocketPairConnection::endSession() {
  std::string stack;
  for (const auto& frame : hvx::currentBacktrace(1)) stack += "\n  " + frame;
  QLLog("%@ endSession at %@!", "HVXSocketPairConnection", stack);
  auto self = shared_from_this();
  HVXTransportThreadAddSyncBlockWithPriority(
      [self](bool cancelled) {
        if (cancelled) return;
        std::lock_guard guard(self->lock_);
        self->endSessionLocked();
      },
      priority_);
}

// The form for callers that can't wait for the transport thread: sealNextPieces calls it while
// holding lock_, which the block itself takes.
void HVXSocketPairConnection::endSessionSoon() {
  std::weak_ptr<HVXSocketPairConnection> weak = weak_from_this();
  HVXTransportThreadAddBlockWithPriority(
      [weak](bool cancelled) {
        if (cancelled) return;
        if (auto self = weak.lock()) {
          std::lock_guard guard(self->lock_);
          self->endSessionLocked();
        }
      },
      priority_);
}

// Ends the session once; later calls find the descriptor at -1 and return, so the close is
// reported a single time. With a Deferred the caller queues the close after the frames it has just
// read; without one it is queued here.
void HVXSocketPairConnection::endSessionLocked(Deferred* deferred) {
  if (connectedSocket_ < 0) return;
  QLLog("%@ removing socket %d from transport thread!", "HVXSocketPairConnection", connectedSocket_);
  // Removal comes before the close, so the watch never refers to a number the system may already
  // have given out again.
  HVXTransportThreadRemoveSocketWithPriority(connectedSocket_, priority_);
  writeSocketIsResumed_ = false;
  ::close(connectedSocket_);
  connectedSocket_ = -1;
  if (deferred) {
    deferred->closed = true;
    return;
  }
  // The close follows the frames read before it. The lock is held: the task is posted, never run here.
  Deferred closing;
  closing.closed = true;
  // When a pass is already running this returns false, and that pass delivers the close after the
  // frames ahead of it.
  if (queueArrivalsLocked(closing)) {
    delegateQueue_.async([self = shared_from_this()] { self->processArrivals(false); });
  }
}

// Does one recv and cuts the bytes into frames. headerData_, currentMessageData_ and
// currentDataLength_ carry an unfinished frame over to the next read, so a frame may be split at
// any byte and one read may hold several frames.
void HVXSocketPairConnection::readPathLocked(Deferred& deferred) {
  if (connectedSocket_ < 0) return;
  uint8_t buffer[kHVXSocketPairConnectionReadSize];
  const ssize_t count = ::recv(connectedSocket_, buffer, sizeof buffer, 0);
  if (count < 0) {
    // A spurious wake-up or an interrupted call keeps the session.
    if (socketPairConnectionRetryable(errno, false)) return;
    QLLog("Error %d received on socket", errno);
    QLLog("Error when receiving bytes, closing connection");
    endSessionLocked(&deferred);
    return;
  }
  if (count == 0) {
    QLLog("Remote side closed the connection, cleaning up");
    endSessionLocked(&deferred);
    return;
  }
  lastSocketActivityTime_ = HVXMonotonicTimeGetSeconds();
  if (notifyWhenConnectionReceivesBytes_) {
    // One-shot: the flag is cleared before the report, and the owner must set it again to hear of
    // the next bytes.
    notifyWhenConnectionReceivesBytes_ = false;
    post([](HVXSocketPairConnectionDelegate& d, const auto& c) { d.connectionDidReceiveBytes(c); });
  }
  bytesReceived_ += count;

  // What this read completes goes to the hooks' queue in one task once the lock is released,
  // before the end of the session it may go on to find.
  const size_t header = HVXSocketPairMessage::headerDataSize();
  size_t consumed = 0;
  const size_t total = static_cast<size_t>(count);
  while (consumed < total && connectedSocket_ >= 0) {
    // Buffers grow as bytes arrive; nothing is sized from what a header announces.
    if (headerData_.size() < header) {
      const size_t take = std::min(header - headerData_.size(), total - consumed);
      headerData_.insert(headerData_.end(), buffer + consumed, buffer + consumed + take);
      consumed += take;
      // The read ended inside the header. The next read tops it up before any length is taken from
      // it.
      if (headerData_.size() < header) break;
      currentDataLength_ = HVXSocketPairMessage::dataLengthFromHeaderData(headerData_);
      // The length is checked before any of the body is stored. The lower of the two limits
      // counts, so raising maxAllowedMessageSize_ above the fixed bound has no effect.
      const uint32_t limit = std::min(maxAllowedMessageSize_, kAnnouncedLengthBound);
      if (currentDataLength_ > limit) {
        QLWarn("Received message size: %u, maximum allowed size: %u", currentDataLength_, limit);
        endSessionLocked(&deferred);
        return;
      }
    }
    // Takes what the body still lacks, or less if the read ends first. For a 10-byte body with 4
    // bytes left in the buffer it takes 4 and breaks; the next read finds the header complete,
    // skips that step and takes 6. A body of length 0 takes nothing and is complete at once.
    const size_t take = std::min<size_t>(currentDataLength_ - currentMessageData_.size(), total - consumed);
    currentMessageData_.insert(currentMessageData_.end(), buffer + consumed, buffer + consumed + take);
    consumed += take;
    if (currentMessageData_.size() < currentDataLength_) break;

    const uint8_t command = headerData_[0];
    auto message = HVXSocketPairMessage::messageWithHeaderDataData(headerData_, currentMessageData_);
    // Moved only after the message was built from it. The body is kept beside the message because
    // the delegate gets the raw bytes for command 0.
    hvx::Data body = std::move(currentMessageData_);
    currentMessageData_.clear();
    headerData_.clear();
    currentDataLength_ = 0;
    if (!message) {
      // A fragment that breaks a rule ends the session like a failed reassembly; any other frame
      // nobody can read is passed over (the framing is intact).
      if (command == HVXSocketPairFragmentedMessage::kCommand) {
        QLLog("FragmentedMessage: malformed fragment, closing connection");
        endSessionLocked(&deferred);
        return;
      }
      QLLog("Dropped a socket-pair message that does not decode (command %u)", static_cast<uint32_t>(command));
      continue;
    }
    if (message->command() == HVXSocketPairOTRMessage::kCommand) {
      const auto* envelope = dynamic_cast<const HVXSocketPairOTRMessage*>(message.get());
      // One encrypted envelope marks the whole batch, so the frames around it are also handled on
      // the hooks' queue and can't overtake it. An envelope that fails the cast counts as
      // encrypted.
      deferred.framesSealed = deferred.framesSealed || !envelope || envelope->encrypted();
    }
    deferred.frames.push_back(ArrivedFrame{std::move(message), std::move(body)});
  }

  const double now = QLTimeOfDay();
  // The first read only sets the start of the measuring period: elapsed is 0, and its bytes count
  // towards the first figure.
  if (lastDateCheck_ == 0) lastDateCheck_ = now;
  const double elapsed = now - lastDateCheck_;
  if (elapsed >= 1.0) {
    // Bits per second since the last check, smoothed with a weight of one tenth. For example,
    // 125,000 bytes in 1.0 s give 1,000,000; with a previous average of 0 the new average is
    // 100,000. It is worked out only when a read arrives, so a quiet spell lengthens the period.
    const double instant = static_cast<double>(bytesReceived_) * 8 / elapsed;
    prevBPS_ = prevBPS_ * 0.9 + instant * (1 - 0.9);
    QLLog("BPS: avg %f instant %f", prevBPS_, instant);
    bytesReceived_ = 0;
    lastDateCheck_ = now;
  }
}

// Feeds a message that was kept aside through the same path as one from the socket. The body is
// recovered by encoding the message again and cutting off the header. Reports are posted, even
// when the caller is on the delegate's queue.
bool HVXSocketPairConnection::processStoredIncomingMessage(const std::shared_ptr<HVXSocketPairMessage>& message) {
  auto* otr = dynamic_cast<HVXSocketPairOTRMessage*>(message.get());
  QLLog("Process stored data message (Encrypted:%u, SN:%u, StreamID:%u).", otr && otr->encrypted() ? 1u : 0u,
        message->sequenceNumber(), static_cast<uint32_t>(message->streamID()));
  const hvx::Data encoded = message->underlyingData();
  const hvx::Data body(encoded.begin() + HVXSocketPairMessage::headerDataSize(), encoded.end());
  return processIncomingMessage(message, &body, false);
}

// Unwraps in a fixed order: envelope, then fragment, then report, since a fragment may itself
// travel in an envelope. False means the incoming side has failed for good; a message that is
// merely dropped gives true. Must be called without lock_, because the decryption hook and the
// delegate may run inside it.
bool HVXSocketPairConnection::processIncomingMessage(std::shared_ptr<HVXSocketPairMessage> message,
                                                     const hvx::Data* frameBody, bool reportNow) {
  std::shared_ptr<const Hooks> hooks;
  {
    std::lock_guard guard(lock_);
    if (incomingFailed_) return false;
    hooks = hooks_;
  }
  if (message->command() == HVXSocketPairOTRMessage::kCommand) {
    hvx::kernelTracePoint(kSocketPairOTRReceivedTrace, message->sequenceNumber());
    // With no decryption hook set, envelopes are dropped, including those not marked as encrypted,
    // and the session goes on.
    if (!hooks || !hooks->decryption) return true;
    auto inner = hooks->decryption(message);
    if (!inner || inner->empty()) return true;  // dropped; the connection goes on
    const auto* envelope = dynamic_cast<const HVXSocketPairOTRMessage*>(message.get());
    const bool opened = envelope && envelope->encrypted();
    message = HVXSocketPairMessage::messageWithData(*inner);
    if (!message) return true;
    // Records how the inner message arrived. The flag is set from the envelope, not from the inner
    // bytes, and reassembly later combines it over the fragments.
    message->setOpenedFromEncryptedEnvelope(opened);
  }
  if (auto fragment = std::dynamic_pointer_cast<HVXSocketPairFragmentedMessage>(message)) {
    std::shared_ptr<HVXSocketPairMessage> rebuilt;
    bool failed = false;
    {
      std::lock_guard guard(lock_);
      if (incomingFailed_) return false;
      failed = !addIncomingFragmentLocked(fragment, &rebuilt);
      // Set under the same lock as the failed step, so the frames that follow are refused before
      // the session has actually ended.
      incomingFailed_ = failed;
    }
    if (failed) {
      endSessionSoon();
      return false;
    }
    // Accepted, but the set is still incomplete: there is nothing to report yet.
    if (!rebuilt) return true;
    message = std::move(rebuilt);
  }
  // Command 0 is reported twice: first as raw bytes with the sequence number, then as a message
  // object like the others.
  if (message->command() == 0) {
    hvx::Data body = frameBody ? *frameBody : hvx::Data();
    report(reportNow, [body = std::move(body), seq = message->sequenceNumber()](HVXSocketPairConnectionDelegate& d,
                                                                               const auto& c) {
      d.connectionDidReceiveDataWithIdentifier(c, body, seq);
    });
  }
  report(reportNow,
         [message](HVXSocketPairConnectionDelegate& d, const auto& c) { d.connectionDidReceiveDataMessage(c, message); });
  return true;
}

// Files a fragment under its message id. False means the peer broke the rules and the session must
// end; true with `rebuilt` still empty means more fragments are awaited. Fragments may come in any
// order, since completeness is judged by the number of distinct indexes seen.
bool HVXSocketPairConnection::addIncomingFragmentLocked(const std::shared_ptr<HVXSocketPairFragmentedMessage>& fragment,
                                                        std::shared_ptr<HVXSocketPairMessage>* rebuilt) {
  auto set = std::find_if(incomingDataFragments_.begin(), incomingDataFragments_.end(),
                          [&](const PartialSet& s) { return s.id == fragment->fragmentedMessageID(); });
  if (set == incomingDataFragments_.end()) {
    PartialSet fresh;
    fresh.id = fragment->fragmentedMessageID();
    fresh.totalFragmentCount = fragment->totalFragmentCount();
    fresh.seen.assign(fresh.totalFragmentCount, false);
    // New sets go to the back, so the front is the set that was begun first, and that one is
    // dropped first when a bound is exceeded.
    incomingDataFragments_.push_back(std::move(fresh));
    set = std::prev(incomingDataFragments_.end());
  }
  // The count is compared first, so `seen` is indexed only for a fragment that agrees with the
  // set's size. For a set of 3, a second fragment with index 1 fails here, and so does one that
  // claims a total of 4.
  if (set->totalFragmentCount != fragment->totalFragmentCount() || set->seen[fragment->fragmentIndex()]) {
    QLLog("FragmentedMessage: fragment %u of %u repeated or of another set", fragment->fragmentIndex(),
          fragment->totalFragmentCount());
    return false;
  }
  set->seen[fragment->fragmentIndex()] = true;
  set->fragments.push_back(fragment);
  set->bytes += fragment->data().size();
  incomingFragmentBytes_ += fragment->data().size();
  if (set->fragments.size() == set->totalFragmentCount) {
    const uint32_t count = set->totalFragmentCount;
    // Moved out before the erase, which destroys the set. The byte total is reduced first for the
    // same reason.
    auto fragments = std::move(set->fragments);
    incomingFragmentBytes_ -= set->bytes;
    incomingDataFragments_.erase(set);
    *rebuilt = HVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(fragments);
    if (!*rebuilt) {
      QLLog("FragmentedMessage: can't reassemble message from %u pieces", count);
      return false;
    }
    // The whole came out of encrypted envelopes only when every piece did.
    (*rebuilt)->setOpenedFromEncryptedEnvelope(std::all_of(
        fragments.begin(), fragments.end(), [](const auto& piece) { return piece->openedFromEncryptedEnvelope(); }));
    return true;
  }
  // Partial sets are bounded in number and bytes; the oldest go first (never the one just grown
  // while another remains).
  while (incomingDataFragments_.size() > kHVXSocketPairMaxPartialFragmentSets ||
         (incomingFragmentBytes_ > kHVXSocketPairMaxPartialFragmentBytes && incomingDataFragments_.size() > 1)) {
    QLLog("FragmentedMessage: dropping incomplete set %u", incomingDataFragments_.front().id);
    incomingFragmentBytes_ -= incomingDataFragments_.front().bytes;
    incomingDataFragments_.pop_front();
  }
  return true;
}

bool HVXSocketPairConnection::sendDataMessage(const std::shared_ptr<HVXSocketPairMessage>& message) {
  return sendDataMessageCanFragment(message, false);
}

// Queues the message, prepares the first bytes if nothing is being written, and leaves the socket
// work to the transport thread. Fragmenting needs the caller's consent, a nonzero
// fragmentationSize_ and a size above it: with a limit of 1,000, a message of exactly 1,000 bytes
// goes whole.
bool HVXSocketPairConnection::sendDataMessageCanFragment(const std::shared_ptr<HVXSocketPairMessage>& message,
                                                         bool canFragment) {
  const bool isOTR = message->command() == HVXSocketPairOTRMessage::kCommand;
  // The size decides; the bytes are made here only to be cut into fragments (a whole message is
  // encoded once, when it is written).
  const size_t size = isOTR ? message->data().size() : message->underlyingDataLength();
  int fd;
  Deferred deferred;
  {
    std::lock_guard guard(lock_);
    if (canFragment && fragmentationSize_ != 0 && size > fragmentationSize_) {
      auto fragments = HVXSocketPairFragmentedMessage::
          createMessageFragmentsFromOriginalMessageWithFragmentedMessageIDFragmentSize(
              isOTR ? message->data() : message->underlyingData(), currentOutgoingFragmentedMessageID_,
              fragmentationSize_);
      if (fragments.empty()) {
        QLWarn("Message of %lu bytes needs too many fragments, dropped", static_cast<uint64_t>(size));
        return true;
      }
      // The record keeps the original beside its pieces: its command, token fields and topic are
      // needed for each fragment, and inFlightMessages() lists the original.
      auto record = std::make_shared<FragmentRecord>();
      record->originalMessage = message;
      record->totalFragmentCount = static_cast<uint32_t>(fragments.size());
      record->fragmentedMessageID = currentOutgoingFragmentedMessageID_;
      record->remainingFragments.assign(fragments.begin(), fragments.end());
      outgoingMessageArray_.push_back(record);
      ++currentOutgoingFragmentedMessageID_;
    } else {
      outgoingMessageArray_.push_back(message);
    }
    if (outgoingData_.empty()) {
      fillOutgoingDataLocked(deferred);
    } else {
      // Bytes are still on their way out, so only the encryption of the next piece can be started
      // early.
      sealAheadLocked(deferred);
    }
    fd = connectedSocket_;
  }
  // A send on the delegate's queue with no runner of its own seals at once (it runs there).
  if (deferred.seal && !hooksHaveRunner() && delegateQueue_.isCurrent()) {
    // Cleared so that runDeferred doesn't schedule the same work again. By now lock_ is released,
    // as sealNextPieces requires.
    deferred.seal = false;
    sealNextPieces();
  }
  runDeferred(deferred);
  std::weak_ptr<HVXSocketPairConnection> weak = weak_from_this();
  const int64_t priority = priority_;
  HVXTransportThreadAddBlockWithPriority(
      [weak, fd, priority](bool cancelled) {
        if (cancelled) return;
        // The descriptor noted at the time of the send is compared with the current one, so a late
        // block does nothing after the session has ended.
        if (auto self = weak.lock()) self->writeNowOrWatch(fd, priority);
      },
      priority);
  return true;
}

std::string HVXSocketPairConnection::otrTokenLocked(uint32_t priority, uint32_t protectionClass) const {
  if (connectionID_) return HVXOTRNamedSessionTokenCreate(priority, protectionClass, *connectionID_);
  return HVXOTRSessionTokenCreate(priority, protectionClass);
}

// `original` must be an OTR message, since the cast isn't checked; the callers test its command
// first. Priority, protection class, stream and sequence number are copied, so every fragment's
// envelope carries those of the whole message.
std::shared_ptr<HVXSocketPairMessage> HVXSocketPairConnection::otrWrapper(const HVXSocketPairMessage& original,
                                                                          hvx::Data payload, bool encrypted) {
  const auto& otr = static_cast<const HVXSocketPairOTRMessage&>(original);
  auto wrapper = std::make_shared<HVXSocketPairOTRMessage>(1, encrypted, encrypted, otr.protectionClass(),
                                                           otr.streamID(), otr.priority(), otr.sequenceNumber(),
                                                           std::move(payload));
  wrapper->setTopic(original.topic());
  wrapper->setUseDynamicServiceName(original.useDynamicServiceName());
  wrapper->setContext(original.context());
  return wrapper;
}

// Looks at the front without removing it. A fragment is judged by its original message, because
// the fragment itself doesn't say whether it must be encrypted.
bool HVXSocketPairConnection::nextPieceNeedsSealingLocked() const {
  if (outgoingMessageArray_.empty()) return false;
  const QueueEntry& entry = outgoingMessageArray_.front();
  const auto* message = std::get_if<std::shared_ptr<HVXSocketPairMessage>>(&entry);
  const HVXSocketPairMessage& m =
      message ? **message : *std::get<std::shared_ptr<FragmentRecord>>(entry)->originalMessage;
  return m.command() == HVXSocketPairOTRMessage::kCommand &&
         static_cast<const HVXSocketPairOTRMessage&>(m).shouldEncrypt();
}

// Removes the next piece and fills in either finished bytes, or what sealing needs: the original,
// the token and, for a fragment, its bytes and record. Both callers make sure the queue isn't
// empty, so false tells them that a record had no fragments left, which they treat as a failure.
bool HVXSocketPairConnection::takeNextPieceLocked(OutgoingPiece* piece) {
  if (outgoingMessageArray_.empty()) return false;
  QueueEntry entry = std::move(outgoingMessageArray_.front());
  outgoingMessageArray_.pop_front();
  {
    const auto* message = std::get_if<std::shared_ptr<HVXSocketPairMessage>>(&entry);
    const HVXSocketPairMessage& dequeued =
        message ? **message : *std::get<std::shared_ptr<FragmentRecord>>(entry)->originalMessage;
    hvx::kernelTracePoint(kSocketPairDequeueTrace,
                          dequeued.command() == HVXSocketPairOTRMessage::kCommand ? dequeued.sequenceNumber() : 0);
  }
  if (auto* message = std::get_if<std::shared_ptr<HVXSocketPairMessage>>(&entry)) {
    const auto& m = **message;
    if (m.command() == HVXSocketPairOTRMessage::kCommand && static_cast<const HVXSocketPairOTRMessage&>(m).shouldEncrypt()) {
      const auto& otr = static_cast<const HVXSocketPairOTRMessage&>(m);
      piece->original = *message;  // its data is what is sealed: no copy is made of it
      piece->token = otrTokenLocked(otr.priority(), otr.protectionClass());
    } else {
      piece->bytes = m.underlyingData();
    }
    lowWaterCheckLocked();
    return true;
  }
  auto record = std::get<std::shared_ptr<FragmentRecord>>(entry);
  if (record->remainingFragments.empty()) {
    lowWaterCheckLocked();
    return false;
  }
  auto fragment = std::move(record->remainingFragments.front());
  record->remainingFragments.pop_front();
  const auto& original = *record->originalMessage;
  if (original.command() == HVXSocketPairOTRMessage::kCommand) {
    const auto& otr = static_cast<const HVXSocketPairOTRMessage&>(original);
    if (otr.shouldEncrypt()) {
      piece->bytes = fragment->underlyingData();
      piece->original = record->originalMessage;
      piece->token = otrTokenLocked(otr.priority(), otr.protectionClass());
    } else {
      piece->bytes = otrWrapper(original, fragment->underlyingData(), false)->underlyingData();
    }
  } else {
    piece->bytes = fragment->underlyingData();
  }
  piece->record = record;
  if (!record->remainingFragments.empty()) {
    // The record goes to the back after each fragment. With a three-fragment message R ahead of a
    // small message M, the order on the wire is R1, M, R2, R3, so a large message doesn't hold up
    // the others.
    outgoingMessageArray_.push_back(record);  // fragmented messages take turns
  } else {
    lowWaterCheckLocked();
  }
  return true;
}

// Picks what to write next and must be called with outgoingData_ empty. Sealed bytes go first
// because they were taken from the queue first. While a piece is being sealed nothing later is
// taken, or it would overtake that piece. True with outgoingData_ still empty means there is
// nothing to write for now; false means failure.
bool HVXSocketPairConnection::fillOutgoingDataLocked(Deferred& deferred) {
  currentOutgoingDataIndex_ = 0;
  if (sealedData_) {
    outgoingData_ = std::move(*sealedData_);
    sealedData_.reset();
  } else if (sealing_ || outgoingMessageArray_.empty()) {
    return true;
  } else if (nextPieceNeedsSealingLocked()) {
    scheduleSealingLocked(deferred);
    return true;
  } else {
    OutgoingPiece piece;
    if (!takeNextPieceLocked(&piece)) return false;
    outgoingData_ = std::move(piece.bytes);
  }
  // Starts on the piece after this one, so its encryption can overlap with the writing of the
  // current bytes.
  sealAheadLocked(deferred);
  return true;
}

// At most one piece is sealed ahead: not while one is in work, nor while a finished one waits in
// sealedData_.
void HVXSocketPairConnection::sealAheadLocked(Deferred& deferred) {
  if (!sealing_ && !sealedData_ && nextPieceNeedsSealingLocked()) scheduleSealingLocked(deferred);
}

void HVXSocketPairConnection::scheduleSealingLocked(Deferred& deferred) {
  // Set here and not when the task starts, so that a second call before then doesn't schedule
  // another sealer.
  sealing_ = true;
  deferred.seal = true;
}

// Seals one piece and stops, or goes on past messages whose encryption gives nothing. sealing_
// stays true throughout, which keeps the write side from taking later pieces while the lock is
// released for the hook. Each way out clears it; left set, it would stall writing for good.
void HVXSocketPairConnection::sealNextPieces() {
  for (;;) {
    OutgoingPiece piece;
    std::shared_ptr<const Hooks> hooks;
    {
      std::lock_guard guard(lock_);
      if (connectedSocket_ < 0 || sealedData_ || !nextPieceNeedsSealingLocked()) {
        // What comes next needs no sealing (or nothing does): the write side takes it.
        sealing_ = false;
        resumeWritingLocked();
        return;
      }
      if (!takeNextPieceLocked(&piece)) {
        sealing_ = false;
        QLLog("Failed to queue outgoing data - possible message fragmentation issue");
        endSessionSoon();
        return;
      }
      hooks = hooks_;
    }
    std::optional<hvx::Data> sealed;
    const hvx::Data& bytes = piece.record ? piece.bytes : piece.original->data();
    // Runs without lock_, so reading and the writing of earlier bytes go on during the encryption.
    // With no hook the result stays empty and the message is dropped below.
    if (hooks && hooks->encryption) sealed = hooks->encryption(bytes, piece.token);
    std::lock_guard guard(lock_);
    if (!sealed || sealed->empty()) {
      // Encryption that gives nothing drops the message; nothing is written for it. The peer
      // could never complete a fragment set: the rest of it goes too, and the owner's
      // acknowledgement time-out settles it.
      if (piece.record) {
        // Only a fragment needs this: its record was put back in the queue if pieces were left,
        // whereas a whole message is already out of it.
        std::erase_if(outgoingMessageArray_, [&](const QueueEntry& entry) {
          const auto* record = std::get_if<std::shared_ptr<FragmentRecord>>(&entry);
          return record && *record == piece.record;
        });
        lowWaterCheckLocked();
      }
      continue;
    }
    sealedData_ = otrWrapper(*piece.original, std::move(*sealed), true)->underlyingData();
    sealing_ = false;
    resumeWritingLocked();
    return;
  }
}

// Does nothing while the socket is watched for writing, since that callback will find the new
// bytes itself. Otherwise the write is posted, because writeNowOrWatch takes the lock the caller
// holds.
void HVXSocketPairConnection::resumeWritingLocked() {
  if (writeSocketIsResumed_ || connectedSocket_ < 0) return;
  std::weak_ptr<HVXSocketPairConnection> weak = weak_from_this();
  const int fd = connectedSocket_;
  const int64_t priority = priority_;
  HVXTransportThreadAddBlockWithPriority(
      [weak, fd, priority](bool cancelled) {
        if (cancelled) return;
        if (auto self = weak.lock()) self->writeNowOrWatch(fd, priority);
      },
      priority);
}

void HVXSocketPairConnection::writeNowOrWatch(int fd, int64_t priority) {
  // A socket pair that was writable once takes bytes until its buffer is full: waiting for the
  // poll to report it writable would cost a re-watch of the socket and a pass of the transport
  // thread per send. Bounded, so that a long queue still lets the thread's other sockets in.
  constexpr int kWriteStepsAtOnce = 64;
  Deferred deferred;
  {
    std::lock_guard guard(lock_);
    // Checked again on the transport thread: since posting, the watch may have been resumed or the
    // session may have ended.
    if (writeSocketIsResumed_ || connectedSocket_ < 0 || connectedSocket_ != fd) return;
    // Until the transport thread has once reported the socket writable, no direct write is tried;
    // the watch is resumed and its first callback starts the writing.
    WriteStep step = isConnected_ ? WriteStep::wrote : WriteStep::blocked;
    for (int n = 0; step == WriteStep::wrote && n < kWriteStepsAtOnce; ++n) step = writePathLocked(deferred);
    // The watch is needed when the socket is full or the 64 steps ran out with the last one
    // successful. After `empty` or `ended` there is nothing to wait for.
    if (step == WriteStep::wrote || step == WriteStep::blocked) {
      writeSocketIsResumed_ = true;
      HVXTransportThreadResumeSocketWithPriority(fd, kHVXTransportDirectionWrite, priority);
    }
  }
  runDeferred(deferred);
}

// Counts only queued entries, after the removal that led here. The report is posted, so the lock
// may be held, and it comes on each removal at or below the mark, not only when the mark is
// crossed.
void HVXSocketPairConnection::lowWaterCheckLocked() {
  if (outgoingMessageArray_.size() <= inFlightMessageCountLowWaterMark_) {
    post([](HVXSocketPairConnectionDelegate& d, const auto& c) { d.connectionDidReachInFlightMessageLowWaterMark(c); });
  }
}

// One step of writing: fetch bytes if there are none, then send once. `wrote` means the buffer
// went out whole and another step may follow, `blocked` that the socket must become writable
// first, `empty` that there is nothing to send now, `ended` that the session is over.
HVXSocketPairConnection::WriteStep HVXSocketPairConnection::writePathLocked(Deferred& deferred) {
  isConnected_ = true;
  if (connectedSocket_ < 0) {
    QLLog("Connected socket closed, cannot send data, cleaning up...");
    return WriteStep::ended;
  }
  if (outgoingData_.empty()) {
    if (!fillOutgoingDataLocked(deferred)) {
      QLLog("Failed to queue outgoing data - possible message fragmentation issue");
      endSessionLocked(&deferred);
      return WriteStep::ended;
    }
    if (outgoingData_.empty()) {
      // A socket with room stays writable, so a watch left on with nothing to send would fire
      // again and again.
      writeSocketIsResumed_ = false;
      HVXTransportThreadSuspendSocketWithPriority(connectedSocket_, kHVXTransportDirectionWrite, priority_);
      // The delegate's queue resumes writing once the bytes are sealed.
      if (sealing_) return WriteStep::empty;
      QLLogDebug("No data to send on socket, suspending socket");
      post([](HVXSocketPairConnectionDelegate& d, const auto& c) { d.connectionBecameEmpty(c); });
      return WriteStep::empty;
    }
  }
  // MSG_DONTWAIT keeps a full socket from blocking the transport thread and the other sockets it
  // serves. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
  // that could end the process.
  const ssize_t sent = ::send(connectedSocket_, outgoingData_.data() + currentOutgoingDataIndex_,
                              outgoingData_.size() - currentOutgoingDataIndex_, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) {
    lastSocketActivityTime_ = HVXMonotonicTimeGetSeconds();
    // Remembers how far the send got. If 6,000 of 10,000 bytes are accepted, the next send starts
    // at offset 6,000 with the remaining 4,000.
    currentOutgoingDataIndex_ += static_cast<size_t>(sent);
    if (currentOutgoingDataIndex_ >= outgoingData_.size()) {
      outgoingData_.clear();
      currentOutgoingDataIndex_ = 0;
      return WriteStep::wrote;
    }
    return WriteStep::blocked;  // the socket took a part: its buffer is full
  }
  if (socketPairConnectionRetryable(errno, true)) {
    QLLogDebug("socket timeout, ignoring...");  // a full socket, which a write at once meets often
    return WriteStep::blocked;
  }
  QLLog("got send error %d, cleaning up...", errno);
  endSessionLocked(&deferred);
  return WriteStep::ended;
}

// Drops queued messages that would be encrypted under this class; unencrypted envelopes of the
// same class stay. A fragmented message is matched by its original and loses all its remaining
// pieces. A piece already taken for sealing or writing isn't affected.
void HVXSocketPairConnection::removePendingMessagesForProtectionClass(uint32_t protectionClass) {
  std::lock_guard guard(lock_);
  QLLog("Removing pending OTR messages for protection class %u.", protectionClass);
  auto matches = [protectionClass](const HVXSocketPairMessage& m) {
    if (m.command() != HVXSocketPairOTRMessage::kCommand) return false;
    const auto& otr = static_cast<const HVXSocketPairOTRMessage&>(m);
    return otr.shouldEncrypt() && otr.protectionClass() == protectionClass;
  };
  const size_t before = outgoingMessageArray_.size();
  std::erase_if(outgoingMessageArray_, [&](const QueueEntry& entry) {
    if (auto* message = std::get_if<std::shared_ptr<HVXSocketPairMessage>>(&entry)) return matches(**message);
    return matches(*std::get<std::shared_ptr<FragmentRecord>>(entry)->originalMessage);
  });
  const size_t removed = before - outgoingMessageArray_.size();
  if (removed > 0) QLLog("Removed %lu pending OTR messages.", static_cast<uint64_t>(removed));
  lowWaterCheckLocked();
}

// Replaces the three callbacks as one unit. Work in progress holds its own pointer to the old set
// and finishes with it, so encryption from one set is never paired with the runner of another
// within a single lookup.
void HVXSocketPairConnection::setOTREncryptionBlockDecryptionBlock(EncryptionBlock encryption,
                                                                   DecryptionBlock decryption, HookRunner runner) {
  auto hooks = std::make_shared<const Hooks>(Hooks{std::move(encryption), std::move(decryption), std::move(runner)});
  std::lock_guard guard(lock_);
  hooks_ = std::move(hooks);
}

void HVXSocketPairConnection::setNotifyWhenConnectionReceivesBytes(bool notify) {
  std::lock_guard guard(lock_);
  notifyWhenConnectionReceivesBytes_ = notify;
}

// Becomes true on the first pass of the write path, not when the connection is created or started.
bool HVXSocketPairConnection::isConnected() const {
  std::lock_guard guard(lock_);
  return isConnected_;
}

// Checks each stage an outgoing message can be in: queued, being sealed, sealed, and partly
// written. Looking at the queue alone would miss a last message whose encryption is still running.
bool HVXSocketPairConnection::isEmpty() const {
  std::lock_guard guard(lock_);
  return outgoingData_.empty() && !sealedData_ && !sealing_ && outgoingMessageArray_.empty();
}

// A fragmented message counts as one until its last fragment is taken. Pieces being sealed or
// written are no longer counted.
uint64_t HVXSocketPairConnection::inFlightMessageCount() const {
  std::lock_guard guard(lock_);
  return outgoingMessageArray_.size();
}

// In queue order, which may differ from the order of sending: a message with fragments left moves
// behind later ones after each turn.
std::vector<std::shared_ptr<HVXSocketPairMessage>> HVXSocketPairConnection::inFlightMessages() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<HVXSocketPairMessage>> out;
  for (const auto& entry : outgoingMessageArray_) {
    if (auto* message = std::get_if<std::shared_ptr<HVXSocketPairMessage>>(&entry)) {
      out.push_back(*message);
    } else {
      out.push_back(std::get<std::shared_ptr<FragmentRecord>>(entry)->originalMessage);
    }
  }
  return out;
}

double HVXSocketPairConnection::lastSocketActivityTime() const {
  std::lock_guard guard(lock_);
  return lastSocketActivityTime_;
}

uint32_t HVXSocketPairConnection::fragmentationSize() const {
  std::lock_guard guard(lock_);
  return fragmentationSize_;
}

// Applies to later sends only; messages already queued stay as they were cut. Zero turns
// fragmenting off.
void HVXSocketPairConnection::setFragmentationSize(uint32_t size) {
  std::lock_guard guard(lock_);
  fragmentationSize_ = size;
}

uint64_t HVXSocketPairConnection::inFlightMessageCountLowWaterMark() const {
  std::lock_guard guard(lock_);
  return inFlightMessageCountLowWaterMark_;
}

// Doesn't check the queue itself: a new mark takes effect at the next removal from the queue.
void HVXSocketPairConnection::setInFlightMessageCountLowWaterMark(uint64_t mark) {
  std::lock_guard guard(lock_);
  inFlightMessageCountLowWaterMark_ = mark;
}
