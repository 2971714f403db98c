// Connectivity checks of the direct check pairs: Binding requests every second for up to 60 s,
// the answers to the peer's requests (with peer-reflexive discovery and a triggered check), and
// the valid pairs that successful checks make.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/stun/HVXStunMessageKeys.h"

namespace {

// Finds out which direct paths to the peer work and turns them into usable candidate pairs. A
// check pair sits in tokenToStunCheckPairs_ while runningBindingChecks_ holds the one message its
// series keeps sending. A binding response marks the check pair as succeeded and registers a
// separate valid pair, which may then become the default. Requests from the peer are answered and
// also start or hurry a check the other way. New remote candidate lists feed the same tables and
// take out pairs whose remote end is gone, and nomination marks one pair by token.
constexpr hvx::LogHandle kGlobalLinkBindingLog = OSLogHandleForTransportCategory("GL");
// Seconds on the monotonic clock, counted from the first request of a series; triggered requests
// do not restart the count.
constexpr double kGlobalLinkBindingSeriesLimit = 60;

}  // namespace

namespace hvx::globallink {

void HVXGlobalLink::_startStunCheck(const std::string& token) {
  auto running = runningBindingChecks_.find(token);
  if (running != runningBindingChecks_.end()) {
    // One series per check pair: a triggered check sends one request at once inside it.
    QLLog(kGlobalLinkBindingLog, "binding check for %s is running, send a triggered request.", token.c_str());
    // Passing false keeps this extra request from scheduling a resend of its own. With true, two
    // resend chains would run for the same token.
    _sendBindingRequestStunMessage(token, running->second, false);
    return;
  }
  // A null message tells the sender to build a new request and register it as the running series.
  _sendBindingRequestStunMessage(token, nullptr, true);
}

// Serves the first request, the resends and the triggered requests of a series. A null message
// starts a series; otherwise the given message is sent again, so one message object stands for the
// whole series. Each call first tests whether the series still has a reason to go on, and ends it
// if the link is going down, the pair is gone, the pair has got its result or the time is up.
void HVXGlobalLink::_sendBindingRequestStunMessage(const std::string& token, std::shared_ptr<HVXStunMessage> message,
                                                    bool scheduleResend) {
  auto endSeries = [&] {
    if (message && message->transactionID()) _removeStunRequest(*message->transactionID());
    auto running = runningBindingChecks_.find(token);
    // The entry goes only if it still holds this message, so a late resend of an old series cannot
    // remove a newer one that runs under the same token.
    if (running != runningBindingChecks_.end() && running->second == message) runningBindingChecks_.erase(running);
  };
  if (state_ >= HVXLinkStateDisconnecting) {
    QLLog(kGlobalLinkBindingLog, "skip bind request, GL state [%s].", HVXLinkStateString(state_));
    return endSeries();
  }
  auto found = tokenToStunCheckPairs_.find(token);
  if (found == tokenToStunCheckPairs_.end()) {
    QLLog(kGlobalLinkBindingLog, "send bind request failed due to invalid candidate pair.");
    return endSeries();
  }
  const std::shared_ptr<HVXStunCandidatePair> pair = found->second;
  // This is how a series stops after an answer: _processBindingResponse sets the state, and the
  // next pending resend arrives here and cleans up its saved request.
  if (pair->state() >= HVXStunCandidatePair::kStateSucceeded) {
    QLLog(kGlobalLinkBindingLog, "skip binding request for %s, state [%s].", token.c_str(),
          HVXStunCandidatePair::stateName(pair->state()));
    return endSeries();
  }
  const double now = HVXMonotonicTimeGetSeconds();
  if (!message) {
    message = std::make_shared<HVXStunMessage>(0x0001);
    // Only the low byte of the RAT is sent, so 0x105 would go out as 5.
    HVXStunAttributeDictionary attributes{
        {HVXStunAttributeCellularRATKey, static_cast<int64_t>(pair->local()->radioAccessTechnology() & 0xFF)}};
    if (controlMessageKey_) attributes.emplace_back(HVXStunAttributeMessageIntegrityKey, *controlMessageKey_);
    // On failure nothing has been registered or scheduled yet, so a later _startStunCheck for this
    // token can begin afresh.
    if (!message->setTransactionIDAttributes(std::nullopt, attributes)) {
      QLLog(kGlobalLinkBindingLog, "failed to build binding request for %s.", token.c_str());
      return;
    }
    message->setStartTime(now);
    runningBindingChecks_[token] = message;
  } else if (now - message->startTime() > kGlobalLinkBindingSeriesLimit) {
    QLLog(kGlobalLinkBindingLog, "binding request %s timed out, update state (%s->%s).", message->description().c_str(),
          HVXStunCandidatePair::stateName(pair->state()),
          HVXStunCandidatePair::stateName(HVXStunCandidatePair::kStateFailed));
    pair->setState(HVXStunCandidatePair::kStateFailed);
    return endSeries();
  }
  QLLog(kGlobalLinkBindingLog, "send binding request %s for %s-%s.", message->description().c_str(),
        HVXSockAddrText(pair->local()->address()).c_str(),
        HVXSockAddrText(pair->remote()->external()).c_str());
  // The source is the local candidate's address(), not its external(): for a peer-reflexive local
  // candidate the latter is the mapped address that the peer saw, which is not one of our own.
  _sendStunMessageSourceIfIndexSourceDestinationStunTransport(*message, pair->local()->index(),
                                                              pair->local()->address(), pair->remote()->external(),
                                                              pair->local()->transport());
  // Only a waiting pair moves on here. Resends find it already in progress and leave the state
  // alone.
  if (pair->state() == HVXStunCandidatePair::kStateWaiting) {
    QLLog(kGlobalLinkBindingLog, "update state (%s->%s) for %s.", HVXStunCandidatePair::stateName(pair->state()),
          HVXStunCandidatePair::stateName(HVXStunCandidatePair::kStateInProgress), token.c_str());
    pair->setState(HVXStunCandidatePair::kStateInProgress);
  }
  // Done for triggered requests as well as for scheduled ones; endSeries takes the entry out again
  // by transaction ID.
  _saveStunRequestToken(message, token);
  if (!scheduleResend) return;
  // The token is captured by value because the parameter is a reference that may be gone when the
  // resend runs. The captured pointer keeps the message, and with it the start time, alive between
  // sends.
  scheduleStunResend(*message->transactionID(), [token, message](HVXGlobalLink& self) {
    self._sendBindingRequestStunMessage(token, message, true);
  });
}

// Answers first and does its own checking afterwards, so the peer gets its response even when the
// pair is still unknown here. The message must carry a transaction ID, since it is dereferenced
// without a test.
bool HVXGlobalLink::_processBindingRequest(const HVXStunMessage& message, const StunPacketContext& context) {
  const auto* local = reinterpret_cast<const sockaddr*>(&context.localAddress);
  const auto* remote = reinterpret_cast<const sockaddr*>(&context.remoteAddress);
  QLLog(kGlobalLinkBindingLog, "receive binding request %s from %s on %s(%u)", message.description().c_str(),
        HVXSockAddrText(remote).c_str(), HVXSockAddrText(local).c_str(),
        static_cast<unsigned>(context.localIfIndex));
  HVXStunMessage response(0x0101);
  const hvx::Data transactionID(message.transactionID()->begin(), message.transactionID()->end());
  // The peer is told the address its request arrived from. It compares this with its own external
  // address to discover a NAT mapping, as _processBindingResponse does on this side.
  HVXStunAttributeDictionary attributes{{HVXStunAttributeXORMappedAddressKey, HVXSockAddrWrapper(remote)}};
  if (controlMessageKey_) attributes.emplace_back(HVXStunAttributeMessageIntegrityKey, *controlMessageKey_);
  if (response.setTransactionIDAttributes(transactionID, attributes)) {
    QLLog(kGlobalLinkBindingLog, "send binding response %s for %s-%s.", response.description().c_str(),
          HVXSockAddrText(local).c_str(), HVXSockAddrText(remote).c_str());
    _sendStunMessageSourceIfIndexSourceDestinationStunTransport(response, static_cast<int32_t>(context.localIfIndex),
                                                                local, remote, kHVXStunTransportUDPRelay);
  }
  HVXStunAttribute attribute{};
  uint64_t remoteRAT = 0;
  if (message.getAttributeAttribute(kHVXStunAttrCellularRAT, &attribute)) {
    // Values above 7 are folded into 8, which the code uses for an unknown technology: 5 stays 5
    // and 12 becomes 8. Without the attribute the value stays 0.
    remoteRAT = attribute.value.u32 > 7 ? 8 : attribute.value.u32;
    QLLog(kGlobalLinkBindingLog, "receive remote cellular RAT [%s].",
          HVXStunCandidate::radioAccessTechnologyName(remoteRAT));
  }
  // No check pair has this token, so the request came from or to an address that was not paired
  // before. The source address becomes a peer-reflexive remote candidate, serving as both its
  // address and its external address.
  if (!tokenToStunCheckPairs_.count(context.token)) {
    const bool isIPv6 = remote->sa_family == AF_INET6;
    auto remoteCandidate = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypePeerReflexive, kHVXStunTransportUDP, remoteRAT, isIPv6 ? 1280 : 1450, -1, remote,
        remote);
    QLLog(kGlobalLinkBindingLog, "discover remote plrx candidate %s.", remoteCandidate->description().c_str());
    // Pairing with the local candidates happens only if the candidate is new to the list. This may
    // already create the pair for context.token and start its check.
    if (_addCandidateIsRemoteCandidate(remoteCandidate, true)) {
      _addStunCheckPairIsRemoteCandidate(remoteCandidate, true);
    }
    // Stays 0 when the receiving address belongs to no cellular interface; the MTU calculation
    // below takes a nonzero value to mean cellular.
    uint64_t localRAT = 0;
    for (const std::shared_ptr<HVXInterfaceAddress>& entry : interfaceAddressArray_) {
      if (entry && entry->isCellular() && HVXSockAddrIsEqual(entry->address().sa(), local)) {
        std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance();
        localRAT = monitor ? monitor->radioAccessTechnology() : 8;
      }
    }
    auto localCandidate = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, localRAT,
        _calculateLocalMTUIsCellularIsRelay(local->sa_family == AF_INET6, localRAT != 0, false),
        static_cast<int32_t>(context.localIfIndex), local, local);
    // The result is not needed: the local candidate is often listed already, and the pair below is
    // made from this object either way.
    _addCandidateIsRemoteCandidate(localCandidate, false);
    // Looked up again because the pairing above may have filed this token. Overwriting that entry
    // would lose the state of a check that has begun.
    if (!tokenToStunCheckPairs_.count(context.token)) {
      tokenToStunCheckPairs_[context.token] =
          HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(localCandidate,
                                                                                      remoteCandidate, cbuuid_);
    }
  }
  // The triggered check. If a series is running, one more request goes out at once; if the pair
  // has already succeeded, the sender's state test stops it without sending.
  _startStunCheck(context.token);
  return true;
}

// Turns an answered check into a valid pair. False means that no check pair has the token or that
// the mapped address is missing or unusable; in these cases the check pair is left as it was and
// its series goes on.
bool HVXGlobalLink::_processBindingResponse(const HVXStunMessage& message, const StunPacketContext& context) {
  const auto* local = reinterpret_cast<const sockaddr*>(&context.localAddress);
  const auto* remote = reinterpret_cast<const sockaddr*>(&context.remoteAddress);
  QLLog(kGlobalLinkBindingLog, "receive binding response %s from %s on %s(%u)", message.description().c_str(),
        HVXSockAddrText(remote).c_str(), HVXSockAddrText(local).c_str(),
        static_cast<unsigned>(context.localIfIndex));
  auto found = tokenToStunCheckPairs_.find(context.token);
  if (found == tokenToStunCheckPairs_.end()) {
    QLLog(kGlobalLinkBindingLog, "failed to find candidate pair for %s.", context.token.c_str());
    return false;
  }
  const std::shared_ptr<HVXStunCandidatePair> check = found->second;
  HVXStunAttribute attribute{};
  if (!message.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &attribute)) {
    QLLog(kGlobalLinkBindingLog, "failed to receive xor-mapped-address.");
    return false;
  }
  const sockaddr_storage mapped = attribute.value.ss;
  const auto* mappedAddress = reinterpret_cast<const sockaddr*>(&mapped);
  // The port is left in network byte order, which is enough because it is only compared with 0.
  // Other address families give 0 and are rejected below.
  const uint16_t mappedPort = mapped.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&mapped)->sin6_port
                              : mapped.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&mapped)->sin_port
                                                            : 0;
  if (!HVXSockAddrHasAddress(mappedAddress) || mappedPort == 0) {
    QLLog(kGlobalLinkBindingLog, "receive invalid xor-mapped-address.");
    return false;
  }
  QLLog(kGlobalLinkBindingLog, "receive xor-mapped-address [%s].", HVXSockAddrText(mappedAddress).c_str());
  std::shared_ptr<HVXStunCandidate> discovered;
  // A difference means that the address was translated on the way. If our external port is 4000
  // and the peer saw 61000, a local peer-reflexive candidate is made with the real local address
  // and port 61000 as external.
  if (!HVXSockAddrIsEqual(mappedAddress, check->local()->external())) {
    discovered = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypePeerReflexive, kHVXStunTransportUDP, check->local()->radioAccessTechnology(),
        check->local()->mtu(), static_cast<int32_t>(context.localIfIndex), local, mappedAddress);
    QLLog(kGlobalLinkBindingLog, "discover local plrx candidate %s.", discovered->description().c_str());
    _addCandidateIsRemoteCandidate(discovered, false);
  }
  // The state is only ever raised here: a repeated response must not pull back a pair that is
  // already further on.
  if (check->state() <= HVXStunCandidatePair::kStateFailed) {
    QLLog(kGlobalLinkBindingLog, "update state (%s->%s) for %s.", HVXStunCandidatePair::stateName(check->state()),
          HVXStunCandidatePair::stateName(HVXStunCandidatePair::kStateSucceeded), context.token.c_str());
    check->setState(HVXStunCandidatePair::kStateSucceeded);
  }
  // Frees the token now; the resend that may still be pending stops by itself on the pair's state.
  runningBindingChecks_.erase(context.token);
  const std::string token = HVXCandidatePairTokenCreate(local, remote, cbuuid_);
  // A repeated response finds the valid pair already there and ends here, so the pair is
  // registered and announced once.
  if (candidatePairForToken(token)) return true;

  auto peer = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      HVXStunCandidate::kTypePeerReflexive, kHVXStunTransportUDP, check->remote()->radioAccessTechnology(),
      check->remote()->mtu(), -1, remote, remote);
  std::shared_ptr<HVXStunCandidate> remoteCandidate;
  for (const std::shared_ptr<HVXStunCandidate>& stored : remoteCandidateList_) {
    if (stored->isEqual(*peer)) remoteCandidate = stored;
  }
  if (!remoteCandidate) {
    QLLog(kGlobalLinkBindingLog, "failed to find stored remote candidate %s, this should NOT happen.",
          peer->description().c_str());
    remoteCandidate = peer;
  }
  auto valid = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(
      discovered ? discovered : check->local(), remoteCandidate, cbuuid_);
  valid->setState(HVXStunCandidatePair::kStateSucceeded);
  // A nomination can arrive while only the check pair exists. _updateNominatedCandidatePair then
  // marks the check pair, and the mark has to move to the valid pair here.
  valid->setIsNominated(check->isNominated());
  valid->setLastIncomingPacketTime(context.arrivalTime);
  addCandidatePair(valid);
  QLLog(kGlobalLinkBindingLog, "add valid pair %s, #total:%zu.", token.c_str(), tokenToCandidatePairs_.size());
  _setChannelToCandidatePairLocalAddressRemoteAddressChannelNumber(valid, valid->local()->address(),
                                                                  valid->remote()->external(), 0);
  _notifyCandidatePairConnected(valid->candidatePairToken());
  // Makes up for the switch that the nominate receiver skips when it finds only a check pair: now
  // that there is a valid pair, it becomes the default.
  if (valid->isNominated() && !valid->isActive()) {
    QLLog(kGlobalLinkBindingLog, "candidate pair %s is already nominated.", token.c_str());
    _updateDefaultCandidatePair(valid);
    _notifyDefaultUnderlyingLinkChangedError(valid->candidatePairToken(), 0);
  }
  _selectBetterDefaultCandidatePair(valid);
  return true;
}

void HVXGlobalLink::_processRemoteCandidates(const std::vector<std::shared_ptr<HVXStunCandidate>>& candidates) {
  // Without this return an empty list would count as one that no longer holds any stored
  // candidate, and the whole remote list would be removed.
  if (candidates.empty()) {
    QLLog(kGlobalLinkBindingLog, "invalid remote candidate list (empty).");
    return;
  }
  std::vector<std::shared_ptr<HVXStunCandidate>> added;
  for (const std::shared_ptr<HVXStunCandidate>& candidate : candidates) {
    bool known = false;
    for (const std::shared_ptr<HVXStunCandidate>& stored : remoteCandidateList_) known = known || stored->isEqual(*candidate);
    // Compared only with the stored list, so a candidate that is twice in the new list gets here
    // twice; _addCandidateIsRemoteCandidate then refuses the second one.
    if (!known) added.push_back(candidate);
  }
  if (!added.empty()) {
    QLLog(kGlobalLinkBindingLog, "new remote candidates (%zu).", added.size());
    for (const std::shared_ptr<HVXStunCandidate>& candidate : added) {
      if (_addCandidateIsRemoteCandidate(candidate, true)) _addStunCheckPairIsRemoteCandidate(candidate, true);
    }
  }
  // Gone: stored candidates whose IP address the new list no longer holds (ports not compared).
  std::vector<std::shared_ptr<HVXStunCandidate>> removed;
  for (const std::shared_ptr<HVXStunCandidate>& stored : remoteCandidateList_) {
    bool listed = false;
    for (const std::shared_ptr<HVXStunCandidate>& candidate : candidates) {
      // A stored candidate with port 4000 stays if the new list has the same IP address with port
      // 5000. This also keeps peer-reflexive candidates whose port was never listed.
      listed = listed || HVXSockAddrIsEqualAddress(stored->address(), candidate->address());
    }
    if (listed) continue;
    QLLog(kGlobalLinkBindingLog, "remove remote candidate %s.", stored->description().c_str());
    removed.push_back(stored);
  }
  _processRemovedRemoteCandidates(removed);
}

// Walks the pairs first and only collects the tokens of direct ones; erasing them waits until the
// loops are over, since it would invalidate the iterators in use.
void HVXGlobalLink::_processRemovedRemoteCandidates(const std::vector<std::shared_ptr<HVXStunCandidate>>& removed) {
  const auto isRemoved = [&removed](const HVXStunCandidate& candidate) {
    for (const std::shared_ptr<HVXStunCandidate>& gone : removed) {
      if (gone->isEqual(candidate)) return true;
    }
    return false;
  };
  std::vector<std::string> pairTokens;
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    // Relay pairs are matched by the peer's relay-side address. They are not erased here but asked
    // to disconnect, with one request per pair.
    if (pair->isRelayStunCandidatePair()) {
      if (!pair->relayRemote()) continue;
      for (const std::shared_ptr<HVXStunCandidate>& gone : removed) {
        if (!HVXSockAddrIsEqual(pair->relayRemote()->address(), gone->address())) continue;
        QLLog(kGlobalLinkBindingLog, "remote interface is removed, disconnect relay candidate pair %s.", token.c_str());
        _sendUnallocbindRequestStunMessage(token, nullptr);
        break;
      }
      continue;
    }
    if (!isRemoved(*pair->remote())) continue;
    // A pair that was disconnected before is still removed, but its listeners are not told twice.
    if (pair->state() != HVXStunCandidatePair::kStateDisconnected) {
      QLLog(kGlobalLinkBindingLog, "update state (%s->%s) for %s.", HVXStunCandidatePair::stateName(pair->state()),
            HVXStunCandidatePair::stateName(HVXStunCandidatePair::kStateDisconnected), token.c_str());
      pair->setState(HVXStunCandidatePair::kStateDisconnected);
      _notifyCandidatePairDisconnected(token);
    }
    QLLog(kGlobalLinkBindingLog, "remove candidate pair %s.", token.c_str());
    pairTokens.push_back(token);
  }
  std::vector<std::string> checkTokens;
  for (const auto& [token, pair] : tokenToStunCheckPairs_) {
    if (pair->isRelayStunCandidatePair() || !isRemoved(*pair->remote())) continue;
    QLLog(kGlobalLinkBindingLog, "remove stun check pair %s.", token.c_str());
    checkTokens.push_back(token);
  }
  if (!removed.empty()) {
    std::erase_if(remoteCandidateList_, [&](const std::shared_ptr<HVXStunCandidate>& c) { return isRemoved(*c); });
    QLLog(kGlobalLinkBindingLog, "remaining remote candidates: %zu.", remoteCandidateList_.size());
  }
  if (!pairTokens.empty()) {
    const auto gone = [&](const std::shared_ptr<HVXStunCandidatePair>& pair) {
      return std::find(pairTokens.begin(), pairTokens.end(), pair->candidatePairToken()) != pairTokens.end();
    };
    // The three maps share the same pair objects under different keys, so the match is made on the
    // pair's own token. An entry left in one of them would keep a removed pair reachable.
    std::erase_if(tokenToCandidatePairs_, [&](const auto& entry) { return gone(entry.second); });
    std::erase_if(linkIDToCandidatePairs_, [&](const auto& entry) { return gone(entry.second); });
    std::erase_if(channelToCandidatePairs_, [&](const auto& entry) { return gone(entry.second); });
    QLLog(kGlobalLinkBindingLog, "remaining candidate pairs: %zu.", tokenToCandidatePairs_.size());
  }
  for (const std::string& token : checkTokens) {
    tokenToStunCheckPairs_.erase(token);
    // If the old message stayed here, a later check for the same token would take it for a running
    // series and send only a single request.
    runningBindingChecks_.erase(token);
  }
  if (!checkTokens.empty()) {
    QLLog(kGlobalLinkBindingLog, "remaining stun check pairs: %zu.", tokenToStunCheckPairs_.size());
  }
}

void HVXGlobalLink::_nominateCandidatePair(const std::string& token) {
  if (!isInitiator_) return;
  // Raised before the command is sent, because the acknowledgement is accepted only if its count
  // equals nominateCount_.
  ++nominateCount_;
  _updateNominatedCandidatePair(token);
  QLLog(kGlobalLinkBindingLog, "start nomination #%d: %s.", static_cast<int>(nominateCount_), token.c_str());
  _sendCommandMessageOptionsCandidatePairToken(5, {}, token);
}

void HVXGlobalLink::_updateNominatedCandidatePair(const std::string& token) {
  // Both maps are cleared first so that the mark does not stay on an earlier choice. If the token
  // is then found in neither map, no pair is left nominated.
  for (const auto& [held, pair] : tokenToCandidatePairs_) pair->setIsNominated(false);
  for (const auto& [held, pair] : tokenToStunCheckPairs_) pair->setIsNominated(false);
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token);
  if (!pair) {
    auto check = tokenToStunCheckPairs_.find(token);
    if (check != tokenToStunCheckPairs_.end()) pair = check->second;
  }
  if (!pair) return;
  pair->setIsNominated(true);
  QLLog(kGlobalLinkBindingLog, "set nominated flag for %s.", token.c_str());
}

}  // namespace hvx::globallink
