// Relay re-allocation: the relay's indication that a relay session moves to another server, the
// new pair it makes, and the switch-over once traffic arrives through the new server.
#include <arpa/inet.h>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"

namespace {

// Moves a relay session to another server without giving it a new link ID when it already has one.
// An indication is checked, then a second pair is built with the old session's ID, key and channel
// number but the new server's address, and a request is sent for it. Both pairs stay in the table
// until a packet on that channel matches the pending pair's addresses. That packet triggers the
// switch: the link ID and, if needed, the default path pass to the new pair, and the old one is
// released. reallocChannelList_ holds the channel numbers with a move under way.
constexpr hvx::LogHandle kGlobalLinkReallocLog = OSLogHandleForTransportCategory("GL");

// A usable socket address: IPv4 or IPv6 with a non-zero address and port.
bool globalLinkReallocValidAddress(const sockaddr* address) {
  // The port and address are checked per family; the pointer itself must not be null.
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return v4->sin_port != 0 && HVXSockAddrHasAddress(address);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return v6->sin6_port != 0 && HVXSockAddrHasAddress(address);
  }
  return false;
}

}  // namespace

namespace hvx::globallink {

// Returns false when the pair is unknown or the indication is refused, and true when it is acted
// on or deliberately ignored. Once the pair is found, each outcome is reported with a result code:
// 0 for a request sent, 1 for an ignored transport, 2 to 7 for the refusals.
bool HVXGlobalLink::_processReallocIndication(const HVXStunMessage& message, const StunPacketContext& context) {
  if (forceTrexa_) {
    QLLog(kGlobalLinkReallocLog, "forceTrexa is set, ignore realloc indication.");
    return true;
  }
  QLLog(kGlobalLinkReallocLog, "receive realloc indication on %s", context.token.c_str());
  std::shared_ptr<HVXStunCandidatePair> old = candidatePairForToken(context.token);
  // No result is reported here, because the transport and radio values for the report come from
  // the pair.
  if (!old) return false;
  const int64_t transport = old->local()->transport();
  const uint64_t rat = old->local()->radioAccessTechnology();
  auto refuse = [&](int64_t code) {
    _reportQMTReallocIndicationResultTransportLocalRAT(code, transport, rat);
    return false;
  };
  HVXStunAttribute attribute{};
  if (!message.getAttributeAttribute(kHVXStunAttrReallocToken, &attribute)) {
    QLWarn(kGlobalLinkReallocLog, "failed to receive realloc token.");
    return refuse(2);
  }
  // The clamp turns a negative length into an empty token instead of a range that runs backwards.
  // The bytes are copied out because the same attribute variable is filled again by the lookups
  // below.
  const hvx::Data reallocToken(attribute.value.binaryData.data,
                               attribute.value.binaryData.data + std::max(0, attribute.value.binaryData.len));
  QLLog(kGlobalLinkReallocLog, "receive realloc token (%zu bytes)", reallocToken.size());
  // Without the new server's address the new pair would aim at 0.0.0.0:0: refused as invalid.
  sockaddr_storage server{};
  if (!message.getAttributeAttribute(kHVXStunAttrXORRelayedAddress, &attribute)) {
    QLWarn(kGlobalLinkReallocLog, "invalid realloc server address.");
    return refuse(3);
  }
  server = attribute.value.ss;
  QLLog(kGlobalLinkReallocLog, "receive xor-relayed-address [%s].",
        HVXSockAddrText(reinterpret_cast<const sockaddr*>(&server)).c_str());
  if (!globalLinkReallocValidAddress(reinterpret_cast<const sockaddr*>(&server))) {
    QLWarn(kGlobalLinkReallocLog, "invalid realloc server address.");
    return refuse(3);
  }
  // This attribute is optional. It is checked when present, but the address is not used for the
  // new pair.
  if (message.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &attribute)) {
    const sockaddr* mapped = reinterpret_cast<const sockaddr*>(&attribute.value.ss);
    QLLog(kGlobalLinkReallocLog, "receive xor-mapped-address [%s].", HVXSockAddrText(mapped).c_str());
    if (!globalLinkReallocValidAddress(mapped)) {
      QLWarn(kGlobalLinkReallocLog, "invalid xor-mapped-address.");
      return refuse(4);
    }
  }
  // Comes after the address checks, so a bad address on these transports is still reported as 3 or
  // 4 rather than 1.
  if (transport == kHVXStunTransportTCPRelay || transport == kHVXStunTransportSSLRelay) {
    QLLog(kGlobalLinkReallocLog, "ignore realloc request for now");
    _reportQMTReallocIndicationResultTransportLocalRAT(1, transport, rat);
    return true;
  }
  if (message.getAttributeAttribute(kHVXStunAttrChannelNumber, &attribute)) {
    // The channel number sits in the upper 16 bits: 0x40010000 gives 0x4001. The pair keeps its
    // number in network order, hence htons before comparing. An indication without this attribute
    // skips the check.
    const auto channel = static_cast<uint16_t>(attribute.value.u32 >> 16);
    if (htons(channel) != old->channelNumber()) {
      QLLog(kGlobalLinkReallocLog, "channel-number mismatch in realloc indication.");
      return refuse(5);
    }
    QLLog(kGlobalLinkReallocLog, "receive channel-number [%04x].", static_cast<unsigned>(channel));
  }
  // The session ID is part of the new pair's token, so nothing can be built without it.
  if (old->sessionID().empty()) {
    QLLog(kGlobalLinkReallocLog, "failed to find relay-session-id for %s.", context.token.c_str());
    return refuse(6);
  }
  const sockaddr* local = reinterpret_cast<const sockaddr*>(&context.localAddress);
  const sockaddr* serverAddress = reinterpret_cast<const sockaddr*>(&server);
  // Same session, new server: the token differs from the old pair's only if the addresses do. A
  // repeated indication finds the pair made earlier and just sends the request again.
  const std::string token = HVXCandidatePairTokenCreate(local, serverAddress, old->sessionID());
  if (candidatePairForToken(token)) {
    QLLog(kGlobalLinkReallocLog, "found existing candidate pair for %s.", token.c_str());
  } else {
    // Checked before the channel list and the tables are changed, so a refusal leaves no half-made
    // move behind.
    if (!old->relaySessionKey()) {
      QLLog(kGlobalLinkReallocLog, "failed to find relay-session-key for %s.", context.token.c_str());
      return refuse(7);
    }
    HVXSimpleUInt16ListAdd(&reallocChannelList_, old->channelNumber());
    QLLog(kGlobalLinkReallocLog, "start TX realloc for %s (token %zu bytes, key %zu bytes, channelNumber %04x).",
          context.token.c_str(), reallocToken.size(), old->relaySessionKey()->size(),
          static_cast<unsigned>(ntohs(old->channelNumber())));
    auto newLocal = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeRelay, kHVXStunTransportUDPRelay, old->local()->radioAccessTechnology(),
        old->local()->mtu(), static_cast<int32_t>(context.localIfIndex), local, nullptr);
    // The remote candidate has no address of its own; the server goes in as its external address,
    // which is the one the switch-over and isDefaultPath compare.
    auto newRemote = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeRelay, kHVXStunTransportUDPRelay, old->remote()->radioAccessTechnology(),
        old->remote()->mtu(), -1, nullptr, serverAddress);
    auto pair = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(newLocal, newRemote,
                                                                                             old->sessionID());
    pair->setRelaySessionToken(reallocToken);
    pair->setRelaySessionKey(old->relaySessionKey());
    // This flag is how the data path tells the new pair from the old one, since both have the same
    // channel number.
    pair->setPendingRealloc(true);
    pair->setIsAcceptedRelaySession(old->isAcceptedRelaySession());
    pair->setRelayRemote(old->relayRemote());
    pair->setChannelNumber(old->channelNumber());
    // The old server's entry stays in the channel table under its own key, so both paths remain
    // known during the move.
    _setChannelToCandidatePairLocalAddressRemoteAddressChannelNumber(pair, local, serverAddress, old->channelNumber());
    addCandidatePair(pair);
  }
  // The request is given the token, not the pair, so the pair is added to the table first.
  _sendAllocbindRequestStunMessageIsRealloc(token, nullptr, true);
  _reportQMTReallocIndicationResultTransportLocalRAT(0, transport, rat);
  return true;
}

void HVXGlobalLink::_processReallocChannelDataChannelNumber(HVXLinkPacketBuffer* packet, uint16_t channelNumber,
                                                            double /*arrivalTime*/) {
  _processDataOnReallocChannelLocalAddressRemoteAddress(channelNumber,
                                                        reinterpret_cast<const sockaddr*>(&packet->localAddress),
                                                        reinterpret_cast<const sockaddr*>(&packet->remoteAddress));
}

// Called with the addresses of a packet on a moving channel. One walk splits the pairs sharing
// that number into the pending pair the packet matches and the rest. The channel number must be in
// network order, as the pairs hold it.
void HVXGlobalLink::_processDataOnReallocChannelLocalAddressRemoteAddress(uint16_t channelNumber, const sockaddr* local,
                                                                          const sockaddr* remote) {
  std::shared_ptr<HVXStunCandidatePair> fresh;
  std::vector<std::shared_ptr<HVXStunCandidatePair>> olds;
  bool anyPending = false;
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (pair->channelNumber() != channelNumber) continue;
    const bool pending = pair->pendingRealloc();
    anyPending = anyPending || pending;
    if (!fresh && pending && HVXSockAddrIsEqual(pair->local()->address(), local) &&
        HVXSockAddrIsEqual(pair->remote()->external(), remote)) {
      // Clearing the flag makes the switch happen once; later packets no longer find a pending
      // pair here.
      pair->setPendingRealloc(false);
      QLLog(kGlobalLinkReallocLog, "realloc is done.");
      fresh = pair;
    } else {
      olds.push_back(pair);
    }
  }
  if (!fresh) {
    // A packet still coming through the old server matches no pending pair. While one is pending,
    // nothing changes and the wait goes on; if none is left, the move has lapsed and the channel
    // is taken off the list.
    if (!anyPending && HVXSimpleUInt16ListContains(&reallocChannelList_, channelNumber)) {
      HVXSimpleUInt16ListRemove(&reallocChannelList_, channelNumber);
      QLLog(kGlobalLinkReallocLog, "remove channel number %04x from reallocChannelList due to realloc time out.",
            static_cast<unsigned>(ntohs(channelNumber)));
    }
    return;
  }
  HVXSimpleUInt16ListRemove(&reallocChannelList_, channelNumber);
  QLLog(kGlobalLinkReallocLog, "remove channel number %04x from reallocChannelList.",
        static_cast<unsigned>(ntohs(channelNumber)));
  for (const std::shared_ptr<HVXStunCandidatePair>& old : olds) {
    // The first old pair brings the new one to connected; for any further old pairs this block is
    // skipped, so the link ID is settled only once.
    if (fresh->state() != HVXStunCandidatePair::kStateConnected) {
      fresh->setState(HVXStunCandidatePair::kStateConnected);
      if (old->linkID() >= 1) {
        QLLog(kGlobalLinkReallocLog, "reuse linkID %d from original pair %s.", static_cast<int>(old->linkID()),
              old->candidatePairToken().c_str());
        // The delegate keeps seeing the same link, so no connected event is sent. Setting the old
        // ID to 0 keeps the old pair's end from being announced as the loss of that link.
        fresh->setLinkID(old->linkID());
        linkIDToCandidatePairs_[old->linkID()] = fresh;
        old->setLinkID(0);
      } else {
        // The old pair had no ID to pass on, so the new pair goes through the normal connected
        // event.
        _notifyCandidatePairConnected(fresh->candidatePairToken());
      }
    }
    if (HVXSockAddrIsEqual(old->local()->address(), reinterpret_cast<const sockaddr*>(&defaultSource_)) &&
        HVXSockAddrIsEqual(old->remote()->external(), reinterpret_cast<const sockaddr*>(&defaultDestination_)) &&
        channelNumber == defaultChannelNumber_) {
      // The default moves before the old pair's release is requested, so the link's default path
      // no longer points at the server being left. The call also deactivates the old pair and
      // saves its packet times.
      _updateDefaultCandidatePair(fresh);
    }
    QLLog(kGlobalLinkReallocLog, "send unallocbind for %s.", old->candidatePairToken().c_str());
    _sendUnallocbindRequest(old->candidatePairToken());
    old->stopSessionConnectedTimer();
  }
}

// Does nothing without a metrics instance. A radio value above 8 is sent as an empty value, and an
// empty app name as no name at all.
void HVXGlobalLink::_reportQMTReallocIndicationResultTransportLocalRAT(int64_t result, int64_t transport,
                                                                     uint64_t localRAT) {
  std::shared_ptr<HVXQMTLogging> metrics = HVXQMTLogging::sharedInstance();
  if (!metrics) return;
  metrics
      ->HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
          hvx::Value(static_cast<uint64_t>(2)), hvx::Value(static_cast<uint64_t>(4)), hvx::Value(),
          hvx::Value(result), hvx::Value(transport), localRAT > 8 ? hvx::Value() : hvx::Value(localRAT),
          hvx::Value(enableSKE_), hvx::Value(isInitiator_), hvx::Value(static_cast<uint64_t>(protocolVersion_)),
          hvx::Value(), appName_.empty() ? std::nullopt : std::optional<std::string>(appName_), std::nullopt);
}

}  // namespace hvx::globallink
