// The device's own addresses changing under a link: new addresses become candidates (probed by
// NAT discovery), vanished ones take their candidates and pairs with them, and the relay set-up
// is looked at again.
#include <algorithm>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr hvx::LogHandle kGlobalLinkAddressLog = OSLogHandleForTransportCategory("GL");

// Entries match by address value rather than by pointer, since a new interface query may describe
// a known address with another object. Null entries never match.
bool globalLinkAddressListHolds(const HVXInterfaceAddressList& list, const HVXSockAddrWrapper& address) {
  return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry && entry->address() == address; });
}

}  // namespace

namespace hvx::globallink {

// Compares the addresses now present (current) with those the link knows (interfaceAddressArray_).
// What is only in current goes to _processNewLocalAddressList, what is only in the array goes to
// _processRemovedLocalAddressList. Must run on the transport queue.
void HVXGlobalLink::handleNetworkAddressChangesHasIPv6AddressChange(bool ipv4Changed, bool ipv6Changed) {
  platform::transportQueue().assertCurrent();
  if (!ipv4Changed && !ipv6Changed) return;
  QLLog(kGlobalLinkAddressLog, "handleNetworkAddressChange (IPv4:%s, IPv6:%s).", ipv4Changed ? "YES" : "NO",
        ipv6Changed ? "YES" : "NO");
  const bool wantsWiFi = !disallowWiFi_;
  const bool wantsCellular = !disallowCellular_;
  HVXInterfaceAddressList current;
  HVXInterfaceAddressList fresh;
  const auto socketOpen = [this](const std::shared_ptr<HVXLink>& udp) {
    // Without a socketOf hook an existing sublink counts as open; with one, a negative descriptor
    // means it has no socket.
    return udp && (!subLinks_.socketOf || subLinks_.socketOf(*udp) >= 0);
  };
  const auto currentOf = [this](const std::shared_ptr<HVXLink>& udp) {
    std::optional<HVXInterfaceAddressList> found;
    if (udp && subLinks_.currentInterfaces) found = subLinks_.currentInterfaces(*udp);
    return found.value_or(HVXInterfaceAddressList{});
  };
  if (ipv4Changed) {
    if (!socketOpen(subLinks_.udp)) {
      _addSocketAndInterfaceAddressWantsWiFiWantsCellular(0, wantsWiFi, wantsCellular);
      current = interfaceAddressArray_;
      // The socket was only just set up, so the whole array is treated as new and each address
      // gets its candidates.
      fresh = interfaceAddressArray_;
    } else {
      current = currentOf(subLinks_.udp);
    }
  }
  if (ipv6Changed) {
    if (!socketOpen(subLinks_.udpv6)) {
      _addSocketAndInterfaceAddressWantsWiFiWantsCellular(1, wantsWiFi, wantsCellular);
      current = interfaceAddressArray_;
      fresh = interfaceAddressArray_;
    } else {
      const HVXInterfaceAddressList v6 = currentOf(subLinks_.udpv6);
      // Appended rather than assigned: when both families changed, losing the IPv4 entries here
      // would make every known IPv4 address look removed.
      current.insert(current.end(), v6.begin(), v6.end());
    }
  }
  for (const std::shared_ptr<HVXInterfaceAddress>& entry : current) {
    // The second test keeps an address that is listed twice in current from being added twice.
    if (entry && !globalLinkAddressListHolds(interfaceAddressArray_, entry->address()) &&
        !globalLinkAddressListHolds(fresh, entry->address())) {
      fresh.push_back(entry);
    }
  }
  if (!fresh.empty()) {
    QLLog(kGlobalLinkAddressLog, "new local address list: %zu address(es).", fresh.size());
    _processNewLocalAddressList(fresh);
  }
  // With both families changed only IPv4 addresses count as removed.
  const int removedFamily = ipv4Changed ? AF_INET : AF_INET6;
  HVXInterfaceAddressList removed;
  for (const std::shared_ptr<HVXInterfaceAddress>& entry : interfaceAddressArray_) {
    if (!entry || globalLinkAddressListHolds(current, entry->address())) continue;
    if (entry->address().sa()->sa_family == removedFamily) removed.push_back(entry);
  }
  if (!removed.empty()) {
    QLLog(kGlobalLinkAddressLog, "removed local address list: %zu address(es).", removed.size());
    // New addresses were handled first, so their candidates are already in place when pairs on the
    // vanished ones are torn down. The relay set-up runs once, after both steps.
    _processRemovedLocalAddressList(removed);
    _setupRelayConnectionForNetworkAddressChanges();
  } else if (!fresh.empty()) {
    _setupRelayConnectionForNetworkAddressChanges();
  }
}

// Records the addresses, then builds a host candidate for each usable one and, for IPv4, also asks
// for its reflexive address. Pairs for checking are formed at once from the host candidates.
void HVXGlobalLink::_processNewLocalAddressList(const HVXInterfaceAddressList& added) {
  for (const std::shared_ptr<HVXInterfaceAddress>& entry : added) {
    // Link-local addresses are recorded too, although they get no candidate below; otherwise every
    // later change would report them as new again.
    if (entry && !globalLinkAddressListHolds(interfaceAddressArray_, entry->address())) {
      interfaceAddressArray_.push_back(entry);
    }
  }
  QLLog(kGlobalLinkAddressLog, "current local address list: %zu address(es).", interfaceAddressArray_.size());
  std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance();
  bool anyAccepted = false;
  bool anyIPv4 = false;
  for (const std::shared_ptr<HVXInterfaceAddress>& entry : added) {
    if (!entry || HVXSockAddrIsLinkLocal(entry->address().sa())) continue;
    const sockaddr* address = entry->address().sa();
    const bool cellular = entry->isCellular();
    // Radio values are capped at 8, so 11 becomes 8, and 8 also stands in when there is no
    // monitor. Interfaces that are not cellular use 0.
    const uint64_t rat = cellular ? std::min<uint64_t>(monitor ? monitor->radioAccessTechnology() : 8, 8) : 0;
    const uint32_t mtu = _calculateLocalMTUIsCellularIsRelay(address->sa_family == AF_INET6, cellular, false);
    const auto index = static_cast<int32_t>(entry->index());
    anyAccepted = true;
    auto host = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, rat, mtu, index, address, address);
    // Check pairs are built only if the candidate was accepted into the list.
    if (_addCandidateIsRemoteCandidate(host, false)) _addStunCheckPairIsRemoteCandidate(host, false);
    // IPv6 addresses stop here with their host candidate; no discovery request is made for them.
    if (address->sa_family != AF_INET) continue;
    anyIPv4 = true;
    if (forceTrexa_) continue;
    // The external address is null because it is not known when the request is sent, whereas the
    // host candidate above uses its own address for both.
    auto reflexive = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeServerReflexive, kHVXStunTransportUDP, rat, mtu, index, address, nullptr);
    if (_getNexnatServerAddress()) _sendNexnatRequestCandidate(nullptr, reflexive);
  }
  if (!anyAccepted) {
    QLLog(kGlobalLinkAddressLog, "no new valid local address is found, ignore.");
    return;
  }
  // Called once after the loop, when the requests for all the new addresses have been issued.
  updateNexnatDiscoveryDone();
  // No request was sent for an IPv6-only list, so there is no discovery result to wait for and the
  // peer is told straight away.
  if (!anyIPv4) {
    QLLog(kGlobalLinkAddressLog, "new address list is IPv6 only, send connection data.");
    _sendConnectionDataWithRemovedAddressList(nullptr);
  }
}

// Works in two phases: matches are collected first and erased afterwards, because erasing from a
// table inside its own range-for would invalidate the iterator. The interface array is pruned near
// the end, and a new default is chosen last, when the removed pairs can no longer be picked.
void HVXGlobalLink::_processRemovedLocalAddressList(const HVXInterfaceAddressList& removed) {
  std::vector<std::string> pairTokens;
  std::vector<std::string> checkTokens;
  std::vector<std::shared_ptr<HVXStunCandidate>> candidates;
  bool wasDefault = false;
  bool wasNominated = false;
  for (const std::shared_ptr<HVXInterfaceAddress>& entry : removed) {
    if (!entry) continue;
    const sockaddr* gone = entry->address().sa();
    for (const auto& [token, pair] : tokenToCandidatePairs_) {
      if (!HVXSockAddrIsEqualAddress(pair->local()->address(), gone)) continue;
      QLLog(kGlobalLinkAddressLog, "remove candidate pair %s.", token.c_str());
      pairTokens.push_back(token);
      // Notified while the pair is still in the tables, so it can still be looked up by its token.
      _notifyCandidatePairDisconnected(token);
      // The flags accumulate over all removed pairs and must be read now, since the pairs leave
      // the tables below.
      wasDefault = wasDefault || pair->isActive();
      wasNominated = wasNominated || pair->isNominated();
    }
    for (const auto& [token, pair] : tokenToStunCheckPairs_) {
      if (!HVXSockAddrIsEqualAddress(pair->local()->address(), gone)) continue;
      QLLog(kGlobalLinkAddressLog, "remove stun check pair %s.", token.c_str());
      checkTokens.push_back(token);
    }
    for (const std::shared_ptr<HVXStunCandidate>& candidate : localCandidateList_) {
      if (!HVXSockAddrIsEqualAddress(candidate->address(), gone)) continue;
      QLLog(kGlobalLinkAddressLog, "remove local candidate %s.", candidate->description().c_str());
      candidates.push_back(candidate);
    }
  }
  // Their local address is gone: no release is sent for these pairs.
  if (!pairTokens.empty()) {
    const auto goneToken = [&](const std::string& token) {
      return std::find(pairTokens.begin(), pairTokens.end(), token) != pairTokens.end();
    };
    std::erase_if(tokenToCandidatePairs_, [&](const auto& entry) { return goneToken(entry.first); });
    // The link ID and channel tables refer to the same pairs under other keys, so they are matched
    // by the pair's token. An entry left behind would keep a removed pair reachable.
    std::erase_if(linkIDToCandidatePairs_,
                  [&](const auto& entry) { return goneToken(entry.second->candidatePairToken()); });
    std::erase_if(channelToCandidatePairs_,
                  [&](const auto& entry) { return goneToken(entry.second->candidatePairToken()); });
    QLLog(kGlobalLinkAddressLog, "remaining candidate pairs: %zu.", tokenToCandidatePairs_.size());
  }
  for (const std::string& token : checkTokens) {
    tokenToStunCheckPairs_.erase(token);
    // A binding check still running for an erased pair is dropped with it, under the same token.
    runningBindingChecks_.erase(token);
  }
  if (!checkTokens.empty()) {
    QLLog(kGlobalLinkAddressLog, "remaining stun check pairs: %zu.", tokenToStunCheckPairs_.size());
  }
  if (!candidates.empty()) {
    std::erase_if(localCandidateList_, [&](const auto& candidate) {
      // Compares pointers, which is enough because the collected candidates came from this same
      // list.
      return std::find(candidates.begin(), candidates.end(), candidate) != candidates.end();
    });
    QLLog(kGlobalLinkAddressLog, "remaining local candidates: %zu.", localCandidateList_.size());
    // The peer is told only if a candidate really went; a vanished address that never had one,
    // such as a link-local address, sends nothing.
    _sendConnectionDataWithRemovedAddressList(&removed);
  }
  std::erase_if(interfaceAddressArray_, [&](const auto& entry) {
    return entry && globalLinkAddressListHolds(removed, entry->address());
  });
  QLLog(kGlobalLinkAddressLog, "remaining local address list: %zu address(es).", interfaceAddressArray_.size());
  // Losing a pair that was neither default nor nominated leaves the current choice untouched.
  if (!wasDefault && !wasNominated) return;
  QLLog(kGlobalLinkAddressLog, "default/nominated link is removed(default:%s, nominated:%s).", wasDefault ? "YES" : "NO",
        wasNominated ? "YES" : "NO");
  // With no connected pair left there is nothing to switch to.
  if (!_hasConnectedCandidatePair() || isPelluxCall_) return;
  // A forceTrexa_ link simply takes the next connected pair, while other links run the full
  // default selection again.
  if (forceTrexa_) {
    if (std::shared_ptr<HVXStunCandidatePair> next = _nextConnectedCandidatePair()) {
      QLLog(kGlobalLinkAddressLog, "default candidate pair is removed, switch to %s.",
            next->candidatePairToken().c_str());
      _updateDefaultCandidatePair(next);
    }
  } else {
    _selectDefaultCandidatePair();
  }
}

}  // namespace hvx::globallink
