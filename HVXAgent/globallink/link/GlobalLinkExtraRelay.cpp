// Further relay allocations an inviting call asks for: over the TCP and TLS relays while a UDP
// relay session is still connecting, and for an interface combination (Wi-Fi, cellular) that no
// pair carrying traffic covers yet.
#include <string>

#include "HVXAgent/globallink/api/HVXGlobalLinkAllocations.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace {

// Picks a relay route that a running call lacks and asks the allocator for it. The delayed checks
// read the link's state on the transport thread, the allocator is called on the main queue, and
// its answer returns to the transport thread, so values the main blocks need are copied into them.
// HVXGlobalLinkNewRelayLinkType makes the choice from three bit sets alone. hasPendingAllocation_
// lets one chosen type be outstanding at a time, and the request IDs gathered in
// targetedAllocations_ are what a later connect is matched against.
constexpr hvx::LogHandle kGlobalLinkExtraRelayLog = OSLogHandleForTransportCategory("GL");
constexpr double kGlobalLinkExtraRelayTCPDelay = 3;
// Two seconds longer than the TCP delay, so when both are scheduled together the TCP relay gets a
// head start.
constexpr double kGlobalLinkExtraRelaySSLDelay = 5;
constexpr double kGlobalLinkExtraRelayAddressChangeDelay = 10;

// The type a pair adds by whether its local and remote candidates are cellular.
uint8_t globalLinkExtraRelayPairLinkType(bool localCellular, bool remoteCellular) {
  // Both-cellular is tested first because either single test below would match it too. The local
  // side gives the first letter: cellular local with Wi-Fi remote is CW.
  if (localCellular && remoteCellular) return kHVXGlobalLinkRelayLinkCC;
  if (localCellular) return kHVXGlobalLinkRelayLinkCW;
  if (remoteCellular) return kHVXGlobalLinkRelayLinkWC;
  return kHVXGlobalLinkRelayLinkWW;
}

const char* globalLinkExtraRelayTransportName(int64_t transport) {
  return transport == kHVXStunTransportTCPRelay ? "TCPRelay" : "SSLRelay";
}

}  // namespace

// Returns a single link type bit to add, or 0 for none. Wi-Fi to Wi-Fi is wanted first; once it is
// in use, one link with cellular in it is wanted beside it. A second missing type has to wait for
// a later call.
uint8_t HVXGlobalLinkNewRelayLinkType(uint8_t inUse, uint8_t local, uint8_t remote) {
  const auto has = [](uint8_t set, uint8_t bit) { return (set & bit) != 0; };
  const bool localC = has(local, kHVXGlobalLinkInterfaceCellular);
  const bool localW = has(local, kHVXGlobalLinkInterfaceWiFi);
  const bool remoteC = has(remote, kHVXGlobalLinkInterfaceCellular);
  const bool remoteW = has(remote, kHVXGlobalLinkInterfaceWiFi);
  const bool ww = has(inUse, kHVXGlobalLinkRelayLinkWW);
  const bool wc = has(inUse, kHVXGlobalLinkRelayLinkWC);
  const bool cw = has(inUse, kHVXGlobalLinkRelayLinkCW);
  const bool cc = has(inUse, kHVXGlobalLinkRelayLinkCC);
  if (ww) {
    if (cc) return 0;
    // Cellular on both sides leads to CC even while CW or WC is in use. With WW and CW in use and
    // both interfaces on each side the answer is CC, and the next call stops at the cc test above.
    if (localC && remoteC) return kHVXGlobalLinkRelayLinkCC;
    if (localC) return cw ? 0 : kHVXGlobalLinkRelayLinkCW;
    return remoteC && !wc ? kHVXGlobalLinkRelayLinkWC : 0;
  }
  // WW is possible but not in use, so it wins over the rest: CC in use with both interfaces on
  // each side gives WW.
  if (localW && remoteW) return kHVXGlobalLinkRelayLinkWW;
  if (localW) {
    // A remote set without Wi-Fi counts as cellular here, an empty one included. Once WC is in
    // use, CC follows if the local side has cellular as well.
    if (!wc) return kHVXGlobalLinkRelayLinkWC;
    return localC && !cc ? kHVXGlobalLinkRelayLinkCC : 0;
  }
  if (!remoteW) return cc ? 0 : kHVXGlobalLinkRelayLinkCC;
  if (!cw) return kHVXGlobalLinkRelayLinkCW;
  return remoteC && !cc ? kHVXGlobalLinkRelayLinkCC : 0;
}

// Names exactly one type. Zero or a union of bits matches no case and gives no text, which the
// caller logs as (null).
std::optional<std::string> HVXGlobalLinkLinkTypeMaskToString(uint8_t linkType) {
  switch (linkType) {
    case kHVXGlobalLinkRelayLinkWW: return "W-W";
    case kHVXGlobalLinkRelayLinkWC: return "W-C";
    case kHVXGlobalLinkRelayLinkCW: return "C-W";
    case kHVXGlobalLinkRelayLinkCC: return "C-C";
    default: return std::nullopt;
  }
}

namespace {

// "[A, B]" from the names of the set's bits in the order given.
std::string globalLinkExtraRelaySetText(uint8_t set, std::initializer_list<std::pair<uint8_t, const char*>> names) {
  std::string text = "[";
  bool first = true;
  for (const auto& [bit, name] : names) {
    if ((set & bit) == 0) continue;
    if (!first) text += ", ";
    text += name;
    first = false;
  }
  return text + "]";
}

}  // namespace

std::string HVXGlobalLinkInterfaceTypeListToString(uint8_t interfaces) {
  return globalLinkExtraRelaySetText(interfaces,
                                     {{kHVXGlobalLinkInterfaceWiFi, "W"}, {kHVXGlobalLinkInterfaceCellular, "C"}});
}

std::string HVXGlobalLinkLinkTypeListToString(uint8_t linkTypes) {
  return globalLinkExtraRelaySetText(linkTypes, {{kHVXGlobalLinkRelayLinkWW, "W-W"},
                                                 {kHVXGlobalLinkRelayLinkWC, "W-C"},
                                                 {kHVXGlobalLinkRelayLinkCW, "C-W"},
                                                 {kHVXGlobalLinkRelayLinkCC, "C-C"}});
}

namespace hvx::globallink {

// The delay runs on the main queue, the state is judged on the transport thread once it has
// passed, and the request goes out from the main queue again. A link that connected, failed or was
// invalidated meanwhile asks for nothing. The blocks hold the link strongly, so it lives at least
// until they have run.
void HVXGlobalLink::_requestNonUDPRelayAllocationRelaySessionID(int64_t transport, const std::string& relaySessionID) {
  if (transport != kHVXStunTransportTCPRelay && transport != kHVXStunTransportSSLRelay) return;
  const double delay = transport == kHVXStunTransportTCPRelay ? kGlobalLinkExtraRelayTCPDelay
                                                               : kGlobalLinkExtraRelaySSLDelay;
  std::shared_ptr<HVXGlobalLink> self = shared_from_this();
  platform::Queue::main().after(delay, [self, transport, relaySessionID] {
    HVXTransportThreadAddBlock([self, transport, relaySessionID](bool cancelled) {
      if (cancelled || self->isInvalidated_) return;
      if (self->state_ != HVXLinkStateConnecting) {
        QLLog(kGlobalLinkExtraRelayLog, "skip TCP/TCP-SSL relay set up, GL state [%s].",
              HVXLinkStateString(self->state_));
        return;
      }
      // Both fields are copied while still on the transport thread, so the main block does not
      // read them from the link. The accepted session serves the log line; the request carries
      // relaySessionID.
      platform::Queue::main().async([self, transport, relaySessionID, cbuuid = self->cbuuid_,
                                     accepted = self->acceptedRelaySessionID_] {
        QLLog(kGlobalLinkExtraRelayLog, "set up %s session: %s", globalLinkExtraRelayTransportName(transport),
              accepted.value_or("(null)").c_str());
        // False, because this path never set hasPendingAllocation_: a failure here must not clear
        // a flag that another request holds.
        self->requestAdditionalAllocation(cbuuid, relaySessionID, false);
      });
    });
  });
}

void HVXGlobalLink::_setupRelayConnectionIfNecessary() {
  if (!isPelluxCall_ || !isInitiator_ || forceTrexa_) {
    QLLog(kGlobalLinkExtraRelayLog, "skip set up new relay (Pellux:%s, Initiator:%s, forceRelay:%s).",
          isPelluxCall_ ? "YES" : "NO", isInitiator_ ? "YES" : "NO", forceTrexa_ ? "YES" : "NO");
    return;
  }
  if (cbuuid_ == kHVXDefaultPairedDeviceID) {
    QLLog(kGlobalLinkExtraRelayLog, "skip set up new relay for %s.", cbuuid_.c_str());
    return;
  }
  if (state_ != HVXLinkStateConnected) {
    QLLog(kGlobalLinkExtraRelayLog, "skip set up new relay, link state [%s].", HVXLinkStateString(state_));
    return;
  }
  if (hasPendingAllocation_) {
    QLLog(kGlobalLinkExtraRelayLog, "skip set up new relay, allocation is pending.");
    return;
  }
  // A candidate that is not cellular counts as Wi-Fi whatever its interface is, and an empty list
  // gives the empty set.
  const auto interfaceSet = [](const std::vector<std::shared_ptr<HVXStunCandidate>>& candidates) {
    uint8_t set = 0;
    for (const auto& candidate : candidates) {
      set |= candidate->isCellularStunCandidate() ? kHVXGlobalLinkInterfaceCellular : kHVXGlobalLinkInterfaceWiFi;
    }
    return set;
  };
  const uint8_t local = interfaceSet(localCandidateList_);
  const uint8_t remote = interfaceSet(remoteCandidateList_);
  uint8_t inUse = 0;
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    // Relay and direct pairs reach their working state under different names. A pair in another
    // state is not counted, so its interface combination can be asked for again.
    const bool carries = pair->isRelayStunCandidatePair() ? pair->state() == HVXStunCandidatePair::kStateConnected
                                                          : pair->state() == HVXStunCandidatePair::kStateSucceeded;
    if (!carries) continue;
    inUse |= globalLinkExtraRelayPairLinkType(pair->local()->isCellularStunCandidate(),
                                              pair->remote()->isCellularStunCandidate());
  }
  QLLog(kGlobalLinkExtraRelayLog, "interface type list L:%s, R:%s, link type list: %s.",
        HVXGlobalLinkInterfaceTypeListToString(local).c_str(), HVXGlobalLinkInterfaceTypeListToString(remote).c_str(),
        HVXGlobalLinkLinkTypeListToString(inUse).c_str());
  const uint8_t newType = HVXGlobalLinkNewRelayLinkType(inUse, local, remote);
  if (newType == 0) {
    QLLog(kGlobalLinkExtraRelayLog, "set up new relay is not needed.");
    return;
  }
  // Set before the hop to the main queue, so a second call made before that block runs stops at
  // the pending check. It is cleared when session information reaches the connect, or when no
  // request could be made.
  hasPendingAllocation_ = true;
  std::shared_ptr<HVXGlobalLink> self = shared_from_this();
  const std::optional<std::string> relaySessionID = acceptedRelaySessionID_;
  platform::Queue::main().async([self, newType, relaySessionID, cbuuid = cbuuid_] {
    QLLog(kGlobalLinkExtraRelayLog, "set up new relay link type [%s], accepted session %s.",
          HVXGlobalLinkLinkTypeMaskToString(newType).value_or("(null)").c_str(),
          relaySessionID.value_or("(null)").c_str());
    self->requestAdditionalAllocation(cbuuid, relaySessionID, true);
  });
}

void HVXGlobalLink::_setupRelayConnectionForNetworkAddressChanges() {
  if (!_hasConnectedCandidatePair()) {
    QLLog(kGlobalLinkExtraRelayLog, "all links are removed due to interface change, set up TX link now.");
    _setupRelayConnectionIfNecessary();
    return;
  }
  QLLog(kGlobalLinkExtraRelayLog, "delay additional relay set up for %.0f seconds.",
        kGlobalLinkExtraRelayAddressChangeDelay);
  std::shared_ptr<HVXGlobalLink> self = shared_from_this();
  platform::Queue::main().after(kGlobalLinkExtraRelayAddressChangeDelay, [self] {
    // The conditions are judged afresh after the wait, not when the address changed. Several
    // changes each schedule a check of their own, and the pending flag keeps these from piling up
    // requests.
    HVXTransportThreadAddBlock([self](bool cancelled) {
      if (cancelled || self->isInvalidated_) return;
      self->_setupRelayConnectionIfNecessary();
    });
  });
}

// Must run on the main queue. A missing allocator and an allocator that returns no ID take the
// same path: nothing is recorded. A returned ID is stored on the transport thread, where
// _chooseRelayRemoteAddress later looks it up to mark the session as accepted.
void HVXGlobalLink::requestAdditionalAllocation(const std::string& cbuuid,
                                                const std::optional<std::string>& relaySessionID,
                                                bool clearsPendingWithoutRequest) {
  platform::Queue::main().assertCurrent();
  std::optional<std::string> requestID;
  if (std::shared_ptr<HVXGlobalLinkAllocations> allocator = HVXGlobalLinkAllocations::sharedInstance()) {
    requestID = allocator->getAdditionalAllocationForAddressSelfAddressRelaySessionID(cbuuid, 0, relaySessionID);
  }
  std::shared_ptr<HVXGlobalLink> self = shared_from_this();
  HVXTransportThreadAddBlock([self, requestID, clearsPendingWithoutRequest](bool cancelled) {
    if (cancelled) return;
    if (!requestID) {
      // Without a request no session information will come to clear the flag, and no further
      // extra relay could be asked for during the call.
      if (clearsPendingWithoutRequest) self->hasPendingAllocation_ = false;
      QLLog(kGlobalLinkExtraRelayLog, "no additional allocation was requested.");
      return;
    }
    self->targetedAllocations_.push_back(*requestID);
    std::string list;
    for (const std::string& id : self->targetedAllocations_) list += (list.empty() ? "" : ", ") + id;
    QLLog(kGlobalLinkExtraRelayLog, "targeted allocation request IDs:(%s)", list.c_str());
  });
}

}  // namespace hvx::globallink
