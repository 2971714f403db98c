/*
 * Runs a STUN-style bind and unbind exchange with one relay server and carries packets behind a
 * 4-byte channel-data header. Connect and disconnect hop to the transport thread and each start a
 * resend chain, whose steps build requests in sendRequest and repeat until the state changes or
 * the time limit passes. Replies come in through the sub-link's delegate call, which drops other
 * senders, unwraps channel data for the delegate and hands STUN messages to the handler for their
 * type. A reply takes effect only if its transaction ID is in stunReqToTransID_, which sendRequest
 * fills. The response handlers move state_ forward, and the chains read it to know when to stop.
 */
#include "HVXAgent/relay/trexa/HVXTrexaLink.h"

#include <arpa/inet.h>

#include <cstring>

#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"

namespace hvx::relay {
namespace {

constexpr hvx::LogHandle kTrexaLinkLog = OSLogHandleForTransportCategory("TrexaLink");
// Two bytes of channel header followed by two bytes of payload length, both big-endian.
constexpr size_t kTrexaLinkChannelHeaderLength = 4;
// The fixed STUN header is 20 bytes long, so a shorter packet cannot be a STUN message.
constexpr size_t kTrexaLinkMinStunLength = 20;
constexpr size_t kTrexaLinkRequestCapacity = 1500;
constexpr uint8_t kTrexaLinkZeroHMAC[20] = {};

std::string trexaLinkAddressText(const sockaddr_storage& address) {
  return HVXSockAddrText(reinterpret_cast<const sockaddr*>(&address));
}

HVXError trexaLinkError(int64_t code, const char* description) {
  return HVXError(HVXTrexaLink::kErrorDomain, code, hvx::ValueDictionary{{kHVXErrorDescriptionKey, description}});
}

}  // namespace

// Creation takes two steps because the sub-link holds its delegate as a weak_ptr, which needs a
// link already owned by a shared_ptr. An empty maker, or one that returns null, yields no link at
// all, so the connect and send paths use udpLink_ without testing it.
std::shared_ptr<HVXTrexaLink> HVXTrexaLink::initWithDeviceUniqueIDCbuuid(const HVXRelayUDPSubLinkMaker& makeSubLink,
    std::optional<std::string> deviceUniqueID,
                                                                         std::optional<std::string> cbuuid) {
  std::shared_ptr<HVXTrexaLink> link(new HVXTrexaLink(deviceUniqueID, cbuuid));
  link->udpLink_ = makeSubLink ? makeSubLink(link->deviceUniqueID_, link->cbuuid_) : nullptr;
  if (!link->udpLink_) return nullptr;
  link->udpLink_->setDelegate(link);
  return link;
}

HVXTrexaLink::HVXTrexaLink(std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid)
    : LinkEndpoints(std::move(deviceUniqueID), std::move(cbuuid)), traffic_(HVXMonotonicTimeGetSeconds()) {}

HVXTrexaLink::~HVXTrexaLink() { QLLog(kTrexaLinkLog, "Dealloc TrexaLink %@", cbuuid_.value_or("")); }

// Tells only the sub-link. state_ and the waiting callbacks stay as they are, and a running resend
// chain goes on to its own end.
void HVXTrexaLink::invalidate() {
  QLLog(kTrexaLinkLog, "Invalidate TrexaLink %@.", cbuuid_.value_or(""));
  if (udpLink_) udpLink_->invalidate();
}

void HVXTrexaLink::setState(HVXLinkState state) {
  QLLog(kTrexaLinkLog, "HVXTXLink state (%s->%s).", HVXLinkStateString(state_), HVXLinkStateString(state));
  state_ = state;
}

// IPv4 costs 20 bytes of IP header, 8 of UDP and 4 of channel header, 32 in all; IPv6 has a
// 40-byte header, which makes 52. Before connect has picked a local address the family is neither,
// and the overhead is reported as unusable.
uint64_t HVXTrexaLink::headerOverhead() const {
  if (sourceAddress_.ss_family == AF_INET) return 32;
  if (sourceAddress_.ss_family == AF_INET6) return 52;
  return kHVXLinkHeaderOverheadUnusable;
}

// Each handler is moved into its own block and the list is emptied, so a later outcome cannot
// reach the same handler again. The outcome is copied into each block because the blocks run after
// this call has returned.
void HVXTrexaLink::complete(std::vector<Completion>& handlers, const std::optional<HVXError>& outcome) {
  for (Completion& handler : handlers) {
    platform::Queue::main().async([handler = std::move(handler), outcome]() mutable { handler(outcome); });
  }
  handlers.clear();
}

void HVXTrexaLink::connectWithSessionInfoCompletionHandler(const hvx::ValueDictionary& sessionInfo,
                                                           Completion completion) {
  // The weak pointer keeps a queued block from prolonging the link's life. sessionInfo is copied
  // into the block, since the caller's reference may be gone when the block runs.
  std::weak_ptr<HVXTrexaLink> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, sessionInfo, completion = std::move(completion)](bool cancelled) mutable {
    std::shared_ptr<HVXTrexaLink> link = weak.lock();
    if (cancelled || !link) return;
    link->connectOnTransportThread(sessionInfo, std::move(completion));
  });
}

void HVXTrexaLink::connectOnTransportThread(const hvx::ValueDictionary& sessionInfo, Completion completion) {
  // The server address is taken once: while one is set, a later connect keeps it whatever its
  // sessionInfo says. Missing or unusable values leave it empty; fromRelayServer then accepts no
  // reply, and the bind ends in the timeout error.
  if (!HVXSockAddrHasAddress(reinterpret_cast<const sockaddr*>(&relayServerAddress_))) {
    const hvx::Value* ip = sessionInfo.find("txip");
    const hvx::Value* port = sessionInfo.find("txp");
    const hvx::Data* ipBytes = ip ? ip->dataValue() : nullptr;
    const std::optional<uint64_t> portNumber = port ? port->uint64Value() : std::nullopt;
    if (ipBytes && ipBytes->size() >= 4 && portNumber && *portNumber <= UINT16_MAX) {
      sockaddr_in server{};
      server.sin_family = AF_INET;
      // The address bytes are copied as they come, so they must already be in network order, while
      // the port is a plain number and needs htons: 8080 is 0x1F90 and is stored as the bytes 1F
      // 90.
      std::memcpy(&server.sin_addr, ipBytes->data(), 4);
      server.sin_port = htons(static_cast<uint16_t>(*portNumber));
      std::memset(&relayServerAddress_, 0, sizeof relayServerAddress_);
      std::memcpy(&relayServerAddress_, &server, sizeof server);
      QLLog(kTrexaLinkLog, "Set test TX relay server address [%s]", trexaLinkAddressText(relayServerAddress_));
    }
  }
  const hvx::Value* token = sessionInfo.find("txst");
  // Unlike the server address, the token is replaced on each connect, and a missing one clears the
  // old, so a bind does not carry the token of an earlier session.
  if (token && token->dataValue()) {
    relaySessionToken_ = *token->dataValue();
  } else {
    relaySessionToken_.reset();
  }
  QLLog(kTrexaLinkLog, "Use test TX relay session token %lu bytes.",
        uint64_t{relaySessionToken_ ? relaySessionToken_->size() : 0});
  // UINT32_MAX marks that no interface has been chosen. The first IPv4 interface is taken, to
  // match the IPv4 server address, and kept for later connects; if there is none, the mark stays
  // and the next connect opens a socket again.
  if (sourceInterfaceIndex_ == UINT32_MAX) {
    std::optional<HVXInterfaceAddressList> interfaces =
        udpLink_->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(0, false, true, true);
    for (const std::shared_ptr<HVXInterfaceAddress>& interface : interfaces.value_or(HVXInterfaceAddressList{})) {
      if (!interface || interface->address().family() != AF_INET) continue;
      sourceInterfaceIndex_ = interface->index();
      std::memset(&sourceAddress_, 0, sizeof sourceAddress_);
      std::memcpy(&sourceAddress_, interface->address().sa(), interface->address().length());
      QLLog(kTrexaLinkLog, "Use local address [%s] for TX session.", trexaLinkAddressText(sourceAddress_));
      break;
    }
  }
  // The callback joins the list before the state is looked at, so each branch below can answer
  // through complete, or leave it there for the running chain. A connect without a callback still
  // binds.
  if (completion) connectReadyHandlers_.push_back(std::move(completion));
  if (state_ == HVXLinkStateConnected) {
    // Already bound: the new caller hears so at once.
    complete(connectReadyHandlers_, std::nullopt);
    return;
  }
  // This relies on the enum placing Disconnected after Disconnecting. A link that has begun to
  // disconnect does not bind again; a new connection needs a new link.
  if (state_ >= HVXLinkStateDisconnecting) {
    complete(connectReadyHandlers_, trexaLinkError(kErrorDisconnecting, "TXLink is disconnecting"));
    return;
  }
  if (binding_) {
    // One resend chain: the next request carries the new token, every caller hears the outcome.
    QLLog(kTrexaLinkLog, "Already connecting to TX server [%s].", trexaLinkAddressText(relayServerAddress_));
    return;
  }
  // The start time is set once per chain and not at each resend, so the limit covers all attempts
  // together.
  binding_ = true;
  bindStartTime_ = HVXMonotonicTimeGetSeconds();
  QLLog(kTrexaLinkLog, "Connecting to TX server [%s].", trexaLinkAddressText(relayServerAddress_));
  _sendTXBindRequest();
}

// The strong reference keeps the link alive through the wait, so a link its owner has dropped
// lives until the chain ends. The timer fires on the main queue, but the step itself must run on
// the transport thread, where the link's state is changed.
void HVXTrexaLink::scheduleStep(void (HVXTrexaLink::*step)()) {
  std::shared_ptr<HVXTrexaLink> self = shared_from_this();
  platform::Queue::main().after(kResendInterval, [self, step]() {
    HVXTransportThreadAddBlock([self, step](bool cancelled) {
      if (!cancelled) ((*self).*step)();
    });
  });
}

void HVXTrexaLink::_sendTXBindRequest() {
  // The bind response has already called the waiting callbacks when it moved the state to
  // Connected, so this step only ends the chain. The test also covers a disconnect begun since the
  // last step.
  if (state_ >= HVXLinkStateConnected) {
    QLLog(kTrexaLinkLog, "TXLink is already connected, skip future TX BindRequest");
    binding_ = false;
    return;
  }
  if (state_ <= HVXLinkStateCantConnect) setState(HVXLinkStateConnecting);
  // Steps at about 0, 1, 2 and up to 9 s each send a request, and the first step that finds more
  // than 10 s gone gives up, so the error comes slightly after the limit. state_ is left alone;
  // with binding_ cleared, a later connect can start a fresh chain.
  if (HVXMonotonicTimeGetSeconds() - bindStartTime_ > kGiveUpSeconds) {
    static constexpr const char* kText = "connect to TX server timed out";
    QLLog(kTrexaLinkLog, "_sendTXBindRequest: %@.", std::string(kText));
    binding_ = false;
    // A late answer to one of these would connect the link after its callers heard the error.
    forgetRequestsOfType(kBindRequest);
    complete(connectReadyHandlers_, trexaLinkError(kErrorConnectTimedOut, kText));
    return;
  }
  hvx::ValueDictionary attributes;
  if (relaySessionToken_) attributes.set(HVXStunAttributeTXRelaySessionTokenKey, *relaySessionToken_);
  // The result is not needed: if a request could not be built or sent, the next step tries again a
  // second later.
  sendRequest(kBindRequest, std::move(attributes));
  scheduleStep(&HVXTrexaLink::_sendTXBindRequest);
}

void HVXTrexaLink::disconnectWithCompletionHandler(Completion completion) {
  std::weak_ptr<HVXTrexaLink> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, completion = std::move(completion)](bool cancelled) mutable {
    std::shared_ptr<HVXTrexaLink> link = weak.lock();
    if (cancelled || !link) return;
    link->disconnectOnTransportThread(std::move(completion));
  });
}

void HVXTrexaLink::disconnectOnTransportThread(Completion completion) {
  // This covers a link that is still binding as well as one that never started. The caller gets
  // the error and a running bind chain carries on. The local list keeps callbacks of other
  // disconnects out of this outcome.
  if (state_ <= HVXLinkStateSuspended) {
    QLLog(kTrexaLinkLog, "TXLink is not connected, ignore disconnect.");
    std::vector<Completion> handlers;
    if (completion) handlers.push_back(std::move(completion));
    complete(handlers, trexaLinkError(kErrorNotConnected, "TXLink is not connected"));
    return;
  }
  if (completion) disconnectCompletionHandlers_.push_back(std::move(completion));
  if (state_ == HVXLinkStateDisconnected) {
    complete(disconnectCompletionHandlers_, std::nullopt);
    return;
  }
  if (unbinding_) return;  // the running chain's outcome reaches this caller too
  unbinding_ = true;
  unbindStartTime_ = HVXMonotonicTimeGetSeconds();
  QLLog(kTrexaLinkLog, "Disconnecting TX server [%s].", trexaLinkAddressText(relayServerAddress_));
  _sendTXUnbindRequest();
}

// Mirrors the bind chain: a step runs, sends and schedules itself until the response has set
// Disconnected or the time is up.
void HVXTrexaLink::_sendTXUnbindRequest() {
  if (state_ == HVXLinkStateDisconnected) {
    QLLog(kTrexaLinkLog, "TXLink is already disconnected, skip TX UnbindRequest.");
    unbinding_ = false;
    return;
  }
  // From the first step on, the state is no longer Connected, so
  // sendPacketBufferToDeviceUniqueIDCbuuid refuses data while the unbind is under way.
  if (state_ <= HVXLinkStateConnected) setState(HVXLinkStateDisconnecting);
  if (HVXMonotonicTimeGetSeconds() - unbindStartTime_ > kGiveUpSeconds) {
    static constexpr const char* kText = "disconnect to TX server timed out";
    QLLog(kTrexaLinkLog, "_sendTXUnbindRequest: %@.", std::string(kText));
    // After a timeout the state stays at Disconnecting, and clearing unbinding_ lets another
    // disconnect call start a new chain with a new time limit. Forgetting the old requests keeps a
    // late answer to them from ending that new chain.
    unbinding_ = false;
    forgetRequestsOfType(kUnbindRequest);
    complete(disconnectCompletionHandlers_, trexaLinkError(kErrorDisconnectTimedOut, kText));
    return;
  }
  hvx::ValueDictionary attributes;
  // The ID is kept in network order while the attribute takes the plain number, so it is swapped
  // back: stored bytes 00 12 go in as 0x0012.
  attributes.set(HVXStunAttributeTXInternalRelaySessionIDKey, static_cast<int64_t>(ntohs(internalRelaySessionID_)));
  attributes.set(HVXStunAttributeTXRequestNonceKey, int64_t{0});
  attributes.set(HVXStunAttributeTXRequestHMACKey, hvx::Data(std::begin(kTrexaLinkZeroHMAC), std::end(kTrexaLinkZeroHMAC)));
  sendRequest(kUnbindRequest, std::move(attributes));
  scheduleStep(&HVXTrexaLink::_sendTXUnbindRequest);
}

// Returns false when there is no buffer or the message cannot be written, and then nothing is
// remembered or sent. True means the request was handed to the sub-link; a failed send is only
// logged.
bool HVXTrexaLink::sendRequest(uint16_t type, hvx::ValueDictionary attributes) {
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(0));
  if (!packet) return false;
  HVXStunMessage message(type);
  int32_t length = 0;
  // The smaller of the two sizes is used, so the writer stays inside the buffer whatever its
  // capacity.
  const size_t capacity = std::min<size_t>(kTrexaLinkRequestCapacity, packet->capacity);
  if (!message.trexaStunMessageToBufferOutputLengthStunMessageDictionary(std::span<uint8_t>(packet->data, capacity),
                                                                         &length, hvx::Value(std::move(attributes))) ||
      !message.transactionID()) {
    return false;
  }
  packet->length = length;
  const hvx::Data transactionID(message.transactionID()->begin(), message.transactionID()->end());
  // Remembered before the send, so that a reply cannot arrive ahead of its entry and be ignored as
  // unmatched.
  stunReqToTransID_[transactionID] = type;
  // Up to here the smart pointer frees the buffer on each early return; release passes ownership
  // on to the send.
  _sendTXMessageBuffer(packet.release());
  return true;
}

void HVXTrexaLink::_sendTXMessageBuffer(HVXLinkPacketBuffer* packet) {
  // The buffer gets 0 for an interface that was not chosen, because UINT32_MAX is this link's
  // private mark and not an interface index.
  packet->localInterfaceIndex = sourceInterfaceIndex_ == UINT32_MAX ? 0 : sourceInterfaceIndex_;
  std::memcpy(&packet->localAddress, &sourceAddress_, sizeof sourceAddress_);
  std::memcpy(&packet->remoteAddress, &relayServerAddress_, sizeof relayServerAddress_);
  QLLog(kTrexaLinkLog, "send TX request to [%s]", trexaLinkAddressText(relayServerAddress_));
  // The sub-link takes the buffer whether or not the send succeeds, so it must not be touched
  // after this call.
  const HVXLinkSendResult result = udpLink_->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID_, cbuuid_);
  if (result != HVXLinkSendResultSuccess) {
    QLLog(kTrexaLinkLog, "failed to send TX request with error (%s)", HVXLinkSendResultString(result));
  }
}

bool HVXTrexaLink::fromRelayServer(const HVXLinkPacketBuffer* packet) const {
  // An unset server address matches nothing; without this test a packet with an empty remote
  // address could compare equal to it.
  return HVXSockAddrHasAddress(reinterpret_cast<const sockaddr*>(&relayServerAddress_)) &&
         HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&packet->remoteAddress)) ==
             HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&relayServerAddress_));
}

bool HVXTrexaLink::linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& /*link*/,
                                                                HVXLinkPacketBuffer* packet,
                                                                const OptionalID& deviceUniqueID,
                                                                const OptionalID& cbuuid) {
  // A false return means recordReceived refused the packet; beyond this point the answer is true
  // even for a packet that is dropped. The call comes before the sender check, so packets from
  // other hosts pass through it too.
  if (!traffic_.recordReceived(packet)) return false;
  const size_t length = static_cast<size_t>(packet->length);
  if (!fromRelayServer(packet)) {
    QLLog(kTrexaLinkLog, "didReceivePacket - packet from %s, not the TX server, dropped",
          trexaLinkAddressText(packet->remoteAddress));
    return true;
  }
  const uint8_t* bytes = packet->data;
  // The two bytes are compared raw, because channelDataHeader_ is kept in network order as well. A
  // packet too short for a header leaves 0 here.
  uint16_t header = 0;
  if (length >= kTrexaLinkChannelHeaderLength) std::memcpy(&header, bytes, 2);
  // Before a bind response named the channel there is no channel data: a header of 0 would
  // take every packet starting 00 00.
  if (length >= kTrexaLinkChannelHeaderLength && channelDataHeader_ != 0 && header == channelDataHeader_) {
    // The bytes 01 2C give a payload of 300. A 304-byte packet has exactly 300 bytes after the
    // header and passes; a 303-byte one has 299 and is dropped. A claim smaller than the packet is
    // accepted, and the bytes after the payload are cut off by the new length.
    const size_t payload = (size_t{bytes[2]} << 8) | bytes[3];
    if (payload > length - kTrexaLinkChannelHeaderLength) {
      QLLog(kTrexaLinkLog, "Receive channel data claiming %d bytes in %d, dropped", static_cast<int64_t>(payload),
            static_cast<int64_t>(length - kTrexaLinkChannelHeaderLength));
      return true;
    }
    // Data, capacity and length move together so that the buffer describes the payload alone, in
    // place and without a copy. The delegate is given this link as the source, not the sub-link;
    // with no delegate left the payload goes nowhere.
    packet->data += kTrexaLinkChannelHeaderLength;
    packet->capacity -= kTrexaLinkChannelHeaderLength;
    packet->length = static_cast<int64_t>(payload);
    QLLog(kTrexaLinkLog, "Receive channel data %d bytes.", static_cast<int64_t>(payload));
    if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
      delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(shared_from_this(), packet, deviceUniqueID, cbuuid);
    }
    return true;
  }
  if (length >= kTrexaLinkMinStunLength) {
    // STUN messages start with two zero bits, while channel data carries kChannelDataHeaderBit and
    // starts with 0x40 or above. Channel data that arrives before its header is known therefore
    // stops here and is not parsed as STUN.
    if ((bytes[0] & 0xC0) == 0) {
      QLLog(kTrexaLinkLog, "didReceivePacket - STUN packet (%zdB) [type:%04X]", static_cast<int64_t>(length),
            static_cast<int64_t>((bytes[0] << 8) | bytes[1]));
      _processStunPacket(packet);
    }
    return true;
  }
  QLLog(kTrexaLinkLog, "didReceivePacket - unknown packet (%zdB)", static_cast<int64_t>(length));
  return true;
}

// The result says whether the bytes parsed as STUN, so an unknown type still returns true. Type 0
// is only a starting value, which reading the packet replaces.
bool HVXTrexaLink::_processStunPacket(HVXLinkPacketBuffer* packet) {
  HVXStunMessage message(0);
  if (!message.readInputLengthInternal(packet->data, static_cast<int32_t>(packet->length), false)) {
    QLLog(kTrexaLinkLog, "_processStunPacket failed.");
    return false;
  }
  const int64_t type = message.type();
  QLLog(kTrexaLinkLog, "_processStunPacket receive stun packet type (%04x)", type);
  switch (type) {
    case kBindSuccess:
      _processTXBindResponse(message, packet);
      break;
    case kUnbindSuccess:
      _processTXUnbindResponse(message, packet);
      break;
    case kBindError:
    case kRelayError:
    case kUnbindError:
      _processTXErrorResponse(message);
      break;
    // This link sends bind and unbind requests only, so a relay response has nothing to complete
    // and is just logged.
    case kRelayResponse:
      QLLog(kTrexaLinkLog, "receive TX relay response");
      break;
    default:
      QLLog(kTrexaLinkLog, "_processStunPacket - receive invalid STUN message, type (%04X)", type);
      break;
  }
  return true;
}

// Looks at the transaction ID alone; the stored request type is there for forgetRequestsOfType.
bool HVXTrexaLink::_hasMatchRequest(const HVXStunMessage& message) const {
  if (!message.transactionID()) return false;
  return stunReqToTransID_.count(hvx::Data(message.transactionID()->begin(), message.transactionID()->end())) != 0;
}

void HVXTrexaLink::forgetRequest(const HVXStunMessage& message) {
  if (message.transactionID()) {
    stunReqToTransID_.erase(hvx::Data(message.transactionID()->begin(), message.transactionID()->end()));
  }
}

// A chain can leave several entries of its type, one for each resend. Taking the iterator that
// erase returns keeps the loop valid after its current entry is gone.
void HVXTrexaLink::forgetRequestsOfType(uint16_t type) {
  for (auto entry = stunReqToTransID_.begin(); entry != stunReqToTransID_.end();) {
    entry = entry->second == type ? stunReqToTransID_.erase(entry) : std::next(entry);
  }
}

void HVXTrexaLink::_processTXBindResponse(const HVXStunMessage& message, const HVXLinkPacketBuffer* packet) {
  QLLog(kTrexaLinkLog, "receive TX bind response from %s on %s(%u)", trexaLinkAddressText(packet->remoteAddress),
        trexaLinkAddressText(packet->localAddress), uint64_t{packet->localInterfaceIndex});
  // Leaving before the attributes are read keeps the session ID unchanged, so the unbind requests
  // go on naming the session being closed.
  if (state_ == HVXLinkStateDisconnecting || state_ == HVXLinkStateDisconnected) {
    QLLog(kTrexaLinkLog, "receive TX bind response while disconnecting, ignore.");
    return;
  }
  if (!_hasMatchRequest(message)) {
    QLLog(kTrexaLinkLog, "receive stun response without matching stun request, ignore.");
    return;
  }
  HVXStunAttribute attribute{};
  if (message.getAttributeAttribute(kHVXStunAttrTrexaInternalRelaySessionID, &attribute)) {
    const uint16_t value = htons(attribute.value.u16);
    QLLog(kTrexaLinkLog, "receive internal-relay-session-id %04x", int64_t{attribute.value.u16});
    // An ID of 0 is a real one too: the header is set the first time whatever the ID.
    if (value != internalRelaySessionID_ || channelDataHeader_ == 0) {
      QLLog(kTrexaLinkLog, "Update internal-relay-session-id (%04x->%04x)", int64_t{ntohs(internalRelaySessionID_)},
            int64_t{attribute.value.u16});
      internalRelaySessionID_ = value;
      // ID 0x0012 gives the header 0x4012, sent as the bytes 40 12. The added bit means a learned
      // header is not 0, even for ID 0, so 0 can stand for no header yet.
      channelDataHeader_ = htons(static_cast<uint16_t>(kChannelDataHeaderBit | attribute.value.u16));
      QLLog(kTrexaLinkLog, "Use channel data header (%04x)", int64_t{ntohs(channelDataHeader_)});
    }
  }
  // Answers to several resends can arrive; the first one connects and announces, while later ones
  // can only update the ID above. The state and the channel header are set before the delegate is
  // called, so it can send from within the call.
  if (state_ <= HVXLinkStateSuspended) {
    setState(HVXLinkStateConnected);
    complete(connectReadyHandlers_, std::nullopt);
    if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
      delegate->linkDidConnectForDeviceUniqueIDCbuuid(shared_from_this(), deviceUniqueID_, cbuuid_);
    }
  }
  forgetRequest(message);
}

void HVXTrexaLink::_processTXUnbindResponse(const HVXStunMessage& message, const HVXLinkPacketBuffer* packet) {
  QLLog(kTrexaLinkLog, "receive TX unbind response from %s on %s(%u)", trexaLinkAddressText(packet->remoteAddress),
        trexaLinkAddressText(packet->localAddress), uint64_t{packet->localInterfaceIndex});
  if (!_hasMatchRequest(message)) {
    QLLog(kTrexaLinkLog, "receive stun response without matching stun request, ignore.");
    return;
  }
  // The resend chain is not stopped here: its next step sees Disconnected and clears unbinding_. A
  // second answer finds the state already past this test and only removes its own entry.
  if (state_ <= HVXLinkStateDisconnecting) {
    setState(HVXLinkStateDisconnected);
    complete(disconnectCompletionHandlers_, std::nullopt);
  }
  forgetRequest(message);
}

// Logs the error and drops the request, but changes no state and calls no callback. The resend
// chain keeps trying, so a refusal that persists reaches the callers as the timeout error.
void HVXTrexaLink::_processTXErrorResponse(const HVXStunMessage& message) {
  if (!_hasMatchRequest(message)) {
    QLLog(kTrexaLinkLog, "receive stun error response without matching stun request, ignore.");
    return;
  }
  HVXStunAttribute attribute{};
  if (message.getAttributeAttribute(kHVXStunAttrErrorCode, &attribute)) {
    const StunErrorCode& error = attribute.value.errorCode;
    // STUN splits the code into hundreds and remainder: class 4 with number 1 gives 401.
    const int64_t code = static_cast<uint16_t>(error.errorClass * 100 + error.errorNumber);
    // The max keeps a negative length from turning into a huge size_t when the reason text is
    // built.
    QLLog(kTrexaLinkLog, "_processTXErrorResponse - type:(%04lx) error code:(%u) reason:(%s)", message.type(), code,
          std::string(error.errorReason, static_cast<size_t>(std::max<int32_t>(0, error.len))));
  }
  forgetRequest(message);
}

HVXLinkSendResult HVXTrexaLink::sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                       const std::optional<std::string>& /*deviceUniqueID*/,
                                                                       const std::optional<std::string>& cbuuid) {
  // This method owns the packet from the start, so each early return has to release it unless the
  // caller kept ownership. The null test is needed because the state check below comes before the
  // packet itself is checked.
  const auto release = [packet] {
    if (packet && !packet->callerOwned) HVXLinkPacketBufferRelease(packet);
  };
  if (state_ != HVXLinkStateConnected) {
    QLLog(kTrexaLinkLog, "sendData - link is not ready, state(%lu).", uint64_t{state_});
    release();
    return HVXLinkSendResultUnknownError;
  }
  // The header goes in front of the payload, so the buffer needs at least 4 free bytes before
  // data. The length has to fit the header's two-byte field, which ends at 65535; an empty payload
  // is allowed. cbuuid must be present, though the send below uses the link's own.
  if (!packet || !cbuuid || packet->length < 0 || packet->length > UINT16_MAX ||
      packet->data < packet->storage + kTrexaLinkChannelHeaderLength) {
    QLLog(kTrexaLinkLog, "sendPacketBuffer failed with invalid parameter.");
    release();
    return HVXLinkSendResultUnknownError;
  }
  const uint16_t payload = static_cast<uint16_t>(packet->length);
  // Steps back into the free space so the payload need not move. A 300-byte payload gets the
  // channel header, then 01 2C, and leaves as 304 bytes.
  packet->data -= kTrexaLinkChannelHeaderLength;
  packet->capacity += kTrexaLinkChannelHeaderLength;
  std::memcpy(packet->data, &channelDataHeader_, 2);
  packet->data[2] = static_cast<uint8_t>(payload >> 8);
  packet->data[3] = static_cast<uint8_t>(payload);
  packet->length += kTrexaLinkChannelHeaderLength;
  packet->localInterfaceIndex = sourceInterfaceIndex_ == UINT32_MAX ? 0 : sourceInterfaceIndex_;
  std::memset(&packet->localAddress, 0, sizeof packet->localAddress);
  std::memcpy(&packet->localAddress, &sourceAddress_, sizeof(sockaddr_in));
  std::memset(&packet->remoteAddress, 0, sizeof packet->remoteAddress);
  std::memcpy(&packet->remoteAddress, &relayServerAddress_, sizeof(sockaddr_in));
  // Kept aside because the sub-link may have released the packet by the time the traffic is
  // recorded. The figure includes the 4 header bytes.
  const int64_t sent = packet->length;
  QLLog(kTrexaLinkLog, "Send channel data %ld bytes.", sent);
  const HVXLinkSendResult result = udpLink_->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID_, cbuuid_);
  if (result == HVXLinkSendResultSuccess) {
    traffic_.record(LinkTraffic::Direction::Sent, static_cast<uint64_t>(sent));
  }
  return result;
}

void HVXTrexaLink::_sendTestTXChannelData(uint16_t sequence) {
  if (state_ != HVXLinkStateConnected) {
    QLLog(kTrexaLinkLog, "Skip sending test data, link is not connected (state:%lu).", uint64_t{state_});
    return;
  }
  // Starting the data 4 bytes in leaves the room that the send method requires for its header. A
  // new buffer is made each time because the send takes it.
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kTrexaLinkChannelHeaderLength);
  if (!packet) return;
  packet->data[0] = static_cast<uint8_t>(sequence >> 8);
  packet->data[1] = static_cast<uint8_t>(sequence);
  packet->length = 2;
  const HVXLinkSendResult result = sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID_, cbuuid_);
  if (result != HVXLinkSendResultSuccess) {
    QLLog(kTrexaLinkLog, "_sendTestTXChannelData failed with result %s", HVXLinkSendResultString(result));
    return;
  }
  std::shared_ptr<HVXTrexaLink> self = shared_from_this();
  // The cast makes the sequence wrap from 65535 to 0. The next packet is scheduled only after a
  // successful send, so one failure or a lost connection ends the series.
  const uint16_t next = static_cast<uint16_t>(sequence + 1);
  platform::Queue::main().after(kResendInterval, [self, next]() {
    HVXTransportThreadAddBlock([self, next](bool cancelled) {
      if (!cancelled) self->_sendTestTXChannelData(next);
    });
  });
}

// traffic_ decides whether there is a line to report; the link adds only the prefix with its
// current state.
std::optional<std::string> HVXTrexaLink::generateLinkReportIsCurrentLink(double now, bool isCurrentLink) {
  // Before any report time was kept (the clock read 0 at creation) the call only records.
  return traffic_.reportLine(now, isCurrentLink, std::string("TXLink    (") + HVXLinkStateString(state_) + ") ");
}

hvx::ValueDictionary HVXTrexaLink::copyLinkStatsDict() { return traffic_.statsDictionary(); }

}  // namespace hvx::relay
