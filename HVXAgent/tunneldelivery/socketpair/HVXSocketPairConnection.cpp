#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "HVXAgent/tunneldelivery/api/HVXOTRSessionToken.h"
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

constexpr size_t kHVXSocketPairConnectionReadSize = 8192;

// Errors after which the descriptor is waited on again instead of the session ending.
bool socketPairConnectionRetryable(int error, bool sending) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || (sending && error == ENOBUFS);
}

}  // namespace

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

HVXSocketPairConnection::~HVXSocketPairConnection() {
  if (connectedSocket_ < 0) return;
  const int fd = connectedSocket_;
  const int64_t priority = priority_;
  HVXTransportThreadAddBlockWithPriority(
      [fd, priority](bool cancelled) {
        if (cancelled) {
          ::close(fd);
          return;
        }
        HVXTransportThreadRemoveSocketWithPriority(fd, priority);
        ::close(fd);
      },
      priority);
}

void HVXSocketPairConnection::post(
    std::function<void(HVXSocketPairConnectionDelegate&, const std::shared_ptr<HVXSocketPairConnection>&)> call) {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  auto self = shared_from_this();
  delegateQueue_.async([delegate, self, call = std::move(call)] { call(*delegate, self); });
}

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
                std::lock_guard guard(s->lock_);
                s->readPathLocked();
              }
            },
            [weak] {
              if (auto s = weak.lock()) {
                std::lock_guard guard(s->lock_);
                s->writePathLocked();
              }
            },
            priority);
      },
      priority);
}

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

void HVXSocketPairConnection::endSessionLocked() {
  if (connectedSocket_ < 0) return;
  QLLog("%@ removing socket %d from transport thread!", "HVXSocketPairConnection", connectedSocket_);
  HVXTransportThreadRemoveSocketWithPriority(connectedSocket_, priority_);
  writeSocketIsResumed_ = false;
  ::close(connectedSocket_);
  connectedSocket_ = -1;
  post([](HVXSocketPairConnectionDelegate& d, const auto& c) { d.connectionDidClose(c); });
}

void HVXSocketPairConnection::readPathLocked() {
  if (connectedSocket_ < 0) return;
  uint8_t buffer[kHVXSocketPairConnectionReadSize];
  const ssize_t count = ::recv(connectedSocket_, buffer, sizeof buffer, 0);
  if (count < 0) {
    // A spurious wake-up or an interrupted call keeps the session.
    if (socketPairConnectionRetryable(errno, false)) return;
    QLLog("Error %d received on socket", errno);
    QLLog("Error when receiving bytes, closing connection");
    endSessionLocked();
    return;
  }
  if (count == 0) {
    QLLog("Remote side closed the connection, cleaning up");
    endSessionLocked();
    return;
  }
  lastSocketActivityTime_ = HVXMonotonicTimeGetSeconds();
  if (notifyWhenConnectionReceivesBytes_) {
    notifyWhenConnectionReceivesBytes_ = false;
    post([](HVXSocketPairConnectionDelegate& d, const auto& c) { d.connectionDidReceiveBytes(c); });
  }
  bytesReceived_ += count;

  const size_t header = HVXSocketPairMessage::headerDataSize();
  size_t consumed = 0;
  const size_t total = static_cast<size_t>(count);
  while (consumed < total && connectedSocket_ >= 0) {
    // Buffers grow as bytes arrive; nothing is sized from what a header announces.
    if (headerData_.size() < header) {
      const size_t take = std::min(header - headerData_.size(), total - consumed);
      headerData_.insert(headerData_.end(), buffer + consumed, buffer + consumed + take);
      consumed += take;
      if (headerData_.size() < header) break;
      currentDataLength_ = HVXSocketPairMessage::dataLengthFromHeaderData(headerData_);
      const uint32_t limit = std::min(maxAllowedMessageSize_, kAnnouncedLengthBound);
      if (currentDataLength_ > limit) {
        QLWarn("Received message size: %u, maximum allowed size: %u", currentDataLength_, limit);
        endSessionLocked();
        return;
      }
    }
    const size_t take = std::min<size_t>(currentDataLength_ - currentMessageData_.size(), total - consumed);
    currentMessageData_.insert(currentMessageData_.end(), buffer + consumed, buffer + consumed + take);
    consumed += take;
    if (currentMessageData_.size() < currentDataLength_) break;

    const uint8_t command = headerData_[0];
    auto message = HVXSocketPairMessage::messageWithHeaderDataData(headerData_, currentMessageData_);
    hvx::Data body = std::move(currentMessageData_);
    currentMessageData_.clear();
    headerData_.clear();
    currentDataLength_ = 0;
    if (!message) {
      // A fragment that breaks a rule ends the session like a failed reassembly; any other frame
      // nobody can read is passed over (the framing is intact).
      if (command == HVXSocketPairFragmentedMessage::kCommand) {
        QLLog("FragmentedMessage: malformed fragment, closing connection");
        endSessionLocked();
        return;
      }
      QLLog("Dropped a socket-pair message that does not decode (command %u)", static_cast<uint32_t>(command));
      continue;
    }
    if (!processIncomingMessageLocked(std::move(message), &body)) {
      QLLog("_processIncomingMessage failed.");
      return;
    }
  }

  const double now = QLTimeOfDay();
  if (lastDateCheck_ == 0) lastDateCheck_ = now;
  const double elapsed = now - lastDateCheck_;
  if (elapsed >= 1.0) {
    const double instant = static_cast<double>(bytesReceived_) * 8 / elapsed;
    prevBPS_ = prevBPS_ * 0.9 + instant * (1 - 0.9);
    QLLog("BPS: avg %f instant %f", prevBPS_, instant);
    bytesReceived_ = 0;
    lastDateCheck_ = now;
  }
}

bool HVXSocketPairConnection::processStoredIncomingMessage(const std::shared_ptr<HVXSocketPairMessage>& message) {
  std::lock_guard guard(lock_);
  auto* otr = dynamic_cast<HVXSocketPairOTRMessage*>(message.get());
  QLLog("Process stored data message (Encrypted:%u, SN:%u, StreamID:%u).", otr && otr->encrypted() ? 1u : 0u,
        message->sequenceNumber(), static_cast<uint32_t>(message->streamID()));
  const hvx::Data encoded = message->underlyingData();
  const hvx::Data body(encoded.begin() + HVXSocketPairMessage::headerDataSize(), encoded.end());
  return processIncomingMessageLocked(message, &body);
}

bool HVXSocketPairConnection::processIncomingMessageLocked(std::shared_ptr<HVXSocketPairMessage> message,
                                                           const hvx::Data* frameBody) {
  if (message->command() == HVXSocketPairOTRMessage::kCommand) {
    hvx::kernelTracePoint(kSocketPairOTRReceivedTrace, message->sequenceNumber());
    if (!decryptionBlock_) return true;
    auto inner = decryptionBlock_(message);
    if (!inner || inner->empty()) return true;  // dropped; the connection goes on
    const auto* envelope = dynamic_cast<const HVXSocketPairOTRMessage*>(message.get());
    const bool opened = envelope && envelope->encrypted();
    message = HVXSocketPairMessage::messageWithData(*inner);
    if (!message) return true;
    message->setOpenedFromEncryptedEnvelope(opened);
  }
  if (auto fragment = std::dynamic_pointer_cast<HVXSocketPairFragmentedMessage>(message)) {
    std::shared_ptr<HVXSocketPairMessage> rebuilt;
    if (!addIncomingFragmentLocked(fragment, &rebuilt)) {
      currentMessageData_.clear();
      endSessionLocked();
      return false;
    }
    if (!rebuilt) return true;
    message = std::move(rebuilt);
  }
  if (message->command() == 0) {
    hvx::Data body = frameBody ? *frameBody : hvx::Data();
    post([body = std::move(body), seq = message->sequenceNumber()](HVXSocketPairConnectionDelegate& d, const auto& c) {
      d.connectionDidReceiveDataWithIdentifier(c, body, seq);
    });
  }
  post([message](HVXSocketPairConnectionDelegate& d, const auto& c) { d.connectionDidReceiveDataMessage(c, message); });
  return true;
}

bool HVXSocketPairConnection::addIncomingFragmentLocked(const std::shared_ptr<HVXSocketPairFragmentedMessage>& fragment,
                                                        std::shared_ptr<HVXSocketPairMessage>* rebuilt) {
  auto set = std::find_if(incomingDataFragments_.begin(), incomingDataFragments_.end(),
                          [&](const PartialSet& s) { return s.id == fragment->fragmentedMessageID(); });
  if (set == incomingDataFragments_.end()) {
    PartialSet fresh;
    fresh.id = fragment->fragmentedMessageID();
    fresh.totalFragmentCount = fragment->totalFragmentCount();
    fresh.seen.assign(fresh.totalFragmentCount, false);
    incomingDataFragments_.push_back(std::move(fresh));
    set = std::prev(incomingDataFragments_.end());
  }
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

bool HVXSocketPairConnection::sendDataMessageCanFragment(const std::shared_ptr<HVXSocketPairMessage>& message,
                                                         bool canFragment) {
  const bool isOTR = message->command() == HVXSocketPairOTRMessage::kCommand;
  const hvx::Data bytes = isOTR ? message->data() : message->underlyingData();
  int fd;
  {
    std::lock_guard guard(lock_);
    if (canFragment && fragmentationSize_ != 0 && bytes.size() > fragmentationSize_) {
      auto fragments = HVXSocketPairFragmentedMessage::
          createMessageFragmentsFromOriginalMessageWithFragmentedMessageIDFragmentSize(
              bytes, currentOutgoingFragmentedMessageID_, fragmentationSize_);
      if (fragments.empty()) {
        QLWarn("Message of %lu bytes needs too many fragments, dropped", static_cast<uint64_t>(bytes.size()));
        return true;
      }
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
    if (outgoingData_.empty()) dequeueLocked();
    fd = connectedSocket_;
  }
  std::weak_ptr<HVXSocketPairConnection> weak = weak_from_this();
  const int64_t priority = priority_;
  HVXTransportThreadAddBlockWithPriority(
      [weak, fd, priority](bool cancelled) {
        if (cancelled) return;
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->lock_);
        if (!self->writeSocketIsResumed_ && self->connectedSocket_ >= 0 && self->connectedSocket_ == fd) {
          self->writeSocketIsResumed_ = true;
          HVXTransportThreadResumeSocketWithPriority(fd, kHVXTransportDirectionWrite, priority);
        }
      },
      priority);
  return true;
}

std::string HVXSocketPairConnection::otrTokenLocked(uint32_t priority, uint32_t protectionClass) const {
  if (connectionID_) return HVXOTRNamedSessionTokenCreate(priority, protectionClass, *connectionID_);
  return HVXOTRSessionTokenCreate(priority, protectionClass);
}

std::shared_ptr<HVXSocketPairMessage> HVXSocketPairConnection::wrapOTRLocked(const HVXSocketPairMessage& original,
                                                                             const hvx::Data& bytes, bool encrypt) {
  const auto& otr = static_cast<const HVXSocketPairOTRMessage&>(original);
  hvx::Data payload;
  if (encrypt) {
    if (!encryptionBlock_) return nullptr;
    auto sealed = encryptionBlock_(bytes, otrTokenLocked(otr.priority(), otr.protectionClass()));
    if (!sealed || sealed->empty()) return nullptr;
    payload = std::move(*sealed);
  } else {
    payload = bytes;
  }
  auto wrapper = std::make_shared<HVXSocketPairOTRMessage>(1, encrypt, encrypt, otr.protectionClass(), otr.streamID(),
                                                           otr.priority(), otr.sequenceNumber(), std::move(payload));
  wrapper->setTopic(original.topic());
  wrapper->setUseDynamicServiceName(original.useDynamicServiceName());
  wrapper->setContext(original.context());
  return wrapper;
}

bool HVXSocketPairConnection::dequeueLocked() {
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
    if (m.command() == HVXSocketPairOTRMessage::kCommand) {
      const auto& otr = static_cast<const HVXSocketPairOTRMessage&>(m);
      if (otr.shouldEncrypt()) {
        // Encryption that gives nothing drops the message; nothing is written for it.
        if (auto wrapper = wrapOTRLocked(m, m.data(), true)) outgoingData_ = wrapper->underlyingData();
      } else {
        outgoingData_ = m.underlyingData();
      }
    } else {
      outgoingData_ = m.underlyingData();
    }
    currentOutgoingDataIndex_ = 0;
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
  bool dropRest = false;
  if (original.command() == HVXSocketPairOTRMessage::kCommand) {
    const bool encrypt = static_cast<const HVXSocketPairOTRMessage&>(original).shouldEncrypt();
    if (auto wrapper = wrapOTRLocked(original, fragment->underlyingData(), encrypt)) {
      outgoingData_ = wrapper->underlyingData();
    } else {
      // The peer could never complete the set: the rest of the message goes too, and the
      // owner's acknowledgement time-out settles it.
      dropRest = true;
    }
  } else {
    outgoingData_ = fragment->underlyingData();
  }
  currentOutgoingDataIndex_ = 0;
  if (!dropRest && !record->remainingFragments.empty()) {
    outgoingMessageArray_.push_back(record);  // fragmented messages take turns
  } else {
    lowWaterCheckLocked();
  }
  return true;
}

void HVXSocketPairConnection::lowWaterCheckLocked() {
  if (outgoingMessageArray_.size() <= inFlightMessageCountLowWaterMark_) {
    post([](HVXSocketPairConnectionDelegate& d, const auto& c) { d.connectionDidReachInFlightMessageLowWaterMark(c); });
  }
}

void HVXSocketPairConnection::writePathLocked() {
  isConnected_ = true;
  if (connectedSocket_ < 0) {
    QLLog("Connected socket closed, cannot send data, cleaning up...");
    return;
  }
  if (outgoingData_.empty()) {
    if (outgoingMessageArray_.empty()) {
      QLLog("No data to send on socket, suspending socket");
      writeSocketIsResumed_ = false;
      HVXTransportThreadSuspendSocketWithPriority(connectedSocket_, kHVXTransportDirectionWrite, priority_);
      post([](HVXSocketPairConnectionDelegate& d, const auto& c) { d.connectionBecameEmpty(c); });
      return;
    }
    if (!dequeueLocked()) {
      QLLog("Failed to queue outgoing data - possible message fragmentation issue");
      endSessionLocked();
      return;
    }
    if (outgoingData_.empty()) return;  // dropped by its encryption; the next event goes on
  }
  const ssize_t sent = ::send(connectedSocket_, outgoingData_.data() + currentOutgoingDataIndex_,
                              outgoingData_.size() - currentOutgoingDataIndex_, MSG_NOSIGNAL);
  if (sent >= 0) {
    lastSocketActivityTime_ = HVXMonotonicTimeGetSeconds();
    currentOutgoingDataIndex_ += static_cast<size_t>(sent);
    if (currentOutgoingDataIndex_ >= outgoingData_.size()) {
      outgoingData_.clear();
      currentOutgoingDataIndex_ = 0;
    }
    return;
  }
  if (socketPairConnectionRetryable(errno, true)) {
    QLLog("socket timeout, ignoring...");
    return;
  }
  QLLog("got send error %d, cleaning up...", errno);
  endSessionLocked();
}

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

void HVXSocketPairConnection::setOTREncryptionBlockDecryptionBlock(EncryptionBlock encryption,
                                                                   DecryptionBlock decryption) {
  std::lock_guard guard(lock_);
  encryptionBlock_ = std::move(encryption);
  decryptionBlock_ = std::move(decryption);
}

void HVXSocketPairConnection::setNotifyWhenConnectionReceivesBytes(bool notify) {
  std::lock_guard guard(lock_);
  notifyWhenConnectionReceivesBytes_ = notify;
}

bool HVXSocketPairConnection::isConnected() const {
  std::lock_guard guard(lock_);
  return isConnected_;
}

bool HVXSocketPairConnection::isEmpty() const {
  std::lock_guard guard(lock_);
  return outgoingData_.empty() && outgoingMessageArray_.empty();
}

uint64_t HVXSocketPairConnection::inFlightMessageCount() const {
  std::lock_guard guard(lock_);
  return outgoingMessageArray_.size();
}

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

void HVXSocketPairConnection::setFragmentationSize(uint32_t size) {
  std::lock_guard guard(lock_);
  fragmentationSize_ = size;
}

uint64_t HVXSocketPairConnection::inFlightMessageCountLowWaterMark() const {
  std::lock_guard guard(lock_);
  return inFlightMessageCountLowWaterMark_;
}

void HVXSocketPairConnection::setInFlightMessageCountLowWaterMark(uint64_t mark) {
  std::lock_guard guard(lock_);
  inFlightMessageCountLowWaterMark_ = mark;
}
