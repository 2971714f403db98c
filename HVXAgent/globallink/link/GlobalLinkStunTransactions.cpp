// STUN transactions with relay servers: the send path of every STUN message, the table of
// outstanding requests, allocbind, realloc and unallocbind with their resends and time-outs,
// their responses and the allocbind metric.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/TransportThread.h"
#include "platform/stun/HVXStunMessageKeys.h"

namespace {

constexpr hvx::LogHandle kStunTransactionLog = OSLogHandleForTransportCategory("GL");

// Two digits per byte, high half first: 0xA5 becomes "a5", so a 12-byte ID gives 24 characters.
std::string stunTransactionIDText(const std::array<uint8_t, 12>& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : id) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Decides whether a request gets a resend timer. TCP delivers or fails on its own, so repeating a
// request is useful only over UDP.
bool stunTransactionIsUDP(int64_t transport) {
  return transport == kHVXStunTransportUDP || transport == kHVXStunTransportUDPRelay;
}

// Does nothing when the state is unchanged, so resends that pass through here add no log lines and
// do not set the state again.
void stunTransactionMovePair(HVXStunCandidatePair& pair, uint64_t state, const std::string& token) {
  if (pair.state() == state) return;
  QLLog(kStunTransactionLog, "update state (%s->%s) for %s.", HVXStunCandidatePair::stateName(pair.state()),
        HVXStunCandidatePair::stateName(state), token.c_str());
  pair.setState(state);
}

HVXError stunTransactionError(HVXGlobalLinkConnectError error, const char* description) {
  return HVXError("GlobalLink", HVXGlobalLinkConnectErrorCode(error), {{kHVXErrorDescriptionKey, hvx::Value(std::string(description))}});
}

}  // namespace

namespace hvx::globallink {

// Writes the message into a fresh packet buffer and sends it over the sub-link that fits the
// transport. True means the sub-link reported success. The buffer is released here if writing
// fails, if there is no link, or if a TCP link leaves it behind; in the other cases the sub-link
// has taken it over.
bool HVXGlobalLink::_sendStunMessageSourceIfIndexSourceDestinationStunTransport(HVXStunMessage& message,
                                                                                 int32_t sourceIfIndex,
                                                                                 const sockaddr* source,
                                                                                 const sockaddr* destination,
                                                                                 int64_t stunTransport) {
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(0);
  if (!packet) return false;
  int32_t length = 0;
  if (!message.writeOutputLengthInternal(std::span<uint8_t>(packet->data, packet->capacity), &length, false)) {
    QLLog(kStunTransactionLog, "failed to write stun message %s.", message.description().c_str());
    HVXLinkPacketBufferRelease(packet);
    return false;
  }
  packet->length = length;
  packet->localInterfaceIndex = static_cast<uint32_t>(sourceIfIndex);
  // Both addresses are zeroed so that a null source or destination goes out as an empty address
  // and not as leftover buffer content.
  std::memset(&packet->localAddress, 0, sizeof packet->localAddress);
  std::memset(&packet->remoteAddress, 0, sizeof packet->remoteAddress);
  // The copy always takes the full size of the packet's address field. The source and destination
  // must therefore point to storage at least that large, whatever their address family.
  if (source) std::memcpy(&packet->localAddress, source, sizeof packet->localAddress);
  if (destination) std::memcpy(&packet->remoteAddress, destination, sizeof packet->remoteAddress);
  std::shared_ptr<HVXLink> link = _getLinkStunTransport(source ? source->sa_family : AF_UNSPEC, stunTransport);
  if (!link) {
    HVXLinkPacketBufferRelease(packet);
    return false;
  }
  const bool tcp = link == subLinks_.tcp || link == subLinks_.tcpSSL;
  // Has to be read before the send. A result of not connected is ambiguous, and only a link that
  // was already invalidated at this moment leaves the buffer with the caller.
  const bool tcpWasInvalidated = tcp && subLinks_.isInvalidated(*link);
  const HVXLinkSendResult result = link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID_, cbuuid_);
  // A TCP link that refuses while full or invalidated leaves the buffer with us.
  if (tcp && (result == HVXLinkSendResultBufferFull || (result == HVXLinkSendResultNotConnected && tcpWasInvalidated))) {
    HVXLinkPacketBufferRelease(packet);
  }
  // The texts come from the arguments and not from the packet, which may no longer exist after the
  // send.
  const std::string from = HVXSockAddrText(source);
  const std::string to = HVXSockAddrText(destination);
  if (result == HVXLinkSendResultSuccess) {
    QLLog(kStunTransactionLog, "send stun message %s for %s-%s.", message.description().c_str(), from.c_str(),
          to.c_str());
    return true;
  }
  QLLog(kStunTransactionLog, "failed to send stun message %s for %s-%s (error:%s).", message.description().c_str(),
        from.c_str(), to.c_str(), HVXLinkSendResultString(result));
  return false;
}

// The two tables share the transaction ID as key and are filled and emptied together. A resend
// uses the same message, so it overwrites its own entries and adds none.
void HVXGlobalLink::_saveStunRequestToken(const std::shared_ptr<HVXStunMessage>& message, const std::string& token) {
  if (!message || !message->transactionID()) return;
  stunRequestToID_[*message->transactionID()] = message;
  transcationIDToToken_[*message->transactionID()] = token;
}

// Leaves the resend timer alone. When that fires after an answer, the resend finds that the pair
// has moved on, for example to succeeded, and ends there by calling this again, which is harmless
// for an ID already gone.
void HVXGlobalLink::_removeStunRequest(const std::array<uint8_t, 12>& transactionID) {
  QLLog(kStunTransactionLog, "remove stun request for transaction id %s.", stunTransactionIDText(transactionID).c_str());
  stunRequestToID_.erase(transactionID);
  transcationIDToToken_.erase(transactionID);
}

// Returns 0 for an unknown transaction. The callers test for a value above 0 before they compute a
// duration, and otherwise log 0.
double HVXGlobalLink::_startTimeForStunRequest(const std::array<uint8_t, 12>& transactionID) const {
  auto found = stunRequestToID_.find(transactionID);
  return found == stunRequestToID_.end() ? 0 : found->second->startTime();
}

// One-shot resends, one per outstanding transaction: the timer fires on the main queue and posts
// to the transport thread; the link holds the timers (invalidation stops them) and is held
// weakly, so nothing runs after it is gone.
void HVXGlobalLink::scheduleStunResend(const std::array<uint8_t, 12>& transactionID,
                                       std::function<void(HVXGlobalLink&)> resend) {
  std::weak_ptr<HVXGlobalLink> weak = weak_from_this();
  // Assigning under the transaction ID replaces whatever timer the same transaction had, which
  // keeps it to one.
  stunResendTimers_[transactionID] = platform::Timer::start(
      platform::Queue::main(), kHVXGlobalLinkStunResendInterval, 0, [weak, transactionID, resend = std::move(resend)] {
        HVXTransportThreadAddBlock([weak, transactionID, resend](bool cancelled) {
          std::shared_ptr<HVXGlobalLink> self = weak.lock();
          if (cancelled || !self || self->isInvalidated_) return;
          // The spent timer must leave the table before the resend runs, because the resend
          // usually schedules the next timer under the same ID. Erasing afterwards would remove
          // the new one and end the retries.
          self->stunResendTimers_.erase(transactionID);
          resend(*self);
        });
      });
}

// Called with a null message for the first send and with the earlier message for each resend,
// which keeps the transaction ID and start time the same. The checks at the top run every time,
// and this is how a resend notices that the request has been answered or the link is closing.
void HVXGlobalLink::_sendAllocbindRequestStunMessageIsRealloc(const std::string& token,
                                                              std::shared_ptr<HVXStunMessage> message, bool isRealloc) {
  const char* name = isRealloc ? "realloc" : "allocbind";
  // A resend that stops here ends its transaction: it leaves the request table.
  auto stop = [&] {
    if (message && message->transactionID()) _removeStunRequest(*message->transactionID());
  };
  if (token.empty()) {
    QLLog(kStunTransactionLog, "failed to send allocbind request due to invalid token.");
    return stop();
  }
  if (state_ == HVXLinkStateDisconnecting || state_ == HVXLinkStateDisconnected) {
    QLLog(kStunTransactionLog, "skip allocbind request for %s, GL state [%s].", token.c_str(),
          HVXLinkStateString(state_));
    return stop();
  }
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token);
  if (!pair) {
    QLLog(kStunTransactionLog, "send allocbind request failed due to invalid candidate pair.");
    return stop();
  }
  const uint64_t state = pair->state();
  // An allocbind goes on only while the pair has not got past the failed state, and a realloc only
  // while the pair still has one pending. A successful answer moves the pair beyond that, so the
  // next resend stops here.
  if ((!isRealloc && state > HVXStunCandidatePair::kStateFailed) || (isRealloc && !pair->pendingRealloc())) {
    QLLog(kStunTransactionLog, "skip %s request for %s, state [%s], pendingRealloc %s.", name, token.c_str(),
          HVXStunCandidatePair::stateName(state), pair->pendingRealloc() ? "YES" : "NO");
    return stop();
  }
  const double now = HVXMonotonicTimeGetSeconds();
  if (!message) {
    // The early returns in this block skip stop(), since a new request is not in the table yet.
    if (!pair->relaySessionToken()) {
      QLLog(kStunTransactionLog, "failed to send allocbind request due to invalid relay-session-token.");
      return;
    }
    if (!pair->relaySessionKey()) {
      QLLog(kStunTransactionLog, "failed to send allocbind request due to invalid relay-session-key.");
      return;
    }
    // The answers differ from the requests only in the response bit: 0x0EE0 is answered by 0x0FE0
    // and 0x0EE1 by 0x0FE1.
    message = std::make_shared<HVXStunMessage>(isRealloc ? 0x0EE1 : 0x0EE0);
    // 17 is the IP protocol number of UDP, and it is requested whichever transport carries the
    // message itself.
    HVXStunAttributeDictionary attributes{{HVXStunAtrributeRequestedTransportKey, int64_t{17}}};
    if (softwareData_) attributes.emplace_back(HVXStunAttributeSoftwareKey, *softwareData_);
    // Both kinds send the pair's relay session token. Only the attribute key tells a realloc from
    // a first allocation.
    attributes.emplace_back(isRealloc ? HVXStunAttributeTXReallocTokenKey : HVXStunAttributeTXSessionTokenKey,
                            *pair->relaySessionToken());
    attributes.emplace_back(HVXStunAttributeMessageIntegrityKey, *pair->relaySessionKey());
    if (!message->setTransactionIDAttributes(std::nullopt, attributes)) {
      QLLog(kStunTransactionLog, "failed to build %s request for %s.", name, token.c_str());
      return;
    }
    // Set once per transaction, so the time-out measures the age of the whole request and not the
    // gap since the last resend.
    message->setStartTime(now);
  } else if (now - message->startTime() > kHVXGlobalLinkStunRequestTimeout) {
    // The age is looked at only when a resend comes due, so the time-out takes effect at the first
    // resend past the limit. With resends every 2 seconds and a limit of 5, the sends at 0, 2 and
    // 4 go out and the one at 6 ends the request. The table entry goes first, so it is gone when
    // the time-out is reported.
    stop();
    _allocbindTimedOut(pair, message->type());
    return;
  }
  QLLog(kStunTransactionLog, "send %s request %s for %s.", name, message->description().c_str(), token.c_str());
  const int64_t transport = pair->local()->transport();
  // The result is not used: over UDP a failed send is made good by the next resend.
  _sendStunMessageSourceIfIndexSourceDestinationStunTransport(*message, pair->local()->index(),
                                                              pair->local()->address(), pair->remote()->external(),
                                                              transport);
  // Only a waiting pair moves on. A resend or a realloc finds the pair in a later state and leaves
  // it there.
  if (pair->state() == HVXStunCandidatePair::kStateWaiting) {
    stunTransactionMovePair(*pair, HVXStunCandidatePair::kStateInProgress, token);
  }
  _saveStunRequestToken(message, token);
  if (stunTransactionIsUDP(transport)) {
    scheduleStunResend(*message->transactionID(), [token, message, isRealloc](HVXGlobalLink& self) {
      self._sendAllocbindRequestStunMessageIsRealloc(token, message, isRealloc);
    });
  }
}

void HVXGlobalLink::_allocbindTimedOut(const std::shared_ptr<HVXStunCandidatePair>& pair, int64_t type) {
  stunTransactionMovePair(*pair, HVXStunCandidatePair::kStateFailed, pair->candidatePairToken());
  if (_hasConnectedCandidatePair() || _hasConnectingRelayCandidatePair()) return;
  QLLog(kStunTransactionLog, "Connect to TX server for stun message type %ld timed out after %lf seconds.",
        static_cast<long>(type), kHVXGlobalLinkStunRequestTimeout);
  if (connectReadyHandler_) {
    callConnectReadyHandler(
        stunTransactionError(HVXGlobalLinkConnectError::kAllocbindTimedOut, "Allocbind timed out."));
  } else if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidFailToConnectOverCloudCbuuid(shared_from_this(), std::nullopt, cbuuid_);
  }
}

// Follows the same scheme as the allocbind request: null message first, the same message on
// resends, and the checks repeated each time. It applies to relay pairs that hold a session ID,
// since that ID is what the request asks the server to release.
void HVXGlobalLink::_sendUnallocbindRequestStunMessage(const std::string& token,
                                                       std::shared_ptr<HVXStunMessage> message) {
  auto stop = [&] {
    if (message && message->transactionID()) _removeStunRequest(*message->transactionID());
  };
  if (state_ == HVXLinkStateDisconnected) {
    QLLog(kStunTransactionLog, "skip unallocbind request, GL state (%s).", HVXLinkStateString(state_));
    return stop();
  }
  if (token.empty()) {
    QLLog(kStunTransactionLog, "failed to send unallocbind request due to invalid token.");
    return stop();
  }
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token);
  if (!pair) {
    QLLog(kStunTransactionLog, "send unallocbind request failed due to invalid candidate pair.");
    return stop();
  }
  if (!pair->isRelayStunCandidatePair()) {
    QLLog(kStunTransactionLog, "skip unallocbind request for %s, not over relay.", token.c_str());
    return stop();
  }
  const uint64_t state = pair->state();
  // A pair that never succeeded has nothing to release, and a disconnected one is finished. The
  // disconnecting state is let through on purpose, because the resends of this very request run in
  // it.
  if (state <= HVXStunCandidatePair::kStateFailed || state == HVXStunCandidatePair::kStateDisconnected) {
    QLLog(kStunTransactionLog, "skip unallocbind request for %s, state [%s].", token.c_str(),
          HVXStunCandidatePair::stateName(state));
    return stop();
  }
  if (pair->sessionID().empty()) {
    QLLog(kStunTransactionLog, "failed to send unallocbind request due to invalid relay-session-id.");
    return stop();
  }
  // The timer's block would itself send an unallocbind, so it is stopped once one is on its way.
  pair->stopSessionConnectedTimer();
  if (!message) {
    if (!pair->relaySessionKey()) {
      QLLog(kStunTransactionLog, "failed to send unallocbind request due to invalid relay-session-key.");
      return;
    }
    // Answered by 0x0FE2 on success or 0x0FF2 on error, and the dispatcher passes both to the same
    // handler.
    message = std::make_shared<HVXStunMessage>(0x0EE2);
    if (!message->setTransactionIDAttributes(std::nullopt, {{HVXStunAttributeTXSessionIDKey, pair->sessionID()},
                                                            {HVXStunAttributeMessageIntegrityKey,
                                                             *pair->relaySessionKey()}})) {
      QLLog(kStunTransactionLog, "failed to build unallocbind request for %s.", token.c_str());
      return;
    }
    // As with allocbind, the start time is set only for a new message and the resends are measured
    // against it.
    message->setStartTime(HVXMonotonicTimeGetSeconds());
  } else if (HVXMonotonicTimeGetSeconds() - message->startTime() > kHVXGlobalLinkStunRequestTimeout) {
    stop();
    _unallocbindTimedOut(pair);
    return;
  }
  QLLog(kStunTransactionLog, "send unallocbind request %s for %s.", message->description().c_str(), token.c_str());
  const int64_t transport = pair->local()->transport();
  _sendStunMessageSourceIfIndexSourceDestinationStunTransport(*message, pair->local()->index(),
                                                              pair->local()->address(), pair->remote()->external(),
                                                              transport);
  // From here on an allocbind or realloc response for the pair is ignored, so a late answer cannot
  // bring it back to succeeded.
  stunTransactionMovePair(*pair, HVXStunCandidatePair::kStateDisconnecting, token);
  _saveStunRequestToken(message, token);
  if (stunTransactionIsUDP(transport)) {
    scheduleStunResend(*message->transactionID(), [token, message](HVXGlobalLink& self) {
      self._sendUnallocbindRequestStunMessage(token, message);
    });
  }
}

// A server that does not answer is treated like one that released the session: the pair becomes
// disconnected either way. The link then reports error 8, where an answered request reports 0.
void HVXGlobalLink::_unallocbindTimedOut(const std::shared_ptr<HVXStunCandidatePair>& pair) {
  QLLog(kStunTransactionLog, "unallocbind request timed out.");
  stunTransactionMovePair(*pair, HVXStunCandidatePair::kStateDisconnected, pair->candidatePairToken());
  // Read before the discard below, which may remove pairs, so the decision rests on the pairs as
  // they stood at the time-out.
  const bool connected = _hasConnectedCandidatePair();
  if (state_ == HVXLinkStateDisconnecting) {
    _discardCandidatePairsWithOption(false);
    if (!connected) _notifyLinkDisconnectedWithError(8);
  } else if (!connected && cbuuid_ == kHVXDefaultPairedDeviceID) {
    // With the link itself not closing, losing the last connected pair closes only the link of the
    // default paired device. Links with other identifiers are left in their state.
    QLLog(kStunTransactionLog, "no more underlying link is connected.");
    disconnectWithCompletionHandler(nullptr);
  }
}

// Serves both the allocbind and the realloc response. Address and channel are refreshed for any
// pair that is not disconnecting; the steps that bring up the session follow only for a pair that
// had not succeeded before.
bool HVXGlobalLink::_processAllocbindResponse(const HVXStunMessage& message, const StunPacketContext& context) {
  // Only the first response sets the end time, so later ones report the same duration. A start of
  // 10.0 and an end of 10.25 seconds give 250 ms.
  if (milestones_.allocbindEndTime == 0) milestones_.allocbindEndTime = context.arrivalTime;
  const auto duration =
      static_cast<float>((milestones_.allocbindEndTime - milestones_.allocbindStartTime) * 1000);
  const bool isAllocbind = message.type() == 0x0FE0;
  const char* name = isAllocbind ? "allocbind" : "realloc";
  std::shared_ptr<HVXStunCandidatePair> pair = stunPacketPairForToken(context.token);
  if (!pair) return true;
  // Taken before anything changes, as the test further down must see the state in which the
  // response found the pair.
  const uint64_t state = pair->state();
  QLLog(kStunTransactionLog, "receive %s response on %s after %0.6lf ms over protocol: %ld family: %d", name,
        context.token.c_str(), static_cast<double>(duration), static_cast<long>(pair->local()->transport()),
        static_cast<int>(defaultSource_.ss_family));
  // Reported before the disconnecting test, so a response that is ignored afterwards still counts
  // in the metric.
  _reportAllocbindEventForMessageTypeDurationTransportLocalRAT(message.type(), duration, pair->local()->transport(),
                                                               pair->local()->radioAccessTechnology());
  if (state == HVXStunCandidatePair::kStateDisconnecting || state == HVXStunCandidatePair::kStateDisconnected) {
    QLLog(kStunTransactionLog, "receive %s response while disconnecting, ignore.", name);
    return true;
  }
  HVXStunAttribute attribute{};
  if (message.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &attribute)) {
    const auto* mapped = reinterpret_cast<const sockaddr*>(&attribute.value.ss);
    QLLog(kStunTransactionLog, "xor-mapped-address [%s]", HVXSockAddrText(mapped).c_str());
    // The mapped address is the one the server saw the request come from. It replaces the stored
    // external address only if it holds an address and differs.
    if (HVXSockAddrHasAddress(mapped) && !HVXSockAddrIsEqual(mapped, pair->local()->external())) {
      pair->local()->setExternal(mapped);
    }
  }
  if (message.getAttributeAttribute(kHVXStunAttrChannelNumber, &attribute)) {
    // The number is the upper half of the attribute, so 0x40010000 gives 0x4001. It is then kept
    // in network order, which is what the stream framing compares against when it reads two bytes
    // straight from memory.
    const uint16_t channel = htons(static_cast<uint16_t>(attribute.value.u32 >> 16));
    if (channel != pair->channelNumber()) {
      const uint16_t old = pair->channelNumber();
      pair->setChannelNumber(channel);
      // Without this entry the framing would take channel data from the relay for an unknown
      // packet and return -2.
      HVXSimpleUInt16ListAdd(&channelNumberList_, channel);
      QLLog(kStunTransactionLog, "update channelNumber (%04x->%04x) for %s.", static_cast<unsigned>(ntohs(old)),
            static_cast<unsigned>(ntohs(channel)), context.token.c_str());
      // Registers the pair under the addresses and channel of this packet, which is how the
      // dispatcher finds it again for later indications.
      _setChannelToCandidatePairLocalAddressRemoteAddressChannelNumber(
          pair, reinterpret_cast<const sockaddr*>(&context.localAddress),
          reinterpret_cast<const sockaddr*>(&context.remoteAddress), channel);
    }
  }
  if (message.getAttributeAttribute(kHVXStunAttrLifetime, &attribute)) {
    QLLog(kStunTransactionLog, "lifetime [%u seconds]", static_cast<unsigned>(attribute.value.u32));
  }
  if (message.getAttributeAttribute(kHVXStunAttrSoftware, &attribute)) {
    const std::string software(reinterpret_cast<const char*>(attribute.value.binaryData.data),
                               static_cast<size_t>(std::max(0, attribute.value.binaryData.len)));
    QLLog(kStunTransactionLog, "receive software attribute [%s]", software.c_str());
  }
  // A repeated response, or a realloc on a pair already in use, ends here. That way the timer and
  // the commands below are not started a second time.
  if (state > HVXStunCandidatePair::kStateFailed) return true;

  stunTransactionMovePair(*pair, HVXStunCandidatePair::kStateSucceeded, context.token);
  // The first pair to succeed becomes the default; later ones do not displace it here.
  if (defaultSourceIfIndex_ == -1) _updateDefaultCandidatePair(pair);
  if (isAllocbind) {
    // An initiator of a call with SKE enabled has to finish that exchange first. If its data is
    // ready and the relay session is accepted, the data goes out and command 1 is not sent from
    // here. Otherwise delaySessionConnected_ is set, which blocks the same command in the branch
    // below.
    if (isPelluxCall_ && enableSKE_ && isInitiator_ && !skeComplete_) {
      if (skeData_ && pair->isAcceptedRelaySession()) {
        _sendSKEDataWithSelectedCandidatePair();
        return true;
      }
      if (!delaySessionConnected_) {
        delaySessionConnected_ = true;
        QLLog(kStunTransactionLog, "SKE data is not ready, delay session connected.");
      }
    }
    if (!isInitiator_) {
      std::weak_ptr<HVXGlobalLink> weak = weak_from_this();
      const std::string token = context.token;
      // The receiving side waits for the initiator's session-connected message. If the timer runs
      // out first, it gives the relay session back with an unallocbind, and the response to that
      // reports the failed connect.
      pair->startSessionConnectedTimerBlock(kHVXGlobalLinkSessionConnectedTimeout, [weak, token] {
        std::shared_ptr<HVXGlobalLink> self = weak.lock();
        if (!self || self->isInvalidated_) return;
        QLLog(kStunTransactionLog, "session connected message timed out for receiver, disconnect %s.", token.c_str());
        self->_sendUnallocbindRequest(token);
      });
    } else if (!delaySessionConnected_) {
      // Any earlier command 1 for this token is dropped first, so the old one is not kept next to
      // the new one.
      _removeSessionCommandMessageCandidatePairToken(1, context.token);
      _sendCommandMessageOptionsCandidatePairToken(1, {}, context.token);
    }
  } else if (!pair->hbStarted()) {
    QLLog(kStunTransactionLog, "receive reallocate response, send HBR (%s).", pair->pendingRealloc() ? "YES" : "NO");
    // Command 3 goes out once per pair; hbStarted is set right after it and keeps a further
    // realloc response from sending it again.
    _sendCommandMessageOptionsCandidatePairToken(3, {}, context.token);
    pair->setHbStarted(true);
  }
  return true;
}

bool HVXGlobalLink::_processUnallocbindResponse(const HVXStunMessage& message, const StunPacketContext& context) {
  HVXStunAttribute attribute{};
  if (message.getAttributeAttribute(kHVXStunAttrRelaySessionID, &attribute) &&
      attribute.value.binaryData.len == 16) {
    const hvx::Data id(attribute.value.binaryData.data, attribute.value.binaryData.data + 16);
    QLLog(kStunTransactionLog, "receive session-id %s.", QJUUIDStringFromData(id).value_or("").c_str());
  }
  std::shared_ptr<HVXStunCandidatePair> pair = stunPacketPairForToken(context.token);
  if (!pair) return true;
  const std::optional<std::array<uint8_t, 12>>& id = message.transactionID();
  const double start = id ? _startTimeForStunRequest(*id) : 0;
  QLLog(kStunTransactionLog, "receive unallocbind response on %s after %0.6lf ms over protocol: %ld family: %d",
        context.token.c_str(), start > 0 ? (context.arrivalTime - start) * 1000 : 0.0,
        static_cast<long>(pair->local()->transport()), static_cast<int>(defaultSource_.ss_family));
  if (pair->state() == HVXStunCandidatePair::kStateDisconnected) return true;
  stunTransactionMovePair(*pair, HVXStunCandidatePair::kStateDisconnected, context.token);
  if (state_ > HVXLinkStateSuspended) {
    _notifyCandidatePairDisconnected(context.token);
    const bool connected = _hasConnectedCandidatePair();
    if (state_ == HVXLinkStateDisconnecting) {
      _discardCandidatePairsWithOption(false);
      if (!connected) _notifyLinkDisconnectedWithError(0);
    } else if (!connected && cbuuid_ == kHVXDefaultPairedDeviceID) {
      QLLog(kStunTransactionLog, "no more underlying link is connected.");
      disconnectWithCompletionHandler(nullptr);
    }
  } else if (!_hasConnectedCandidatePair()) {
    QLLog(kStunTransactionLog, "failed to connect GlobalLink %s due to session connected message timed out.",
          cbuuid_.c_str());
    if (connectReadyHandler_) {
      callConnectReadyHandler(stunTransactionError(HVXGlobalLinkConnectError::kSessionConnectedTimedOut,
                                                   "SessionConnected message timed out."));
    } else if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
      delegate->linkDidFailToConnectOverCloudCbuuid(shared_from_this(), std::nullopt, cbuuid_);
    }
  }
  return true;
}

// Logs the error and leaves the pair's state as it is. A message without an error code is accepted
// silently.
bool HVXGlobalLink::_processStunErrorResponse(const HVXStunMessage& message, const StunPacketContext& context) {
  HVXStunAttribute attribute{};
  if (!message.getAttributeAttribute(kHVXStunAttrErrorCode, &attribute)) return true;
  const std::optional<std::array<uint8_t, 12>>& id = message.transactionID();
  const double start = id ? _startTimeForStunRequest(*id) : 0;
  // STUN splits the code into a hundreds digit and a remainder: class 4 with number 38 gives 438.
  const auto code =
      static_cast<uint16_t>(attribute.value.errorCode.errorClass * 100 + attribute.value.errorCode.errorNumber);
  // The length is held between 0 and the capacity of the reason field, so the copy stays inside
  // it. Passing the length explicitly also means the text needs no terminating zero.
  const std::string reason(attribute.value.errorCode.errorReason,
                           static_cast<size_t>(std::clamp(attribute.value.errorCode.len, 0, kHVXStunErrorReasonCapacity)));
  QLLog(kStunTransactionLog,
        "receive stun error response - type(%04lx) error_code(%u) reason(%s) after %0.6lf ms over protocol: %ld "
        "family: %d.",
        static_cast<unsigned long>(message.type()), static_cast<unsigned>(code), reason.c_str(),
        start > 0 ? (context.arrivalTime - start) * 1000 : 0.0, 0L, static_cast<int>(defaultSource_.ss_family));
  return true;
}

// The sub-type is 2 for an allocbind response and 6 for a realloc response, and the result code is
// always 0, as the caller handles success responses only. Without a metrics instance the event is
// dropped.
void HVXGlobalLink::_reportAllocbindEventForMessageTypeDurationTransportLocalRAT(int64_t type, float durationMs,
                                                                                 int64_t transport,
                                                                                 uint64_t localRAT) {
  std::shared_ptr<HVXQMTLogging> metrics = HVXQMTLogging::sharedInstance();
  if (!metrics) return;
  // A radio technology above 8 is sent as an empty value and an empty application name as nullopt,
  // so the metric shows them as absent and not as odd data.
  metrics
      ->HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
          hvx::Value(static_cast<uint64_t>(2)), hvx::Value(static_cast<uint64_t>(type == 0x0FE0 ? 2 : 6)),
          hvx::Value(static_cast<double>(durationMs)), hvx::Value(static_cast<uint64_t>(0)), hvx::Value(transport),
          localRAT > 8 ? hvx::Value() : hvx::Value(localRAT), hvx::Value(enableSKE_), hvx::Value(isInitiator_),
          hvx::Value(static_cast<uint64_t>(protocolVersion_)), hvx::Value(),
          appName_.empty() ? std::nullopt : std::optional<std::string>(appName_), std::nullopt);
}

}  // namespace hvx::globallink
