/*
 * Carries control messages for one peer over a stream socket, each framed as a two-byte big-endian
 * length and a protected body. Incoming bytes gather in a buffer until a frame is complete, then
 * the body is unprotected and handed to the receive handler. Outgoing messages wait in a priority
 * queue and a normal queue, and one frame at a time is protected and written. Socket and queue
 * state belongs to the transport thread; cloud paired key work runs on the encryption queue and
 * comes back stamped with a generation number, so late answers can be dropped. Failures reach the
 * owner as handler calls with flags, and the owner then supplies the next socket.
 */
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/tunnel/control/UTunControlMessages.h"
#include "HVXAgent/tunnel/api/HVXUTunOTRNegotiation.h"
#include "platform/crypto/CRNError.h"
#include "platform/crypto/CryptoneSymbols.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLTiming.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"
#include "platform/weaklink/QLWeakLink.h"

namespace {

constexpr hvx::LogHandle kUTunControlChannelLog = OSLogHandleForTransportCategory("UTunControlChannel");
// Used twice for each piece of queued work: to place the block on the encryption queue, and as the
// priority argument of the encrypt or decrypt call itself.
constexpr int64_t kUTunControlChannelCryptoPriority = 300;
// Token type for a cloud peer with a unique ID; the other type goes with the modes that have no
// key protection.
constexpr int64_t kUTunControlChannelTypePublicPrivate = 1;
constexpr int64_t kUTunControlChannelTypeNone = 2;

// Looks the function up by name at run time, so the result can be null. Callers test it before the
// call and treat null as a failed operation.
template <typename Function>
Function utunControlChannelCryptone(const char* name) {
  return reinterpret_cast<Function>(QLWeakLinkSymbol(name, kCryptoneLibraryName));
}

// Clears received bytes where they lay (a store the compiler keeps).
void utunControlChannelWipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

// Errors after which the socket is still usable: the caller returns and waits for the next
// readiness event instead of reporting the channel closed.
bool utunControlChannelTransientErrno(int error) { return error == EINTR || error == EAGAIN || error == ENOBUFS; }

}  // namespace

// The channel must be owned by a shared_ptr from the start: its callbacks use weak_from_this, and
// shared_from_this throws on an object without such an owner.
std::shared_ptr<HVXUTunControlChannel> HVXUTunControlChannel::create(std::optional<std::string> deviceUniqueID,
                                                                     std::string cbuuid, ReceiveHandler receiveHandler,
                                                                     Dependencies dependencies) {
  return std::shared_ptr<HVXUTunControlChannel>(new HVXUTunControlChannel(
      std::move(deviceUniqueID), std::move(cbuuid), std::move(receiveHandler), std::move(dependencies)));
}

// The default-device flag reads the member and not the parameter, which has been moved from by
// then. This relies on deviceUniqueID_ being declared before isDefaultPairedDevice_, since members
// are initialised in declaration order.
HVXUTunControlChannel::HVXUTunControlChannel(std::optional<std::string> deviceUniqueID, std::string cbuuid,
                                             ReceiveHandler handler, Dependencies dependencies)
    : deviceUniqueID_(std::move(deviceUniqueID)),
      cbuuid_(std::move(cbuuid)),
      receiveHandler_(std::move(handler)),
      isDefaultPairedDevice_(deviceUniqueID_ && *deviceUniqueID_ == HVXDeviceDefaultPairedDeviceUniqueID),
      dependencies_(std::move(dependencies)) {}

// Blocks still queued elsewhere hold weak pointers, so they find no channel once destruction has
// begun.
HVXUTunControlChannel::~HVXUTunControlChannel() { closeSocket(); }

// ---- socket ----

void HVXUTunControlChannel::stopWatchingSocket() {
  if (watched_) HVXTransportThreadRemoveSocket(sd_);
  watched_ = false;
}

// Can be called repeatedly, as a negative descriptor means there is nothing to close. The socket
// leaves the transport thread's watch before it is closed; otherwise a reused descriptor number
// could be watched by mistake.
void HVXUTunControlChannel::closeSocket() {
  if (sd_ < 0) return;
  forgetWorkElsewhere();
  stopWatchingSocket();
  ::close(sd_);
  sd_ = -1;
}

// The flag is set even when the socket is not watched, and the transport call is made just on the
// change from running to suspended, so suspends and resumes stay paired.
void HVXUTunControlChannel::suspendWrites() {
  if (watched_ && !sendSuspended_) HVXTransportThreadSuspendSocket(sd_, kHVXTransportDirectionWrite);
  sendSuspended_ = true;
}

void HVXUTunControlChannel::resumeWrites() {
  if (!sendSuspended_) return;
  sendSuspended_ = false;
  if (watched_) HVXTransportThreadResumeSocket(sd_, kHVXTransportDirectionWrite);
}

// Takes ownership of the descriptor, which closeSocket later closes. A value of -1 is refused
// before anything changes, so the current socket stays in use. Messages still in the two queues
// survive the switch and go out on the new socket, after the first message if one is given.
void HVXUTunControlChannel::useSocketWithFirstMessage(int socket, const std::optional<Bytes>& firstMessage) {
  platform::transportQueue().assertCurrent();
  if (socket == -1) {
    QLLog(kUTunControlChannelLog, "control channel cannot use socket: -1");
    return;
  }
  closeSocket();
  // closeSocket returns early when there was no socket, so outstanding encryption work is disowned
  // here as well.
  forgetWorkElsewhere();
  // Half a frame from the old stream would shift every later length on the new one, so both
  // buffers start empty.
  pendingDataReceive_.clear();
  pendingDataSend_.clear();
  sendingPriorityMessage_ = false;
  // Makes the first readable or writable event check whether the connect succeeded.
  newSocket_ = true;
  // When both identities are already set, this socket is the one on which encryption starts. The
  // flag must change before anything is protected or read, because mode() depends on it.
  if (isDefaultPairedDeviceStartingToEncrypt()) isDefaultPairedDeviceEncrypting = true;
  sd_ = socket;
  // The flag described the old socket's write watch; the new watch starts unsuspended, and
  // handleWritable suspends it if there is nothing to send.
  sendSuspended_ = false;
  std::weak_ptr<HVXUTunControlChannel> weak = weak_from_this();
  watched_ = HVXTransportThreadAddSocket(
      sd_,
      [weak] {
        if (auto self = weak.lock()) self->handleReadable();
      },
      [weak] {
        if (auto self = weak.lock()) self->handleWritable();
      });
  // A first message of an earlier socket still waiting at the head (its protection failed) is
  // out of date: the new one takes its place instead of piling up one per restart.
  if (firstMessageAtHead_ && !outgoingPriorityMessages_.empty()) outgoingPriorityMessages_.pop_front();
  // Cleared even without a replacement, so that a later restart does not pop an ordinary priority
  // message from the head.
  firstMessageAtHead_ = false;
  if (firstMessage) {
    outgoingPriorityMessages_.push_front(*firstMessage);
    firstMessageAtHead_ = true;
  }
  checkSendNewMessage();
}

// A non-blocking connect gives its result through SO_ERROR once the socket becomes ready. On
// failure the socket is already closed and reported, so the caller must return without touching
// it.
bool HVXUTunControlChannel::checkConnectResult() {
  if (!newSocket_) return true;
  newSocket_ = false;
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(sd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
    QLLog(kUTunControlChannelLog, "UTunController control channel for [%@] failed to connect: errno=%d: %s", cbuuid_,
          error, std::string(std::strerror(error)));
    closeSocket();
    report(std::nullopt, false, false, false);
    return false;
  }
  return true;
}

// Asks for a full reset except while the default paired device has its keys but is not encrypting
// yet; then the handler hears of a plain close and the next socket starts encrypted.
void HVXUTunControlChannel::reportClosed() {
  closeSocket();
  report(std::nullopt, !isDefaultPairedDeviceStartingToEncrypt(), false, false);
}

void HVXUTunControlChannel::report(const std::optional<Bytes>& message, bool resetAll, bool decryptionFailed,
                                   bool corruption) {
  ReceiveHandler handler = receiveHandler_;  // the handler may invalidate the channel
  if (handler) handler(message, resetAll, decryptionFailed, corruption);
}

void HVXUTunControlChannel::handleReadable() {
  platform::transportQueue().assertCurrent();
  if (sd_ < 0) return;
  // The handler may drop the owner's last reference, so the channel holds itself until this method
  // ends.
  auto keepAlive = shared_from_this();
  if (!checkConnectResult()) return;
  uint8_t chunk[kReadChunkBytes];
  const ssize_t got = ::recv(sd_, chunk, sizeof(chunk), 0);
  if (got < 0) {
    const int error = errno;
    if (utunControlChannelTransientErrno(error)) return;
    QLLog(kUTunControlChannelLog, "UTunController control channel for [%@] disconnected on recv: errno=%d: %s",
          cbuuid_, error, std::string(std::strerror(error)));
    reportClosed();
    return;
  }
  // Zero bytes from recv means the peer closed its side in an orderly way.
  if (got == 0) {
    QLLog(kUTunControlChannelLog, "UTunController control channel for [%@] disconnected on recv: connection closed",
          cbuuid_);
    reportClosed();
    return;
  }
  pendingDataReceive_.insert(pendingDataReceive_.end(), chunk, chunk + got);
  ::explicit_bzero(chunk, static_cast<size_t>(got));
  // Counts reads since the last complete frame; each frame taken below sets it back to zero.
  ++dataReceivedWithoutMessageCount_;
  // One read can bring several frames or part of one. The buffer is examined afresh on each pass,
  // so if the handler adopts a new socket and thereby empties it, the loop ends.
  while (pendingDataReceive_.size() >= 2) {
    // High byte first: 0x01 0x2C gives 256 + 44 = 300, so the frame is complete once 302 bytes are
    // buffered. A length of zero is a valid frame with an empty body.
    const size_t length = (size_t{pendingDataReceive_[0]} << 8) | pendingDataReceive_[1];
    if (pendingDataReceive_.size() - 2 < length) break;
    Bytes body(pendingDataReceive_.begin() + 2, pendingDataReceive_.begin() + 2 + static_cast<ptrdiff_t>(length));
    // The remainder is copied to a new buffer and the old one wiped whole. Erasing from the front
    // would shift the bytes and leave stale copies in the spare capacity.
    Bytes rest(pendingDataReceive_.begin() + 2 + static_cast<ptrdiff_t>(length), pendingDataReceive_.end());
    utunControlChannelWipe(pendingDataReceive_);
    pendingDataReceive_.swap(rest);
    dataReceivedWithoutMessageCount_ = 0;
    // The mode is read per frame, since the handler called for the previous frame may have changed
    // it.
    if (mode() == Mode::cloudPairedPK) {
      unprotectOnEncryptionQueue(std::move(body));
      continue;
    }
    int64_t error = 0;
    std::optional<Bytes> message = unprotect(body, &error);
    utunControlChannelWipe(body);
    takeUnprotected(std::move(message), error);
  }
  // A damaged length can make the channel wait for a body that does not come. Without checksums,
  // two reads in a row that complete no frame are taken as that case: a frame sets the count to 0,
  // the next partial read makes it 1, another makes it 2 and triggers the report.
  if (!checksumEnabled && dataReceivedWithoutMessageCount_ >= 2) {
    QLLog(kUTunControlChannelLog, "control channel corruption detection heuristic hit - resetting");
    report(std::nullopt, false, false, true);
  }
}

// Common end of the direct and the queued path. An empty message still counts as success and is
// reported; a missing one leads to the delayed failure report.
void HVXUTunControlChannel::takeUnprotected(std::optional<Bytes> message, int64_t error) {
  if (message) {
    report(message, false, false, false);
    // A set-up's key half is in the message: no copy of it stays behind once it is handled.
    utunControlChannelWipe(*message);
    return;
  }
  QLLog(kUTunControlChannelLog, "control channel (%s) failed to unprotect a message: error %lld %@",
        modeText(mode()), static_cast<long long>(error), flagsText());
  scheduleDecryptionFailureReport();
}

// Disowns work in progress on the encryption queue. A block started at generation 4 finds 5 on its
// return and its result is dropped. The protecting flag has to be cleared here, because the
// dropped answer will not clear it and sending would otherwise stay blocked.
void HVXUTunControlChannel::forgetWorkElsewhere() {
  ++generation_;
  protecting_ = false;
}

void HVXUTunControlChannel::unprotectOnEncryptionQueue(Bytes body) {
  std::shared_ptr<HVXEncryptionController> controller = encryptionController();
  if (!controller) {
    utunControlChannelWipe(body);
    // No controller is handled like a failed decryption, so the peer's message does not vanish
    // silently.
    takeUnprotected(std::nullopt, kUnprotectFailed);
    return;
  }
  // The encryption queue is serial and the transport thread takes its answers in turn: the
  // messages are reported in the order they came.
  std::weak_ptr<HVXUTunControlChannel> weak = weak_from_this();
  // The block keeps the controller alive but holds the channel weakly, so waiting work does not
  // prolong the channel's life.
  controller->performBlockPriority(
      [weak, controller, body = std::move(body), deviceUniqueID = deviceUniqueID_, generation = generation_]() mutable {
        int64_t error = 0;
        std::optional<Bytes> message = controller->decryptMessageDataFromTokenTypeDeviceIDPriorityError(
            body, std::nullopt, kUTunControlChannelTypePublicPrivate, deviceUniqueID, kUTunControlChannelCryptoPriority,
            &error);
        utunControlChannelWipe(body);
        // Output that comes with an error is not to be used, even if the controller returned some.
        if (error != 0) message.reset();
        // Channel state may be touched on the transport thread only, so the block carries just the
        // values and returns there to compare generations.
        HVXTransportThreadAddBlock([weak, message = std::move(message), error, generation](bool cancelled) mutable {
          std::shared_ptr<HVXUTunControlChannel> self = cancelled ? nullptr : weak.lock();
          if (self && self->generation_ == generation) {
            self->takeUnprotected(std::move(message), error != 0 ? error : kUnprotectFailed);
          } else if (message) {
            // The channel is gone, cancelled or on a later generation, so the decrypted text is
            // wiped here instead of by takeUnprotected.
            utunControlChannelWipe(*message);
          }
        });
      },
      kUTunControlChannelCryptoPriority);
}

// Several bad messages can arrive before the owner reacts; the flag folds them into one report.
// The trip through the main queue and back means the handler runs later on the transport thread,
// not inside the read loop that found the failure.
void HVXUTunControlChannel::scheduleDecryptionFailureReport() {
  if (receiveHandlerBeingCalled_) {
    QLLog(kUTunControlChannelLog, "receiveHandler is being called, so ignore this one");
    return;
  }
  receiveHandlerBeingCalled_ = true;
  QLLog(kUTunControlChannelLog, "Dispatch receiveHandler");
  std::weak_ptr<HVXUTunControlChannel> weak = weak_from_this();
  platform::Queue::main().async([weak] {
    HVXTransportThreadAddBlock([weak](bool cancelled) {
      auto self = weak.lock();
      if (!self) return;
      // Cleared before the cancel check, so a cancelled block does not suppress later failure
      // reports.
      self->receiveHandlerBeingCalled_ = false;
      if (cancelled) return;
      // Further input would fail the same way, so events stop before the handler is told. The
      // descriptor itself is closed later by closeSocket.
      self->stopWatchingSocket();
      self->report(std::nullopt, true, true, false);
    });
  });
}

// Protection may have failed over outdated keys, so the dependents are requested anew and then a
// reset is reported. The request is queued on the main queue first and is therefore issued before
// the report sets out for the transport thread.
void HVXUTunControlChannel::scheduleProtectionFailureReset() {
  std::weak_ptr<HVXUTunControlChannel> weak = weak_from_this();
  auto refresh = dependencies_.refreshDependents;
  platform::Queue::main().async([refresh] {
    if (refresh) {
      refresh();
    } else if (auto accounts = HVXDAccountController::sharedInstance()) {
      accounts->issueGetDependentRequest();
    }
  });
  platform::Queue::main().async([weak] {
    HVXTransportThreadAddBlock([weak](bool cancelled) {
      auto self = weak.lock();
      if (!self || cancelled) return;
      self->stopWatchingSocket();
      self->report(std::nullopt, true, false, false);
    });
  });
}

// ---- sending ----

void HVXUTunControlChannel::sendMessage(const std::optional<Bytes>& message) {
  platform::transportQueue().assertCurrent();
  if (!message) return;
  outgoingMessages_.push_back(*message);
  checkSendNewMessage();
}

// Goes ahead of all normal messages not yet being protected or sent, but keeps its order among
// priority messages; a frame already under way is finished first.
void HVXUTunControlChannel::sendPriorityMessage(const std::optional<Bytes>& message) {
  platform::transportQueue().assertCurrent();
  if (!message) return;
  outgoingPriorityMessages_.push_back(*message);
  checkSendNewMessage();
}

// Starts the next message if the channel is idle. It is called after every change that could allow
// sending: a queued message, a new socket, a finished frame. The first test keeps a single frame
// in progress, whether in the buffer or on the encryption queue.
void HVXUTunControlChannel::checkSendNewMessage() {
  if (sd_ < 0 || !pendingDataSend_.empty() || protecting_) return;
  if (outgoingPriorityMessages_.empty() && outgoingMessages_.empty()) return;
  const bool priority = !outgoingPriorityMessages_.empty();
  // Once the default device is paired on either side, normal messages wait until encryption is on.
  // Priority messages still pass, and they go through in the current mode.
  if (!priority && isDefaultPairedDevice_ && !isDefaultPairedDeviceEncrypting &&
      (isDefaultPairedDevicePairedLocally || isDefaultPairedDevicePairedRemotely)) {
    // The suspended flag is set just below, so repeated attempts log this once.
    if (!sendSuspended_) {
      QLLog(kUTunControlChannelLog, "control channel suspending (%d) awaiting default paired encryption negotiation",
            sd_);
    }
    suspendWrites();
    return;
  }
  const Bytes& message = priority ? outgoingPriorityMessages_.front() : outgoingMessages_.front();
  if (mode() == Mode::cloudPairedPK) {
    protectOnEncryptionQueue(priority, message);
    return;
  }
  int64_t error = 0;
  // The message is a reference into the queue, and takeProtected may pop it; the size is passed as
  // a value for that reason.
  std::optional<Bytes> body = protect(message, &error);
  takeProtected(priority, body, error, message.size());
}

// The message is copied into the block and stays at the head of its queue until the answer comes,
// so a failure or a change of socket does not lose it.
void HVXUTunControlChannel::protectOnEncryptionQueue(bool priority, const Bytes& message) {
  std::shared_ptr<HVXEncryptionController> controller = encryptionController();
  if (!controller) {
    takeProtected(priority, std::nullopt, kProtectFailed, message.size());
    return;
  }
  // Keeps checkSendNewMessage from taking the same head again while the encryption runs.
  protecting_ = true;
  std::weak_ptr<HVXUTunControlChannel> weak = weak_from_this();
  controller->performBlockPriority(
      [weak, controller, message, priority, deviceUniqueID = deviceUniqueID_, generation = generation_] {
        int64_t type = kUTunControlChannelTypePublicPrivate;
        int64_t error = 0;
        // The type is passed by pointer, hence the local variable instead of the constant.
        std::optional<Bytes> body = controller->encryptMessageDataToTokenTypeDeviceIDPriorityError(
            message, std::nullopt, &type, deviceUniqueID, kUTunControlChannelCryptoPriority, &error);
        if (error != 0) body.reset();
        HVXTransportThreadAddBlock([weak, body = std::move(body), error, priority, generation,
                                    size = message.size()](bool cancelled) {
          std::shared_ptr<HVXUTunControlChannel> self = cancelled ? nullptr : weak.lock();
          if (!self || self->generation_ != generation) return;  // a later socket or a cleared queue
          self->protecting_ = false;
          self->takeProtected(priority, body, error != 0 ? error : kProtectFailed, size);
        });
      },
      kUTunControlChannelCryptoPriority);
}

void HVXUTunControlChannel::takeProtected(bool priority, const std::optional<Bytes>& body, int64_t error,
                                          size_t messageSize) {
  if (sd_ < 0) return;
  // The length prefix has two bytes, so a body above 65535 bytes could not be framed at all; one
  // over the limit is handled like a failed protection.
  if (!body || body->size() > kMaximumBodyBytes) {
    QLLog(kUTunControlChannelLog, "control channel (%s) failed to protect a message of %lu bytes: error %lld %@",
          modeText(mode()), static_cast<unsigned long>(messageSize), static_cast<long long>(error), flagsText());
    // A taken priority message stays at the head of its queue, as a normal one does: the reset
    // that follows sends it again instead of losing it.
    sendingPriorityMessage_ = false;
    scheduleProtectionFailureReset();
    return;
  }
  // A priority message leaves its queue as soon as it is framed, while a normal one stays until
  // its last byte is sent. The flag tells handleWritable which of the two it has finished.
  if (priority) {
    outgoingPriorityMessages_.pop_front();
    sendingPriorityMessage_ = true;
    firstMessageAtHead_ = false;
  }
  // A body of 300 bytes gets the prefix 0x01 0x2C, the same order the reading side expects.
  pendingDataSend_.push_back(static_cast<uint8_t>(body->size() >> 8));
  pendingDataSend_.push_back(static_cast<uint8_t>(body->size()));
  pendingDataSend_.insert(pendingDataSend_.end(), body->begin(), body->end());
  resumeWrites();
}

void HVXUTunControlChannel::handleWritable() {
  platform::transportQueue().assertCurrent();
  if (sd_ < 0) return;
  auto keepAlive = shared_from_this();
  if (!checkConnectResult()) return;
  // This also happens while the encryption queue is still working on a message. Suspending stops a
  // stream of writable events with nothing to write, and takeProtected resumes them when the frame
  // is ready.
  if (pendingDataSend_.empty()) {
    suspendWrites();
    return;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, handled below, where a
  // SIGPIPE could end the process.
  const ssize_t sent = ::send(sd_, pendingDataSend_.data(), pendingDataSend_.size(), MSG_NOSIGNAL);
  if (sent < 0) {
    const int error = errno;
    if (utunControlChannelTransientErrno(error)) return;
    QLLog(kUTunControlChannelLog, "UTunController control channel for [%@] disconnected on send: errno=%d: %s",
          cbuuid_, error, std::string(std::strerror(error)));
    reportClosed();
    return;
  }
  if (sent == 0) {
    QLLog(kUTunControlChannelLog, "control channel sent 0 bytes - try again later (%d)", sd_);
    return;
  }
  // The kernel may take part of the frame: of 302 bytes with 200 sent, 102 remain for the next
  // writable event, and the message counts as sent when none are left.
  pendingDataSend_.erase(pendingDataSend_.begin(), pendingDataSend_.begin() + sent);
  if (!pendingDataSend_.empty()) return;
  if (sendingPriorityMessage_) {
    sendingPriorityMessage_ = false;
  } else if (outgoingMessages_.empty()) {
    QLLog(kUTunControlChannelLog, "control channel finished sending bytes but no message to remove");
  } else {
    outgoingMessages_.pop_front();
  }
  if (!outgoingPriorityMessages_.empty() || !outgoingMessages_.empty()) {
    checkSendNewMessage();
  } else {
    suspendWrites();
    QLLog(kUTunControlChannelLog, "control channel finished sending bytes no more message send pending");
  }
}

// Drops buffered bytes, normal messages and pending encryption answers, but keeps the socket and
// the queued priority messages.
void HVXUTunControlChannel::clearChannel() {
  platform::transportQueue().assertCurrent();
  QLLog(kUTunControlChannelLog, "Clearing %@", description());
  forgetWorkElsewhere();
  pendingDataReceive_.clear();
  pendingDataSend_.clear();
  sendingPriorityMessage_ = false;
  outgoingMessages_.clear();
}

// After this the handler is not called again: delayed blocks that still find the channel reach
// report() with an empty handler.
void HVXUTunControlChannel::invalidate() {
  platform::transportQueue().assertCurrent();
  closeSocket();
  receiveHandler_ = nullptr;
}

// ---- protection ----

HVXUTunControlChannel::Mode HVXUTunControlChannel::mode() const {
  if (disableEncryption) return Mode::disabled;
  if (isDefaultPairedDevice_) return isDefaultPairedDeviceEncrypting ? Mode::defaultPairedPK : Mode::defaultPairedNone;
  return deviceUniqueID_ ? Mode::cloudPairedPK : Mode::cloudPairedNone;
}

const char* HVXUTunControlChannel::modeText(Mode mode) {
  switch (mode) {
    case Mode::disabled:
      return "disabled";
    case Mode::defaultPairedPK:
      return "default paired PK";
    case Mode::defaultPairedNone:
      return "default paired none";
    case Mode::cloudPairedPK:
      return "cloud paired PK";
    case Mode::cloudPairedNone:
      return "cloud paired none";
  }
  return "?";
}

// Checks the hash store before the costlier verification. Failure gives nullopt and sets the
// error; an empty result means there was nothing new to process and is not a failure.
std::optional<HVXUTunControlChannel::Bytes> HVXUTunControlChannel::verifyDefaultPairedBody(const Bytes& body,
                                                                                           int64_t* error) {
  if (body.empty()) return Bytes{};
  // Each symbol is resolved once, on the first non-empty body, and kept for the life of the
  // process.
  static const auto copyHash = utunControlChannelCryptone<CRNCopyProtectedMsgHashFunction>("CRNCopyProtectedMsgHash");
  static const auto verify = utunControlChannelCryptone<CRNVerifyAndExposeMessageFunction>("CRNVerifyAndExposeMessage");
  std::shared_ptr<CRNFullIdentity> hashIdentity;
  if (dependencies_.hashIdentity) {
    hashIdentity = dependencies_.hashIdentity();
  } else if (auto keys = HVXVexloRegistrationKeyManager::sharedInstance()) {
    hashIdentity = keys->latestCopyCryptoneIdentityForDataProtectionClass(2);
  }
  CRNError cryptoError;
  std::optional<std::vector<uint8_t>> hash =
      copyHash && hashIdentity ? copyHash(body, hashIdentity, &cryptoError) : std::nullopt;
  if (!hash || hash->empty()) {
    // Without a hash a replay cannot be told apart: the body is refused, not taken as empty.
    QLLog(kUTunControlChannelLog, "   Public/Private decryption failed: no message hash (%@)",
          cryptoError.description());
    *error = kUnprotectFailed;
    return std::nullopt;
  }
  auto store = dependencies_.hashStore ? dependencies_.hashStore : HVXMessageHashStore::sharedInstance();
  // A repeated body yields an empty message: nullopt would be taken for a decryption failure and
  // cause a reset. Its entry is refreshed so that it counts as recently seen.
  if (store && store->containsMessageHash(*hash)) {
    QLLog(kUTunControlChannelLog, "control channel message hash already seen, ignoring the message");
    store->updateCreationDateForHash(*hash);
    return Bytes{};
  }
  QLTimingStartTimingForKey("control-channel-verify", "UTunControlChannel", "verify %lu",
                            static_cast<unsigned long>(body.size()));
  Bytes message;
  const bool verified = verify && verify(body, remoteIdentity_, localIdentity_, message, &cryptoError);
  QLTimingStopTimingForKey("control-channel-verify", "UTunControlChannel", "verified %d", verified ? 1 : 0);
  if (!verified) {
    QLLog(kUTunControlChannelLog, "   Public/Private decryption failed with error: %@", cryptoError.description());
    *error = kUnprotectFailed;
    return std::nullopt;
  }
  // Stored only once verified: a body refused for a passing reason is verified again when resent.
  if (store) store->addMessageHash(*hash);
  return message;
}

std::shared_ptr<HVXEncryptionController> HVXUTunControlChannel::encryptionController() const {
  return dependencies_.encryptionController ? dependencies_.encryptionController
                                            : HVXEncryptionController::sharedInstance();
}

// The error is written when nullopt is returned and left alone otherwise, so callers start it at
// zero.
std::optional<HVXUTunControlChannel::Bytes> HVXUTunControlChannel::unprotect(const Bytes& body, int64_t* error) {
  const Mode current = mode();
  if (current == Mode::disabled) return body;
  if (current == Mode::defaultPairedPK) return verifyDefaultPairedBody(body, error);
  auto controller = encryptionController();
  if (!controller) {
    *error = kUnprotectFailed;
    return std::nullopt;
  }
  const int64_t type = current == Mode::cloudPairedPK ? kUTunControlChannelTypePublicPrivate : kUTunControlChannelTypeNone;
  int64_t controllerError = 0;
  auto message = controller->decryptMessageDataFromTokenTypeDeviceIDPriorityError(
      body, std::nullopt, type, deviceUniqueID_, kUTunControlChannelCryptoPriority, &controllerError);
  // The controller may return no message yet give no error code; the general failure code then
  // stands in, so the log does not show success.
  if (controllerError != 0 || !message) {
    *error = controllerError != 0 ? controllerError : kUnprotectFailed;
    return std::nullopt;
  }
  return message;
}

// Counterpart of unprotect with the same error rule: in disabled mode the message passes
// unchanged, and the default device signs with its own identities instead of going through the
// controller.
std::optional<HVXUTunControlChannel::Bytes> HVXUTunControlChannel::protect(const Bytes& message, int64_t* error) {
  const Mode current = mode();
  if (current == Mode::disabled) return message;
  if (current == Mode::defaultPairedPK) {
    static const auto sign = utunControlChannelCryptone<CRNSignAndProtectMessageFunction>("CRNSignAndProtectMessage");
    Bytes body;
    CRNError cryptoError;
    QLTimingStartTimingForKey("control-channel-sign", "UTunControlChannel", "sign %lu",
                              static_cast<unsigned long>(message.size()));
    const bool signedOK =
        !message.empty() && sign && sign(message, localIdentity_, remoteIdentity_, body, &cryptoError);
    QLTimingStopTimingForKey("control-channel-sign", "UTunControlChannel", "signed %d", signedOK ? 1 : 0);
    if (!signedOK) {
      QLLog(kUTunControlChannelLog, "   Public/Private encryption failed with error: %@", cryptoError.description());
      // An identity that can no longer be found gets its own code. takeProtected logs it but
      // handles both failures alike.
      if (cryptoError.code == kCRNErrorInvalidItemRef) {
        QLWarn(kUTunControlChannelLog, "control channel identity is no longer valid");
        *error = kProtectIdentityGone;
      } else {
        *error = kProtectFailed;
      }
      return std::nullopt;
    }
    return body;
  }
  auto controller = encryptionController();
  if (!controller) {
    *error = kProtectFailed;
    return std::nullopt;
  }
  int64_t type = current == Mode::cloudPairedPK ? kUTunControlChannelTypePublicPrivate : kUTunControlChannelTypeNone;
  int64_t controllerError = 0;
  auto body = controller->encryptMessageDataToTokenTypeDeviceIDPriorityError(
      message, std::nullopt, &type, deviceUniqueID_, kUTunControlChannelCryptoPriority, &controllerError);
  if (controllerError != 0 || !body) {
    *error = controllerError != 0 ? controllerError : kProtectFailed;
    return std::nullopt;
  }
  return body;
}

// True between the arrival of both identities and the start of encryption. It turns false as soon
// as the encrypting flag is set, so callers must read it before changing that flag.
bool HVXUTunControlChannel::isDefaultPairedDeviceStartingToEncrypt() const {
  return isDefaultPairedDevice_ && !isDefaultPairedDeviceEncrypting && localIdentity_ && remoteIdentity_;
}

// Stores the keys without switching the mode. Encryption starts with the next adopted socket or
// with encryptControlChannelForDefaultPairedDevice; passing null for either key prevents both.
void HVXUTunControlChannel::setDefaultPairedDeviceIdentities(std::shared_ptr<CRNFullIdentity> localIdentity,
                                                             std::shared_ptr<CRNPublicIdentity> remoteIdentity) {
  platform::transportQueue().assertCurrent();
  localIdentity_.reset();
  remoteIdentity_.reset();
  localIdentity_ = std::move(localIdentity);
  remoteIdentity_ = std::move(remoteIdentity);
}

void HVXUTunControlChannel::encryptControlChannelForDefaultPairedDevice() {
  platform::transportQueue().assertCurrent();
  if (!localIdentity_ || !remoteIdentity_) {
    QLLog(kUTunControlChannelLog, "UTunController control channel asked to encrypt without keys (local %p remote %p)",
          static_cast<const void*>(localIdentity_.get()), static_cast<const void*>(remoteIdentity_.get()));
    return;
  }
  QLLog(kUTunControlChannelLog, "UTunController control channel asked to encrypt");
  // Set before the report, so that a socket the handler supplies in response is used encrypted
  // from its first byte. With no socket open, setting the flag is all that happens.
  isDefaultPairedDeviceEncrypting = true;
  if (sd_ >= 0) {
    auto keepAlive = shared_from_this();
    stopWatchingSocket();  // closed when the next socket is adopted
    report(std::nullopt, false, false, false);
  }
}

// Gives the handler the same flags as a real decryption failure, but at once and with the socket
// already closed, without the trip through the main queue.
void HVXUTunControlChannel::simulateDecryptionFailure() {
  platform::transportQueue().assertCurrent();
  QLLog(kUTunControlChannelLog,
        "control channel simulating decryption failure ############### - close socket / call receive handler");
  auto keepAlive = shared_from_this();
  closeSocket();
  report(std::nullopt, true, true, false);
}

// ---- OTR ----

void HVXUTunControlChannel::sendOTRNegotiationMessageNegotiationCountNegotiationData(const std::string& token,
                                                                                     uint32_t count, const Bytes& data) {
  platform::transportQueue().assertCurrent();
  auto message = UTunBuildOTRNegotiation(token, count, data);
  if (!message) return;
  QLLog(kUTunControlChannelLog, "send control message: OTRNegotiationData (%luB) for %@, count:%08x",
        static_cast<unsigned long>(data.size()), token, count);
  sendMessage(message);
}

void HVXUTunControlChannel::sendSuspendOTRNegotiationMessage(const std::string& token) {
  platform::transportQueue().assertCurrent();
  auto message = UTunBuildSuspendOTRNegotiation(token);
  if (!message) return;
  QLLog(kUTunControlChannelLog, "send control message: SuspendOTRNegotiationData (%luB) for %@",
        static_cast<unsigned long>(message->size()), token);
  sendMessage(message);
}

void HVXUTunControlChannel::suspendOTRNegotiation(const std::string& token) {
  platform::transportQueue().assertCurrent();
  if (auto otr = HVXUTunOTRNegotiation::sharedInstance()) otr->suspendSessionNegotiationAskedByPairedDevice(token);
}

void HVXUTunControlChannel::resumeOTRNegotiation() {
  platform::transportQueue().assertCurrent();
  if (auto otr = HVXUTunOTRNegotiation::sharedInstance()) otr->resumeSessionNegotiation();
}

// True means the bytes were an OTR negotiation message, even when no sink is installed to receive
// it; false means absent or of another kind.
bool HVXUTunControlChannel::processOTRNegotiationMessage(const std::optional<Bytes>& message) {
  platform::transportQueue().assertCurrent();
  if (!message) return false;
  auto parsed = UTunReadOTRNegotiation(*message);
  if (!parsed) return false;
  QLLog(kUTunControlChannelLog, "got control message: OTRNegotiationData (%uB) for %@, count:%08x",
        static_cast<unsigned>(parsed->negotiationData.size()), parsed->token.value_or(""), parsed->negotiationCount);
  if (auto otr = HVXUTunOTRNegotiation::sharedInstance()) {
    // The sender is given as the default paired device, whatever unique ID this channel was
    // created with.
    otr->processNegotiationData(parsed->negotiationData, std::string(HVXDeviceDefaultPairedDeviceUniqueID),
                                parsed->token, parsed->negotiationCount);
  }
  return true;
}

bool HVXUTunControlChannel::processSuspendOTRNegotiationMessage(const std::optional<Bytes>& message) {
  platform::transportQueue().assertCurrent();
  if (!message) return false;
  auto parsed = UTunReadSuspendOTRNegotiation(*message);
  if (!parsed) return false;
  QLLog(kUTunControlChannelLog, "got control message: SuspendOTRNegotiationData (%uB) for %@",
        static_cast<unsigned>(message->size()), parsed->token.value_or(""));
  if (auto otr = HVXUTunOTRNegotiation::sharedInstance()) {
    // A message without a token is still passed on, with an empty string in its place.
    otr->suspendSessionNegotiationAskedByPairedDevice(parsed->token.value_or(""));
  }
  return true;
}

// ---- description ----

std::string HVXUTunControlChannel::flagsText() const {
  char text[96];
  std::snprintf(text, sizeof(text), "(starting %d encrypting %d pl %d pr %d)", isDefaultPairedDeviceStartingToEncrypt(),
                isDefaultPairedDeviceEncrypting, isDefaultPairedDevicePairedLocally,
                isDefaultPairedDevicePairedRemotely);
  return text;
}

// Reports the two pending buffers in bytes and the two queues in messages. snprintf cuts the text
// to 255 characters, so a long unique ID shortens the end and does not overrun the buffer.
std::string HVXUTunControlChannel::description() const {
  char text[256];
  std::snprintf(text, sizeof(text),
                "%p <Control channel: uniqueID[%s] pendingReceive[%d] pendingSend[%d] outgoingMessages[%d] "
                "outgoingPriorityMessages[%d] encrypting[%u (pl:%u pr:%u)>",
                static_cast<const void*>(this), deviceUniqueID_.value_or("(null)").c_str(),
                static_cast<int>(pendingDataReceive_.size()), static_cast<int>(pendingDataSend_.size()),
                static_cast<int>(outgoingMessages_.size()), static_cast<int>(outgoingPriorityMessages_.size()),
                unsigned{isDefaultPairedDeviceEncrypting}, unsigned{isDefaultPairedDevicePairedLocally},
                unsigned{isDefaultPairedDevicePairedRemotely});
  return text;
}
