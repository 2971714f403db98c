/*
 * Carries packets between a delegate and one Bluetooth LE peer. A send is framed, then handed to
 * the sender, parked in a single waiting slot, or refused while that slot is taken; a later
 * space-available report empties the slot or reopens the flow. Received datagrams are copied,
 * moved to the transport thread, unframed in a reused buffer and lent to the delegate. Sends are
 * accepted only after start() has set the state to connected. The flow flags have no lock, so they
 * must stay on the transport thread.
 */
#include "HVXAgent/links/proximity/HVXBTLELink.h"

#include <cstring>
#include <utility>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/proximity/BTLEFrame.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kBTLELinkTransportLog = OSLogHandleForTransportCategory("BTLELink");
constexpr hvx::LogHandle kBTLELinkProductLog = OSLogHandleForHVXCategory("HVXBTLELink");

}  // namespace

std::shared_ptr<HVXBTLELink> HVXBTLELink::initWithRZLinkManagerWithIdentifier(
    std::weak_ptr<HVXRZPacketSendingProtocol> sender, const std::string& identifier) {
  return std::shared_ptr<HVXBTLELink>(new HVXBTLELink(std::move(sender), identifier));
}

// An identifier that does not parse still gives a link, but with no peerID_, so handToSender
// answers NotConnected.
HVXBTLELink::HVXBTLELink(std::weak_ptr<HVXRZPacketSendingProtocol> sender, const std::string& identifier)
    : LinkEndpoints(std::nullopt, identifier),
      sender_(std::move(sender)),
      linkID_(identifier),
      peerID_(platform::RadioUUID::fromString(identifier)),
      traffic_(HVXMonotonicTimeGetSeconds()) {}

HVXBTLELink::~HVXBTLELink() { HVXLinkPacketBufferRelease(incomingPacketBuffer_); }

void HVXBTLELink::start() {
  // Relies on the numeric order of the link states: a link at or past Disconnected is not brought
  // back.
  if (state_.load() >= HVXLinkStateDisconnected) return;
  // Flow and state are set before the delegate is told, so a send made inside its connect callback
  // already goes through.
  hasSpaceAvailable_ = true;
  state_.store(HVXLinkStateConnected);
  if (const std::shared_ptr<HVXLinkDelegate> delegate = this->delegate().lock()) {
    delegate->linkDidConnectForDeviceUniqueIDCbuuid(shared_from_this(), std::nullopt, cbuuid());
  }
}

// Counts the framed length, checksum included, before it is known whether the sender still exists.
uint64_t HVXBTLELink::handToSender(const uint8_t* bytes, size_t length) {
  traffic_.record(LinkTraffic::Direction::Sent, length);
  hasSpaceAvailable_ = false;
  const std::shared_ptr<HVXRZPacketSendingProtocol> sender = sender_.lock();
  if (!sender || !peerID_) return HVXLinkSendResultNotConnected;
  return sender->sendDataPeerID(bytes, length, *peerID_);
}

HVXLinkSendResult HVXBTLELink::sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                       const std::optional<std::string>&,
                                                                       const std::optional<std::string>& cbuuid) {
  // Every exit goes through this, so a packet that is not callerOwned is released exactly once, on
  // refusal too, and must not be used afterwards.
  const auto finish = [packet](HVXLinkSendResult result) {
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return result;
  };
  if (cbuuid && *cbuuid != this->cbuuid()) return finish(HVXLinkSendResultWrongDevice);
  if (state_.load() != HVXLinkStateConnected) return finish(HVXLinkSendResultNotConnected);
  // Tested before framing, which changes the packet in place: a caller told BufferFull still holds
  // the unframed packet and can offer it again.
  if (outgoingData_) {
    shouldSendHasSpaceAvailable_ = true;
    return finish(HVXLinkSendResultBufferFull);
  }

  // The frame goes into the caller's headroom; a producer that left less than the checksum
  // needs gets its packet framed in a buffer of the link's own.
  LinkPacketBufferPtr fresh;
  HVXLinkPacketBuffer* frame = packet;
  if (!BTLEFramePacketInPlace(packet)) {
    fresh.reset(HVXLinkPacketBufferCreateWithStart(kBTLEFrameChecksumBytes));
    if (!fresh) return finish(HVXLinkSendResultUnknownError);
    // A packet that filled its own buffer from its first bytes has no room in this one.
    if (packet->length < 0 || static_cast<uint64_t>(packet->length) > fresh->capacity) {
      // A negative length also ends here, before the copy below could turn it into a huge size.
      QLLog(kBTLELinkTransportLog, "Packet too big to frame (%ld) - refusing", packet->length);
      return finish(HVXLinkSendResultMessageTooBig);
    }
    std::memcpy(fresh->data, packet->data, static_cast<size_t>(packet->length));
    fresh->length = packet->length;
    // Cannot run out of headroom, as the buffer was created with exactly the 2 bytes needed: 100
    // copied bytes become a frame of 102.
    BTLEFramePacketInPlace(fresh.get());
    frame = fresh.get();
  }
  const size_t length = frame->length > 0 ? static_cast<size_t>(frame->length) : 0;

  if (hasSpaceAvailable_) {
    // The argument is evaluated first, so the sender has the bytes before finish may release the
    // packet they sit in.
    return finish(static_cast<HVXLinkSendResult>(handToSender(frame->data, length)));
  }
  // A copy is needed, since both the packet and `fresh` may be gone on return. Example: A goes to
  // the radio, B waits here, C gets BufferFull; the first space report sends B, the second tells
  // the delegate.
  outgoingData_.emplace(frame->data, frame->data + length);
  shouldSendHasSpaceAvailable_ = true;
  return finish(HVXLinkSendResultSuccessWait);
}

void HVXBTLELink::setHasSpaceAvailable(bool available) {
  HVXTransportThreadAddBlock([weak = weak_from_this(), available](bool cancelled) {
    if (cancelled) return;
    if (const std::shared_ptr<HVXBTLELink> self = weak.lock()) self->spaceAvailableOnTransport(available);
  });
}

void HVXBTLELink::spaceAvailableOnTransport(bool available) {
  hvx::logDebug(kBTLELinkProductLog, "setHasSpaceAvailable %@", available ? "YES" : "NO");
  if (!available) {
    hasSpaceAvailable_ = false;
    return;
  }
  // A waiting frame takes the freed space first. handToSender closes the flow again, and the
  // delegate's notice stays due until the next report.
  if (outgoingData_) {
    const hvx::Data waiting = std::move(*outgoingData_);
    outgoingData_.reset();
    handToSender(waiting.data(), waiting.size());
    return;
  }
  hasSpaceAvailable_ = true;
  if (!shouldSendHasSpaceAvailable_) return;
  // Cleared before the call, because the delegate may send from inside it and set the flag again.
  shouldSendHasSpaceAvailable_ = false;
  if (const std::shared_ptr<HVXLinkDelegate> delegate = this->delegate().lock()) {
    delegate->linkHasSpaceAvailableDeviceUniqueIDCbuuid(shared_from_this(), true, std::nullopt, cbuuid());
  }
}

void HVXBTLELink::didReceiveData(const uint8_t* bytes, size_t length) {
  // The block owns a copy of the bytes, since it may run after the caller's memory is gone.
  HVXTransportThreadAddBlock([weak = weak_from_this(), datagram = hvx::Data(bytes, bytes + length)](bool cancelled) {
    if (cancelled) return;
    if (const std::shared_ptr<HVXBTLELink> self = weak.lock()) self->receiveOnTransport(datagram.data(), datagram.size());
  });
}

// Unframing moves `data` forward by 2; without this rewind, checksummed datagrams would start at
// offset 15, then 17, then 19.
void HVXBTLELink::resetIncomingBuffer() {
  incomingPacketBuffer_->data = incomingPacketBuffer_->storage + kBTLEReceiveHeadroom;
  incomingPacketBuffer_->capacity = kBTLEFrameMaxDatagram;
  incomingPacketBuffer_->length = 0;
}

void HVXBTLELink::receiveOnTransport(const uint8_t* bytes, size_t length) {
  hvx::logDebug(kBTLELinkProductLog, "didReceiveData length %luB", length);
  traffic_.record(LinkTraffic::Direction::Received, length);
  // 8192 bytes pass and 8193 are dropped, though already counted as received.
  if (length > kBTLEFrameMaxDatagram) {
    QLLog(kBTLELinkTransportLog, "Received data too big (%lu) - rejecting", length);
    return;
  }
  if (!incomingPacketBuffer_) {
    incomingPacketBuffer_ = HVXLinkPacketBufferCreateWithStart(kBTLEReceiveHeadroom);
    if (!incomingPacketBuffer_) return;
    resetIncomingBuffer();
  }
  HVXLinkPacketBuffer* packet = incomingPacketBuffer_;
  // An empty datagram may come with a null pointer, which memcpy must not get even for zero bytes.
  // It then ends as tooShort.
  if (length > 0) std::memcpy(packet->data, bytes, length);
  packet->length = static_cast<int64_t>(length);

  // Corrupt datagrams are logged by size and checksums; their bytes only at debug level.
  const auto logBytes = [&] {
    // Uses the original bytes, because unframing may have moved the start of `packet`.
    hvx::logDebug(kBTLELinkTransportLog, "corrupt datagram(%d): %@", length, hvx::Data(bytes, bytes + length));
  };
  uint16_t stored = 0;
  uint16_t computed = 0;
  switch (BTLEUnframePacketInPlace(packet, &stored, &computed)) {
    case BTLEUnframeResult::packet:
      break;
    case BTLEUnframeResult::checksumMismatch:
      QLLog(kBTLELinkTransportLog, "Data corruption! Checksum check failed (old:%04x new:%04x) data(%d)", stored,
            computed, length);
      logBytes();
      localDetectedCorruption();
      resetIncomingBuffer();
      return;
    case BTLEUnframeResult::tooShort:
      QLLog(kBTLELinkTransportLog, "Data corruption! Datagram too short for its checksum data(%d)", length);
      logBytes();
      localDetectedCorruption();
      resetIncomingBuffer();
      return;
  }

  if (const std::shared_ptr<HVXLinkDelegate> delegate = this->delegate().lock()) {
    // The delegate is lent the reused buffer for this call only; the reset below makes it ready
    // for the next datagram.
    if (!delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(shared_from_this(), packet, std::nullopt, cbuuid())) {
      QLLog(kBTLELinkTransportLog, "Data corruption! This data did not decode(%d)", length);
      logBytes();
      localDetectedCorruption();
    }
  }
  resetIncomingBuffer();
}

std::optional<std::string> HVXBTLELink::generateLinkReportIsCurrentLink(double now, bool isCurrentLink) {
  return traffic_.reportLine(now, isCurrentLink, std::string("BTLE      (") + HVXLinkStateString(state_.load()) + ") ");
}

hvx::ValueDictionary HVXBTLELink::copyLinkStatsDict() { return traffic_.statsDictionary(); }

}  // namespace hvx::links
