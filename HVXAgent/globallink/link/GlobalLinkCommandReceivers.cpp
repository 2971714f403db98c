// Control commands between the two ends of a global link, receiving side: the digest check, the
// receiver of each command and acknowledgement, the session-connected notification and the
// sending of fresh connection data.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

#include "HVXAgent/globallink/api/HVXStunConnectionDataController.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr hvx::LogHandle kGlobalLinkReceiversLog = OSLogHandleForTransportCategory("GL");

// An absent attribute gives nullopt, which lets callers tell it from a value of 0 that the peer
// really sent.
std::optional<uint16_t> globalLinkReceiversU16(const HVXGlobalLinkMessage& message, uint16_t type) {
  HVXGlobalLinkAttribute attribute{};
  if (!message.getAttributeAttribute(type, &attribute)) return std::nullopt;
  return attribute.value.u16;
}

const char* globalLinkReceiversTransportName(int64_t transport) {
  static const char* const kNames[] = {"Unknown", "UDP", "UDPRelay", "TCPRelay", "SSLRelay"};
  return transport >= 0 && transport <= 4 ? kNames[transport] : "Unknown";
}

// Callers pass 8 for a missing value, which prints "Unknown", while 0 is a real entry and prints
// "NONE".
const char* globalLinkReceiversRATName(uint64_t rat) {
  static const char* const kNames[] = {"NONE", "UMTS", "GSM", "CDMA2000", "1x", "LTE", "HSPA+", "TDSCDMA"};
  return rat <= 7 ? kNames[rat] : "Unknown";
}

// Returns the port in host byte order, or 0 for a family other than IPv4 and IPv6. The caller
// treats 0 as an unusable address.
uint16_t globalLinkReceiversPort(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return 0;
}

// Zero stands for no counter, and the answer then carries none either. This mirrors the heartbeat
// and connection data receivers, which read a missing counter as 0.
hvx::ValueDictionary globalLinkReceiversCounterOption(uint16_t counter) {
  if (counter == 0) return {};
  return {{HVXGlobalLinkAttributeCounterKey, hvx::Value(static_cast<int64_t>(counter))}};
}

}  // namespace

namespace hvx::globallink {

// The result is false in one case, a failed digest. Messages that are too long, cannot be parsed
// or hold an unknown command are dropped but still return true, so true does not mean that the
// command was carried out.
bool HVXGlobalLink::_processIncomingIndicationDataLengthCandidatePairToken(const uint8_t* data, size_t length,
                                                                          const std::string& token) {
  if (!data || length > HVXGlobalLinkMessage::kMaxLength) {
    QLLog(kGlobalLinkReceiversLog, "drop control command of %zu bytes on %s.", length, token.c_str());
    return true;
  }
  std::unique_ptr<HVXGlobalLinkMessage> message =
      HVXGlobalLinkMessage::messageWithBufferLength(data, static_cast<int32_t>(length));
  if (!message) return true;
  const uint16_t command = static_cast<uint16_t>(message->command());
  // Parsing comes first so that the log can name the command, but no receiver runs until the
  // digest of the raw bytes has matched. With secure control messages on, a missing key counts as
  // a failed check.
  if (useSecureControlMessage_) {
    const bool verified =
        controlMessageKey_ && HVXGlobalLinkMessage::verifyHMacDigestWithKeyInputBufferInputLength(
                                  *controlMessageKey_, data, static_cast<int32_t>(length));
    if (!verified) {
      QLLog(kGlobalLinkReceiversLog, "failed to verify HMac, drop command %04x for %s.", static_cast<unsigned>(command),
            token.c_str());
      return false;
    }
  }
  QLLog(kGlobalLinkReceiversLog, "receive command %04x on %s.", static_cast<unsigned>(command), token.c_str());
  // The top bit marks an acknowledgement. Masking it sends a request and its answer to the same
  // receiver: 0x8003 & 0x7FFF is 3, so both heartbeat forms end up there. Each receiver then looks
  // at the full command to tell them apart.
  switch (command & 0x7FFF) {
    case 1:
      _processCommandConnectedCandidatePairToken(*message, token);
      break;
    case 2:
      _processCommandDisconnectedCandidatePairToken(*message, token);
      break;
    case 3:
      _processCommandHeartbeatCandidatePairToken(*message, token);
      break;
    case 4:
      _processCommandConnectionDataCandidatePairToken(*message, token);
      break;
    case 5:
      _processCommandNominateCandidatePairToken(*message, token);
      break;
    default:
      QLLog(kGlobalLinkReceiversLog, "receive invalid command %04x.", static_cast<unsigned>(command));
      break;
  }
  return true;
}

// Handles the request (1) and its acknowledgement (0x8001). The payload is read the same way for
// both. Then a request is answered, an acknowledgement may complete the SKE exchange, and both go
// on to _notifyTXSessionConnected unless one of the early returns holds them back.
void HVXGlobalLink::_processCommandConnectedCandidatePairToken(const HVXGlobalLinkMessage& message,
                                                               const std::string& token) {
  const uint16_t command = static_cast<uint16_t>(message.command());
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token);
  if (!pair) {
    QLLog(kGlobalLinkReceiversLog, "failed to find candidate pair.");
    return;
  }
  if (pair->pendingRealloc()) {
    QLLog(kGlobalLinkReceiversLog, "receive session connected command %04x on realloc pair %s, ignore.",
          static_cast<unsigned>(command), token.c_str());
    return;
  }
  bool suppressAck = false;
  HVXGlobalLinkAttribute attribute{};
  if (message.getAttributeAttribute(HVXGLAttributeTypeSKEData, &attribute)) {
    // A negative length is raised to 0, so the copy below gets an empty range and not an end that
    // lies before its start.
    const int32_t size = std::max(0, attribute.value.binaryData.len);
    if (isPelluxCall_ && enableSKE_ && !skeComplete_) {
      // The link takes remote SKE data once. A repeat is not handed to the delegate again, but it
      // does not set suppressAck, so a peer whose acknowledgement was lost can still get another.
      if (recvRemoteSKEData_) {
        QLLog(kGlobalLinkReceiversLog, "already received remote SKE data, ignore.");
      } else {
        recvRemoteSKEData_ = true;
        pair->setRecvSKEData(true);
        QLLog(kGlobalLinkReceiversLog, "receive new remote SKE data %u bytes.", static_cast<unsigned>(size));
        const hvx::Data ske(attribute.value.binaryData.data, attribute.value.binaryData.data + size);
        if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
          delegate->linkDidReceiveSKEData(shared_from_this(), ske);
        }
        if (!isInitiator_ && !skeData_) {
          // The receiving side has no SKE data of its own to answer with yet. The flag makes the
          // request return further down before the acknowledgement and the notification, so this
          // message does not bring the link to Connected.
          delaySessionConnected_ = true;
          milestones_.skeStartTime = HVXMonotonicTimeGetSeconds();
          QLLog(kGlobalLinkReceiversLog, "SKE data is not ready, delay session connected ack.");
        }
      }
    } else {
      QLLog(kGlobalLinkReceiversLog, "ignore SKE data %uB (Pellux %s, EnableSKE %s, SKEComplete %s).",
            static_cast<unsigned>(size), isPelluxCall_ ? "YES" : "NO", enableSKE_ ? "YES" : "NO",
            skeComplete_ ? "YES" : "NO");
      // recvSKEData marks the pair on which the data was first taken. Once the exchange is
      // complete, a repeat on that pair is still acknowledged, while the same data on another pair
      // is not.
      if (!pair->recvSKEData()) {
        QLLog(kGlobalLinkReceiversLog, "receive SKE data on a different candidate pair, skip sending ack.");
        suppressAck = true;
      }
    }
  } else if (isPelluxCall_ && enableSKE_ && !recvRemoteSKEData_) {
    QLLog(kGlobalLinkReceiversLog, "failed to receive SKE data for Pellux.");
  }
  if (message.getAttributeAttribute(HVXGLAttributeTypeAcceptDelay, &attribute)) {
    // The delay is fixed point with 16 fractional bits, hence the division by 65536 in the log:
    // 0x00018000 is 98304, which prints as 1.5.
    milestones_.acceptDelayU32 = attribute.value.u32;
    QLLog(kGlobalLinkReceiversLog, "receive accept delay: %08x/%.6f", static_cast<unsigned>(attribute.value.u32),
          attribute.value.u32 / 65536.0);
  }
  const std::optional<uint16_t> transport = globalLinkReceiversU16(message, HVXGLAttributeTypeTransport);
  const std::optional<uint16_t> rat = globalLinkReceiversU16(message, HVXGLAttributeTypeRAT);
  const std::optional<uint16_t> mtu = globalLinkReceiversU16(message, HVXGLAttributeTypeMTU);
  // A transport above 4 is taken as 0. A missing one also gives 0 here, but then the remote
  // candidate keeps the transport it had, because the update below needs the attribute to be
  // present.
  const int64_t receivedTransport = transport && *transport <= 4 ? *transport : 0;
  if (transport) pair->remote()->updateTransport(receivedTransport);
  if (rat) pair->remote()->setRadioAccessTechnology(*rat);
  if (mtu) pair->remote()->setMtu(*mtu);
  if (message.getAttributeAttribute(HVXGLAttributeTypeRelayRemoteAddress, &attribute)) {
    const sockaddr* address = reinterpret_cast<const sockaddr*>(&attribute.value.ss);
    // An address without a port cannot be sent to, so both parts are required before the relay
    // remote is replaced.
    const bool usable = HVXSockAddrHasAddress(address) && globalLinkReceiversPort(address) != 0;
    // The message can arrive more than once, and comparing with the stored address avoids building
    // a new candidate for the same one.
    const bool changed = !pair->relayRemote() || !HVXSockAddrIsEqual(pair->relayRemote()->address(), address);
    if (usable && changed) {
      pair->setRelayRemote(HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
          HVXStunCandidate::kTypeRelay, receivedTransport, rat && *rat <= 7 ? *rat : 8, mtu.value_or(0), -1, address,
          address));
      char text[kHVXSockAddrStringSize] = "";
      HVXSockAddrToString(text, address);
      QLLog(kGlobalLinkReceiversLog, "receive relay-remote-address %s for %s.", text, token.c_str());
    }
  }
  QLLog(kGlobalLinkReceiversLog, "session connected message payload (%s/%s/%d).",
        globalLinkReceiversTransportName(receivedTransport), globalLinkReceiversRATName(rat.value_or(8)),
        static_cast<int>(mtu.value_or(0)));
  if (command == 1) {
    // This leaves the method, so a request that is not acknowledged does not mark the pair or the
    // link as connected either.
    if (delaySessionConnected_ || suppressAck) return;
    _sendCommandMessageOptionsCandidatePairToken(0x8001, {}, token);
  } else if (isPelluxCall_ && enableSKE_ && !skeComplete_) {
    // An acknowledgement alone does not finish the exchange. Without the peer's SKE data the link
    // would count as connected with the exchange half done, so it stays as it is until the data
    // has come.
    if (!recvRemoteSKEData_) {
      QLLog(kGlobalLinkReceiversLog, "receive session connected ack without SKE data, ignore.");
      return;
    }
    QLLog(kGlobalLinkReceiversLog, "SKE is complete for Initiator, remove SKE data %p.",
          static_cast<const void*>(skeData_ ? skeData_->data() : nullptr));
    // The acknowledgement shows that the peer has our SKE data, so it need not be kept for another
    // send. With skeComplete_ set, later acknowledgements skip this branch.
    skeData_.reset();
    skeComplete_ = true;
  }
  _notifyTXSessionConnected(pair);
}

// Brings up the link on the first connected pair and marks each further pair as connected. It can
// run several times for one pair, since requests and acknowledgements both lead here, so the steps
// below are guarded by the link's state and the pair's state.
void HVXGlobalLink::_notifyTXSessionConnected(const std::shared_ptr<HVXStunCandidatePair>& pair) {
  const std::string token = pair->candidatePairToken();
  const uint64_t pairState = pair->state();
  // The state values are compared by order. An early message is logged and still processed, so the
  // pair can reach Connected below, while a pair that is already disconnecting is left alone.
  if (pairState <= HVXStunCandidatePair::kStateFailed) {
    QLLog(kGlobalLinkReceiversLog, "receive session connected message before allocbind response.");
  } else if (pairState >= HVXStunCandidatePair::kStateDisconnecting) {
    QLLog(kGlobalLinkReceiversLog, "%s has state [%s], ignore session connected.", token.c_str(),
          HVXStunCandidatePair::stateName(pairState));
    return;
  }
  bool defaultChanged = false;
  if (state_ == HVXLinkStateConnected) {
    // On a link that is already up, a new pair normally has to win in
    // _selectBetterDefaultCandidatePair. With forceTrexa_ and the default paired device it becomes
    // the default at once.
    if (forceTrexa_ && cbuuid_ == kHVXDefaultPairedDeviceID) {
      QLLog(kGlobalLinkReceiversLog, "candidate pair %s is connected but GL is already connected, override for %s",
            token.c_str(), cbuuid_.c_str());
      _updateDefaultCandidatePair(pair);
      defaultChanged = true;
    }
  } else {
    QLLog(kGlobalLinkReceiversLog, "update GL state (%s->%s).", HVXLinkStateString(state_),
          HVXLinkStateString(HVXLinkStateConnected));
    // Set before the callbacks, so they find the link Connected, and before the activity timer
    // starts, because that timer stops itself in any other state.
    setState(HVXLinkStateConnected);
    milestones_.linkConnectTime = HVXMonotonicTimeGetSeconds();
    std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock();
    // A connect handler replaces linkDidConnectOverCloudCbuuid. The second delegate call below is
    // made in both cases.
    if (connectReadyHandler_) {
      callConnectReadyHandler(std::nullopt);
    } else if (delegate) {
      delegate->linkDidConnectOverCloudCbuuid(shared_from_this(), std::nullopt, cbuuid_);
    }
    if (delegate) delegate->linkDidConnectForDeviceUniqueIDCbuuid(shared_from_this(), deviceUniqueID_, cbuuid_);
    if (!pair->isActive()) {
      QLLog(kGlobalLinkReceiversLog, "default candidate pair is not connected, switch to %s.", token.c_str());
      _updateDefaultCandidatePair(pair);
      defaultChanged = true;
    }
    _discardNonAcceptedCandidatePairs();
    _startActivityTimer();
    _startNexnatDiscovery(pair->local()->transport());
  }
  // The state is read again, since the calls above may have changed it. The check also lets a
  // repeated message pass over this block once the pair is Connected, so the pair's connection is
  // not announced twice.
  if (pair->state() <= HVXStunCandidatePair::kStateSucceeded) {
    QLLog(kGlobalLinkReceiversLog, "update state (%s->%s) for %s.", HVXStunCandidatePair::stateName(pair->state()),
          HVXStunCandidatePair::stateName(HVXStunCandidatePair::kStateConnected), token.c_str());
    pair->setState(HVXStunCandidatePair::kStateConnected);
    pair->stopSessionConnectedTimer();
    _notifyCandidatePairConnected(token);
    auto block = tokenToReallocBlocks_.find(token);
    if (block != tokenToReallocBlocks_.end()) {
      // Moved out and erased before it runs: the block may change tokenToReallocBlocks_ itself,
      // and a function must not be destroyed while it is executing.
      std::function<void()> run = std::move(block->second);
      tokenToReallocBlocks_.erase(block);
      QLLog(kGlobalLinkReceiversLog, "process delayed realloc block for %s.", token.c_str());
      run();
    }
  }
  // Held back until the pair's state has been updated, so those who are told about the new default
  // find it connected.
  if (defaultChanged) _notifyDefaultUnderlyingLinkChangedError(token, 0);
  _selectBetterDefaultCandidatePair(pair);
  std::shared_ptr<::HVXStunConnectionDataController> controller = ::HVXStunConnectionDataController::sharedInstance();
  // A relay pair coming up is the occasion to send connection data that has delivery status 0. The
  // peer's acknowledgement sets the status to 2, after which this check no longer sends it.
  if (pair->isRelayStunCandidatePair() && controller && controller->deliveryStatus(cbuuid_) == 0) {
    _sendConnectionDataWithRemovedAddressList(nullptr);
  }
}

// A pair is finished when the peer has both asked to disconnect (2) and acknowledged our own
// request (0x8002). The two can arrive in either order, so each sets a flag and the end of the
// method checks for both.
void HVXGlobalLink::_processCommandDisconnectedCandidatePairToken(const HVXGlobalLinkMessage& message,
                                                                  const std::string& token) {
  const uint16_t command = static_cast<uint16_t>(message.command());
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token);
  if (command == 2) {
    if (pair) pair->setRecvDisconnected(true);
    // The request is acknowledged even when the token matches no pair, so a peer that is still
    // waiting gets its answer after our pair is gone.
    _sendCommandMessageOptionsCandidatePairToken(0x8002, {}, token);
    if (forceTrexa_ && state_ <= HVXLinkStateConnected) {
      QLLog(kGlobalLinkReceiversLog, "Disconnecting HVXGlobalLink %s, remote side is disconnecting.", cbuuid_.c_str());
      QLLog(kGlobalLinkReceiversLog, "update GL state (%s->%s).", HVXLinkStateString(state_),
            HVXLinkStateString(HVXLinkStateDisconnecting));
      // With forceTrexa_ the link answers the peer's request with its own. The state goes to
      // Disconnecting before the timer starts, because _handleDisconnectTimer discards the pairs
      // in that state alone.
      setState(HVXLinkStateDisconnecting);
      _sendCommandMessageOptionsCandidatePairToken(2, {}, token);
      _startDisconnectTimer();
    }
  } else if (pair) {
    pair->setRecvDisconnectedAck(true);
  }
  if (pair && pair->recvDisconnected() && pair->recvDisconnectedAck()) {
    // The exchange is complete, so the timer that covers a missing answer is no longer needed. One
    // finished pair ends the whole link: all its pairs are discarded, not just this one.
    _stopDisconnectTimer();
    _discardAllCandidatePairs();
  }
}

void HVXGlobalLink::_processCommandHeartbeatCandidatePairToken(const HVXGlobalLinkMessage& message,
                                                               const std::string& token) {
  const uint16_t command = static_cast<uint16_t>(message.command());
  const uint16_t counter = globalLinkReceiversU16(message, HVXGLAttributeTypeCounter).value_or(0);
  QLLog(kGlobalLinkReceiversLog, "receive HB command %04x (count:%04x) on %s.", static_cast<unsigned>(command),
        static_cast<unsigned>(counter), token.c_str());
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token);
  // An answer on a pair with a pending realloc shows that traffic passes, so it is treated like
  // data arriving on the realloc channel, with the pair's own channel number and addresses.
  if (command == 0x8003 && pair && pair->pendingRealloc()) {
    _processDataOnReallocChannelLocalAddressRemoteAddress(pair->channelNumber(), pair->local()->address(),
                                                          pair->remote()->external());
  }
  // The counter is echoed so the sender can match the answer to its request. No known pair is
  // needed for this.
  if (command == 3) _sendCommandMessageOptionsCandidatePairToken(0x8003, globalLinkReceiversCounterOption(counter), token);
  // A request from the peer is as good a sign of life as an answer, so both clear the flag. The
  // activity timer can then send a new heartbeat at the next idle period.
  if (pair && pair->hbStarted()) {
    pair->setHbStarted(false);
    QLLog(kGlobalLinkReceiversLog, "stop HB request for %s.", token.c_str());
  }
}

// Handles connection data (4) and its acknowledgement (0x8004). Two separate counts are involved:
// remoteConnDataCounter_ for data from the peer and localConnDataCounter_ for data sent from here.
void HVXGlobalLink::_processCommandConnectionDataCandidatePairToken(const HVXGlobalLinkMessage& message,
                                                                    const std::string& token) {
  const uint16_t command = static_cast<uint16_t>(message.command());
  const uint16_t counter = globalLinkReceiversU16(message, HVXGLAttributeTypeCounter).value_or(0);
  std::shared_ptr<::HVXStunConnectionDataController> controller = ::HVXStunConnectionDataController::sharedInstance();
  if (command == 4) {
    HVXGlobalLinkAttribute attribute{};
    const bool hasData = message.getAttributeAttribute(HVXGLAttributeTypeConnData, &attribute);
    const int32_t size = hasData ? attribute.value.binaryData.len : 0;
    // A missing attribute counts as size 0. Such a message is dropped before the acknowledgement,
    // so the peer does not take it as delivered.
    if (size < 1) {
      QLLog(kGlobalLinkReceiversLog, "receive invalid conn data(count:%u, length:%dB).", static_cast<unsigned>(counter),
            static_cast<int>(size));
      return;
    }
    // Sent before the check for old data. If an earlier acknowledgement was lost, the repeat is
    // ignored below but the peer still learns that its data arrived.
    _sendCommandMessageOptionsCandidatePairToken(0x8004, globalLinkReceiversCounterOption(counter), token);
    // Data without a counter passes this check each time. With the count at 2, data numbered 2 is
    // ignored, while data numbered 5 is taken and moves the count to 3, not to 5.
    if (counter != 0 && counter <= remoteConnDataCounter_) {
      QLLog(kGlobalLinkReceiversLog, "receive old conn data(count:%u), ignore.", static_cast<unsigned>(counter));
      return;
    }
    // Counted, not copied: a peer that restarted its count is still heard.
    ++remoteConnDataCounter_;
    QLLog(kGlobalLinkReceiversLog, "receive connection data(count:%u, length:%dB).", static_cast<unsigned>(counter),
          static_cast<int>(size));
    const hvx::Data blob(attribute.value.binaryData.data, attribute.value.binaryData.data + size);
    std::optional<std::vector<std::shared_ptr<HVXStunCandidate>>> candidates =
        controller ? controller->candidatesFromDataToken(blob, cbuuid_) : std::nullopt;
    // Without a controller, or when the blob gives no candidates, nothing is processed, though the
    // message has already been counted and acknowledged.
    if (candidates) _processRemoteCandidates(*candidates);
    return;
  }
  // An acknowledgement for an earlier send says nothing about the newest data. With the local
  // count at 3, number 2 is ignored and number 3 marks the data as delivered. One without a number
  // is accepted.
  if (counter != 0 && counter < localConnDataCounter_) {
    QLLog(kGlobalLinkReceiversLog, "receive connection data ack(count:%u), ignore.", static_cast<unsigned>(counter));
    return;
  }
  if (counter != 0) QLLog(kGlobalLinkReceiversLog, "receive connection data ack(count:%u).", static_cast<unsigned>(counter));
  if (controller) controller->setDeliveryStatusStatus(cbuuid_, 2);
}

// Sends over the first usable pair, or notes that the data is still owed. The argument lists
// interfaces that have gone away, and null means there are none to avoid.
void HVXGlobalLink::_sendConnectionDataWithRemovedAddressList(const HVXInterfaceAddressList* removed) {
  if (forceTrexa_) {
    QLLog(kGlobalLinkReceiversLog, "forceRelay is set, skip sending connection data.");
    return;
  }
  // Nothing is sent or noted as delayed until discovery has finished.
  if (!nexnatDiscoveryDone_) return;
  std::set<uint32_t> removedIndexes;
  if (removed) {
    for (const std::shared_ptr<HVXInterfaceAddress>& address : *removed) {
      // Null entries are skipped. The failed insert catches a second address on the same
      // interface, so an interface with an IPv4 and an IPv6 address is logged once.
      if (!address || !removedIndexes.insert(address->index()).second) continue;
      QLLog(kGlobalLinkReceiversLog, "removed if_index [%s:%d].", address->name().value_or("").c_str(),
            static_cast<int>(address->index()));
    }
  }
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    // A pair bound to a removed interface may still be in the table in a good state, but it can no
    // longer carry the message.
    if (removedIndexes.count(static_cast<uint32_t>(pair->local()->index())) != 0) continue;
    const bool usable = pair->isRelayStunCandidatePair() ? pair->state() == HVXStunCandidatePair::kStateConnected
                                                         : pair->state() == HVXStunCandidatePair::kStateSucceeded;
    if (!usable) continue;
    if (std::shared_ptr<::HVXStunConnectionDataController> controller =
            ::HVXStunConnectionDataController::sharedInstance()) {
      // The controller's data for this peer is dropped first, so an outdated copy is not what goes
      // out after the interfaces have changed.
      controller->removeData(cbuuid_);
    }
    // Raised before the send, which also makes acknowledgements of earlier sends too old to count
    // in _processCommandConnectionDataCandidatePairToken.
    ++localConnDataCounter_;
    delayedConnData_ = false;
    QLLog(kGlobalLinkReceiversLog, "send connection data (count:%d) using %s.", static_cast<int>(localConnDataCounter_),
          token.c_str());
    _sendCommandMessageOptionsCandidatePairToken(4, {}, token);
    // One pair is enough, since the data concerns the link and not the pair that carries it.
    return;
  }
  // The flag stays set until a later call finds a usable pair and clears it, so repeated calls in
  // between log the delay once.
  if (!delayedConnData_) {
    delayedConnData_ = true;
    QLLog(kGlobalLinkReceiversLog, "delay sending connection data, no link is available.");
  }
}

// The Initiator nominates a pair (5) and the other side acknowledges it (0x8005). The Receiver
// switches its default pair on the request, the Initiator on the acknowledgement, so both ends
// move to the same pair.
void HVXGlobalLink::_processCommandNominateCandidatePairToken(const HVXGlobalLinkMessage& message,
                                                              const std::string& token) {
  const uint16_t command = static_cast<uint16_t>(message.command());
  const std::optional<uint16_t> counter = globalLinkReceiversU16(message, HVXGLAttributeTypeCounter);
  // Unlike in the heartbeat, the counter is required, because it alone tells a new nomination from
  // a late one.
  if (!counter) {
    QLLog(kGlobalLinkReceiversLog, "missing nominate count in command %04x.", static_cast<unsigned>(command));
    return;
  }
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token);
  // Taken before the second lookup, so it stays false for a pair that is found among the check
  // pairs. Such a pair can be nominated, but it does not become the default at the end of this
  // method.
  const bool isCandidatePair = pair != nullptr;
  if (!pair) {
    auto check = tokenToStunCheckPairs_.find(token);
    if (check != tokenToStunCheckPairs_.end()) pair = check->second;
  }
  if (!pair) {
    QLLog(kGlobalLinkReceiversLog, "failed to process session command %04x due to invalid candidate pair for %s.",
          static_cast<unsigned>(command), token.c_str());
    return;
  }
  const int32_t count = *counter;
  if (command == 5) {
    if (isInitiator_) {
      QLLog(kGlobalLinkReceiversLog, "receive nomination while being Initiator, this shouldn't happen.");
      return;
    }
    // An equal count is let through, so a repeated nomination is acknowledged again. With the
    // count at 3, number 2 is dropped, 3 is answered once more and 4 becomes the new count.
    if (count < nominateCount_) {
      QLLog(kGlobalLinkReceiversLog, "receive old nomination #%d.", static_cast<int>(count));
      return;
    }
    QLLog(kGlobalLinkReceiversLog, "receive new nomination #%d.", static_cast<int>(count));
    nominateCount_ = count;
    _updateNominatedCandidatePair(token);
    _sendCommandMessageOptionsCandidatePairToken(0x8005, globalLinkReceiversCounterOption(*counter), token);
  } else {
    if (!isInitiator_) {
      QLLog(kGlobalLinkReceiversLog, "receive nomination ack while being Receiver, this shouldn't happen.");
      return;
    }
    // The match must be exact: after a newer nomination, an answer to the earlier one must not
    // switch the default back.
    if (count != nominateCount_) {
      QLLog(kGlobalLinkReceiversLog, "receive nomination #%d ack, ignore.", static_cast<int>(count));
      return;
    }
    QLLog(kGlobalLinkReceiversLog, "nomination #%d is accepted.", static_cast<int>(count));
  }
  // A pair that is already active is skipped, so repeated nominations or acknowledgements do not
  // report a change of the default again.
  if (isCandidatePair && !pair->isActive()) {
    _updateDefaultCandidatePair(pair);
    _notifyDefaultUnderlyingLinkChangedError(token, 0);
  }
}


}  // namespace hvx::globallink
