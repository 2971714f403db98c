// Incoming STUN: which pair a message belongs to, its integrity, the pair's activity and the
// handler of its type; data indications carry control commands.
#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr hvx::LogHandle kStunDispatchLog = OSLogHandleForTransportCategory("GL");

// Bits 0x0100 and 0x0010 carry the STUN message class. 0x0FE0 has only the first set and is a
// success response, 0x0FF0 has both and is an error response, 0x0EF1 has only the second and is an
// indication. A new type must follow this pattern, or the two tests below will sort it wrongly.
enum : int64_t {
  kStunDispatchBindingRequest = 0x0001,
  kStunDispatchBindingResponse = 0x0101,
  kStunDispatchDataIndication = 0x0017,
  kStunDispatchAllocbindResponse = 0x0FE0,
  kStunDispatchReallocResponse = 0x0FE1,
  kStunDispatchUnallocbindResponse = 0x0FE2,
  kStunDispatchUnallocbindError = 0x0FF2,
  kStunDispatchAllocbindError = 0x0FF0,
  kStunDispatchReallocError = 0x0FF1,
  kStunDispatchReallocIndication = 0x0EF1,
};

// True for success and error responses alike: 0x0FE2 and 0x0FF2 both contain 0x0100. The
// dispatcher relies on this to look for the matching request and to remove it afterwards.
bool stunDispatchIsResponse(int64_t type) { return (type & 0x0100) != 0; }
// Both class bits are tested, since an error response also has 0x0010 set. 0x0017 gives 0x0010 and
// passes, while 0x0FF1 gives 0x0110 and does not.
bool stunDispatchIsIndication(int64_t type) { return (type & 0x0110) == 0x0010; }

bool stunDispatchUsesRelaySessionKey(int64_t type) {
  return type == kStunDispatchAllocbindResponse || type == kStunDispatchReallocResponse ||
         type == kStunDispatchUnallocbindResponse || type == kStunDispatchReallocIndication;
}

}  // namespace

namespace hvx::globallink {

// Regular pairs take precedence over the pairs under STUN check, and null means that neither table
// knows the token. The allocbind and unallocbind response handlers look up their pair through
// this.
std::shared_ptr<HVXStunCandidatePair> HVXGlobalLink::stunPacketPairForToken(const std::string& token) const {
  if (std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token)) return pair;
  auto found = tokenToStunCheckPairs_.find(token);
  return found == tokenToStunCheckPairs_.end() ? nullptr : found->second;
}

// Parses the message, finds its token, then the pair and key, checks integrity, notes the arrival
// time, calls the handler and finally retires the request. False means the packet was rejected
// before any handler ran. True means it was dealt with, which includes an ignored late response
// and an unknown type; the handlers' own results are not passed on.
bool HVXGlobalLink::_processStunPacketFromDeviceUniqueIDCbuuidArrivalTime(HVXLinkPacketBuffer* packet,
                                                                         const OptionalID& deviceID,
                                                                         const OptionalID& /*cbuuid*/,
                                                                         double arrivalTime) {
  // The upper bound makes the narrowing to int32_t on the next line lossless.
  if (!packet || packet->length <= 0 || packet->length > INT32_MAX) return false;
  const auto length = static_cast<int32_t>(packet->length);
  HVXStunMessage message(0);
  if (!message.readInputLengthInternal(packet->data, length, false)) {
    QLLog(kStunDispatchLog, "failed to process incoming stun message.");
    return false;
  }
  QLLog(kStunDispatchLog, "receive stun message %s.", message.description().c_str());
  if (!message.transactionID()) {
    QLLog(kStunDispatchLog, "failed to get transaction-id for stun message.");
    return false;
  }
  const std::array<uint8_t, 12> transactionID = *message.transactionID();
  const int64_t type = message.type();
  const auto* local = reinterpret_cast<const sockaddr*>(&packet->localAddress);
  const auto* remote = reinterpret_cast<const sockaddr*>(&packet->remoteAddress);

  std::string token;
  // A known transaction settles the token by itself, so a response is matched to the pair that
  // sent the request and not by the addresses it arrived on.
  if (auto found = transcationIDToToken_.find(transactionID); found != transcationIDToToken_.end()) {
    token = found->second;
  } else if (stunDispatchIsResponse(type)) {
    // A second copy of an answer, or one that comes after the time-out, lands here because its
    // request has already been removed. That is normal with resends, so the packet counts as
    // handled.
    QLLog(kStunDispatchLog, "no matching request with transaction id %s for stun message type %04x, ignore.",
          message.description().c_str(), static_cast<unsigned>(type));
    return true;
  } else if (stunDispatchIsIndication(type)) {
    HVXStunAttribute attribute{};
    if (!message.getAttributeAttribute(kHVXStunAttrChannelNumber, &attribute)) {
      QLLog(kStunDispatchLog, "failed to find relay-session-id for indication type %04x.", static_cast<unsigned>(type));
      return false;
    }
    // The channel number sits in the upper 16 bits of the attribute: 0x40010000 yields 0x4001.
    const auto channel = static_cast<uint16_t>(attribute.value.u32 >> 16);
    if (channel != 0) {
      // The channel goes back to network order for the key, because the allocbind response handler
      // registers its pairs with the number in that order.
      const std::string key = HVXCandidatePairChannelKeyCreate(local, remote, htons(channel));
      auto pair = channelToCandidatePairs_.find(key);
      if (pair == channelToCandidatePairs_.end() || pair->second->sessionID().empty()) {
        QLLog(kStunDispatchLog, "failed to find relay-session-id for indication type %04x, channel %s.",
              static_cast<unsigned>(type), key.c_str());
        return false;
      }
      token = HVXCandidatePairTokenCreate(local, remote, pair->second->sessionID());
    } else {
      // Channel 0 means the indication belongs to no relay channel, so the token is formed with
      // the link's own identifier in place of a relay session.
      token = HVXCandidatePairTokenCreate(local, remote, cbuuid_);
    }
  } else if (type == kStunDispatchBindingRequest) {
    token = HVXCandidatePairTokenCreate(local, remote, cbuuid_);
  } else {
    QLLog(kStunDispatchLog, "receive invalid stun request (%04x).", static_cast<unsigned>(type));
    return false;
  }

  std::shared_ptr<HVXStunCandidatePair> pair;
  std::optional<hvx::Data> key;
  const bool isBinding = type == kStunDispatchBindingRequest || type == kStunDispatchBindingResponse;
  // Binding messages do without a pair at this point, since a request may come from an address
  // that has no pair yet. As pair stays null for them, the arrival-time step below skips them.
  if (isBinding) {
    if (useSecureControlMessage_) key = controlMessageKey_;
  } else {
    pair = candidatePairForToken(token);
    if (!pair) {
      if (auto check = tokenToStunCheckPairs_.find(token); check != tokenToStunCheckPairs_.end()) {
        pair = check->second;
        QLLog(kStunDispatchLog, "found candidate pair in stun check pair list.");
      }
    }
    if (!pair) {
      QLLog(kStunDispatchLog, "failed to find candidate pair for incoming stun packet.");
      return false;
    }
    if (stunDispatchUsesRelaySessionKey(type)) key = pair->relaySessionKey();
  }
  // The check runs over the raw packet bytes and comes before anything is changed. A response that
  // fails it neither refreshes the arrival time nor removes the request, so the real answer can
  // still be matched.
  if (key && !HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(*key, packet->data, length)) {
    QLLog(kStunDispatchLog, "stun mesasge type %04x failed message-integrity check for %s",
          static_cast<unsigned>(type), token.c_str());
    return false;
  }
  if (pair) {
    // The active pair's traffic is tracked for the link as a whole in lastIncomingPacket_, while
    // any other pair keeps its own time.
    if (pair->isActive()) {
      lastIncomingPacket_ = arrivalTime;
    } else {
      pair->setLastIncomingPacketTime(arrivalTime);
    }
  }

  // The addresses are copied by value, which lets the deferred realloc below keep the context
  // after the packet buffer is no longer available.
  StunPacketContext context;
  context.deviceID = deviceID;
  context.localIfIndex = packet->localInterfaceIndex;
  context.localAddress = packet->localAddress;
  context.remoteAddress = packet->remoteAddress;
  context.token = token;
  context.arrivalTime = arrivalTime;
  switch (type) {
    case kStunDispatchBindingRequest:
      _processBindingRequest(message, context);
      break;
    case kStunDispatchBindingResponse:
      _processBindingResponse(message, context);
      break;
    case kStunDispatchDataIndication:
      _processDataIndication(message, context);
      break;
    case kStunDispatchAllocbindResponse:
    case kStunDispatchReallocResponse:
      _processAllocbindResponse(message, context);
      break;
    case kStunDispatchUnallocbindResponse:
    case kStunDispatchUnallocbindError:
      _processUnallocbindResponse(message, context);
      break;
    case kStunDispatchAllocbindError:
    case kStunDispatchReallocError:
      _processStunErrorResponse(message, context);
      break;
    case kStunDispatchReallocIndication: {
      // The deferred call keeps its own copy of the message's bytes and the packet's addresses.
      std::weak_ptr<HVXGlobalLink> weak = weak_from_this();
      auto bytes = std::make_shared<hvx::Data>(packet->data, packet->data + length);
      std::function<void()> deferred = [weak, bytes, context] {
        std::shared_ptr<HVXGlobalLink> self = weak.lock();
        if (!self || self->isInvalidated_) return;
        HVXStunMessage again(0);
        if (!again.readInputLengthInternal(bytes->data(), static_cast<int32_t>(bytes->size()), false)) return;
        self->_processReallocIndication(again, context);
      };
      // The realloc runs at once only when the pair is past the succeeded state; one that has just
      // succeeded still waits. The pair cannot be null here, because types other than binding
      // returned earlier without one.
      if (pair->state() > HVXStunCandidatePair::kStateSucceeded) {
        deferred();
      } else {
        QLLog(kStunDispatchLog, "delay processing realloc block %p for %s, state [%s].",
              static_cast<const void*>(bytes.get()), token.c_str(), HVXStunCandidatePair::stateName(pair->state()));
        // One block is kept per token, so a later indication for the same token replaces the one
        // that is waiting.
        tokenToReallocBlocks_[token] = std::move(deferred);
      }
      break;
    }
    default:
      QLLog(kStunDispatchLog, "_processStunPacket - receive unknown STUN message type(%04X).",
            static_cast<unsigned>(type));
      break;
  }
  // Removal comes after the handler, since the unallocbind and error handlers still read the
  // request's start time from the table to log the round trip.
  if (stunDispatchIsResponse(type)) _removeStunRequest(transactionID);
  return true;
}

// Takes the payload out of the indication and passes it on under the token the dispatcher worked
// out. A negative length is raised to 0 before the cast, which would otherwise turn it into an
// enormous size.
bool HVXGlobalLink::_processDataIndication(const HVXStunMessage& message, const StunPacketContext& context) {
  HVXStunAttribute attribute{};
  if (!message.getAttributeAttribute(kHVXStunAttrData, &attribute)) {
    QLWarn(kStunDispatchLog, "receive invalid data indication.");
    return false;
  }
  return _processIncomingIndicationDataLengthCandidatePairToken(
      attribute.value.binaryData.data, static_cast<size_t>(std::max(0, attribute.value.binaryData.len)),
      context.token);
}




}  // namespace hvx::globallink
