// Candidate pairs: queries, the better-pair rule, the default pair, discards, the channel
// table, the local MTU and the pair and link events.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "HVXAgent/globallink/commands/HVXGlobalLinkMessage.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace {

// Keeps the candidate pairs in a table keyed by token, in the order they were added, and decides
// which pair carries the link's traffic. On the initiator, ready pairs are compared one against
// another and the winner is passed on for nomination by its token. Making a pair the default
// copies its addresses, channel number and transport into the link's own fields, which later path
// checks compare against. isPelluxCall_ splits the work: it turns the selection here off and the
// numbered link events to the delegate on. Discarding closes direct pairs at once, but for relay
// pairs it sends a request and leaves their state alone.
constexpr hvx::LogHandle kGlobalLinkPairsLog = OSLogHandleForTransportCategory("GL");

// True for the three private IPv4 ranges 10/8, 172.16/12 and 192.168/16. A null address or another
// family gives false, so callers may pass an IPv6 address without checking first.
bool globalLinkPairsIsPrivateIPv4(const sockaddr* address) {
  if (!address || address->sa_family != AF_INET) return false;
  // The shifts below need the first octet in the top bits, hence the conversion to host order.
  const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

// The codes go into the link attributes as the IP family; a null address or a family other than
// IPv4 and IPv6 is reported as 0.
int64_t globalLinkPairsFamilyCode(const sockaddr* address) {
  if (!address) return 0;
  if (address->sa_family == AF_INET) return 1;
  if (address->sa_family == AF_INET6) return 2;
  return 0;
}

const char* globalLinkPairsTransportName(int64_t transport) {
  switch (transport) {
    case 1: return "UDP";
    case 2: return "UDPRelay";
    case 3: return "TCPRelay";
    case 4: return "SSLRelay";
    default: return "Unknown";
  }
}

}  // namespace

namespace hvx::globallink {

std::string HVXGlobalLink::channelKey(const sockaddr* local, const sockaddr* remote, uint16_t channelNumber) const {
  return HVXCandidatePairChannelKeyCreate(local, remote, channelNumber);
}

// A pair whose token is already held replaces the old one in the same slot; a new token goes to
// the end. The order matters, because the queries below return the first match and selection
// starts from it. The pair must not be null.
void HVXGlobalLink::addCandidatePair(const std::shared_ptr<HVXStunCandidatePair>& pair) {
  const std::string token = pair->candidatePairToken();
  for (auto& [existing, held] : tokenToCandidatePairs_) {
    if (existing == token) {
      held = pair;
      return;
    }
  }
  tokenToCandidatePairs_.emplace_back(token, pair);
}

std::shared_ptr<HVXStunCandidatePair> HVXGlobalLink::candidatePairForToken(const std::string& token) const {
  for (const auto& [existing, pair] : tokenToCandidatePairs_) {
    if (existing == token) return pair;
  }
  return nullptr;
}

// Accepts either state for both kinds of pair, so it is looser than _nextConnectedCandidatePair: a
// relay pair that is only in kStateSucceeded counts here but is not returned there.
bool HVXGlobalLink::_hasConnectedCandidatePair() const {
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (pair->state() == HVXStunCandidatePair::kStateSucceeded || pair->state() == HVXStunCandidatePair::kStateConnected)
      return true;
  }
  return false;
}

std::shared_ptr<HVXStunCandidatePair> HVXGlobalLink::_nextConnectedCandidatePair() const {
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    // Readiness depends on the kind: a relay pair must have reached kStateConnected, while a
    // direct pair is ready at kStateSucceeded. _selectDefaultCandidatePair repeats this test, so
    // the two must change together.
    const bool ready = pair->isRelayStunCandidatePair() ? pair->state() == HVXStunCandidatePair::kStateConnected
                                                        : pair->state() == HVXStunCandidatePair::kStateSucceeded;
    if (ready) return pair;
  }
  return nullptr;
}

bool HVXGlobalLink::_hasConnectingRelayCandidatePair() const {
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (pair->isRelayStunCandidatePair() && pair->state() == HVXStunCandidatePair::kStateInProgress) return true;
  }
  return false;
}

bool HVXGlobalLink::_hasConnectedRelayCandidatePair() const {
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (pair->isRelayStunCandidatePair() && pair->state() == HVXStunCandidatePair::kStateConnected) return true;
  }
  return false;
}

// Returns true when candidate should replace current; the argument order matters. The checks run
// from the most to the least important, and the first one that favours the candidate decides. A
// check that favours the current pair does not end the comparison, it only falls through to the
// next. Two pairs equal on every check give false, so the current one stays.
bool HVXGlobalLink::_isBetterCandidatePairNewCandidatePair(const HVXStunCandidatePair& current,
                                                           const HVXStunCandidatePair& candidate) const {
  const bool currentLocalCellular = current.local()->radioAccessTechnology() != 0;
  const bool candidateLocalCellular = candidate.local()->radioAccessTechnology() != 0;
  // A current pair on a local cellular interface loses to a candidate that is not on one. The
  // remote side is looked at only when both local sides are alike in this.
  if (currentLocalCellular != candidateLocalCellular) {
    if (currentLocalCellular) return true;
  } else if (current.remote()->radioAccessTechnology() != 0 && candidate.remote()->radioAccessTechnology() == 0) {
    return true;
  }
  // A pair without a channel number beats one that has a channel, which is what relay pairs made
  // by the re-allocation code carry.
  if (current.channelNumber() != 0 && candidate.channelNumber() == 0) return true;
  if (current.local()->address()->sa_family == AF_INET6 && candidate.local()->address()->sa_family == AF_INET)
    return true;
  const bool candidatePrivate = candidate.local()->address()->sa_family == AF_INET &&
                                globalLinkPairsIsPrivateIPv4(candidate.local()->address()) &&
                                globalLinkPairsIsPrivateIPv4(candidate.remote()->external());
  const bool currentPrivate = globalLinkPairsIsPrivateIPv4(current.local()->address()) &&
                              globalLinkPairsIsPrivateIPv4(current.remote()->external());
  return candidatePrivate && !currentPrivate;
}

// Holds one new candidate against the pair already nominated. With no nominated pair in the table
// nothing happens, as the first choice belongs to _selectDefaultCandidatePair.
void HVXGlobalLink::_selectBetterDefaultCandidatePair(const std::shared_ptr<HVXStunCandidatePair>& candidate) {
  if (!isInitiator_ || isPelluxCall_ || forceTrexa_ || !candidate) return;
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (!pair->isNominated()) continue;
    if (_isBetterCandidatePairNewCandidatePair(*pair, *candidate)) {
      QLLog(kGlobalLinkPairsLog, "select better candidate pair %s.", candidate->description().c_str());
      _nominateCandidatePair(candidate->candidatePairToken());
    }
    // Only the first nominated pair is compared. Leaving here also means the walk does not go on
    // after the nomination call.
    return;
  }
}

// Starts from the first ready pair and lets each other ready pair challenge the best so far. Ties
// keep the earlier pair, so table order decides between equals. The nomination waits until the
// walk is over.
void HVXGlobalLink::_selectDefaultCandidatePair() {
  if (!isInitiator_ || isPelluxCall_ || forceTrexa_) return;
  std::shared_ptr<HVXStunCandidatePair> best = _nextConnectedCandidatePair();
  if (!best) return;
  QLLog(kGlobalLinkPairsLog, "currentBestPair: %s.", best->description().c_str());
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    const bool ready = pair->isRelayStunCandidatePair() ? pair->state() == HVXStunCandidatePair::kStateConnected
                                                        : pair->state() == HVXStunCandidatePair::kStateSucceeded;
    if (!ready || pair == best) continue;
    if (_isBetterCandidatePairNewCandidatePair(*best, *pair)) {
      best = pair;
      QLLog(kGlobalLinkPairsLog, "new currentBestPair: %s", best->description().c_str());
    }
  }
  QLLog(kGlobalLinkPairsLog, "selected best candidate pair %s.", best->description().c_str());
  _nominateCandidatePair(best->candidatePairToken());
}

// A pair is the default path when its local address, the remote's external address and the channel
// number all match the stored defaults. The channel number is needed because pairs can share both
// addresses; the interface index is not compared.
bool HVXGlobalLink::isDefaultPath(const HVXStunCandidatePair& pair) const {
  return HVXSockAddrIsEqual(pair.local()->address(), reinterpret_cast<const sockaddr*>(&defaultSource_)) &&
         HVXSockAddrIsEqual(pair.remote()->external(), reinterpret_cast<const sockaddr*>(&defaultDestination_)) &&
         pair.channelNumber() == defaultChannelNumber_;
}

// Must run on the transport queue. Deactivates the pair on the old default path, copies the new
// path into the link and marks the pair active and nominated. Passing the pair that is already the
// default is fine: it is switched off and then on again.
void HVXGlobalLink::_updateDefaultCandidatePair(const std::shared_ptr<HVXStunCandidatePair>& pair) {
  platform::transportQueue().assertCurrent();
  if (!pair || isInvalidated_) return;
  // An index of -1 means no default has been set yet, so there is nothing to deactivate. This loop
  // must come before the default fields are overwritten, since isDefaultPath compares against
  // them.
  if (defaultSourceIfIndex_ != -1) {
    for (const auto& [token, held] : tokenToCandidatePairs_) {
      if (!isDefaultPath(*held)) continue;
      held->setIsActive(false);
      // The link's packet times belong to the default path, so they are handed to the outgoing
      // pair before another pair takes over.
      held->setLastOutgoingPacketTime(lastOutgoingPacket_);
      held->setLastIncomingPacketTime(lastIncomingPacket_);
      QLLog(kGlobalLinkPairsLog, "deactivate candidate pair %s.", held->description().c_str());
    }
  }
  defaultSourceIfIndex_ = pair->local()->index();
  std::memset(&defaultSource_, 0, sizeof defaultSource_);
  std::memset(&defaultDestination_, 0, sizeof defaultDestination_);
  // Each copy reads the full size of the destination, so both addresses must be non-null and
  // backed by storage at least that large.
  std::memcpy(&defaultSource_, pair->local()->address(), sizeof defaultSource_);
  std::memcpy(&defaultDestination_, pair->remote()->external(), sizeof defaultDestination_);
  defaultChannelNumber_ = pair->channelNumber();
  defaultStunTransport_ = pair->local()->transport();
  // The lookup uses the address family and transport stored just above, so it has to follow them.
  defaultLink_ = _getLinkStunTransport(defaultSource_.ss_family, defaultStunTransport_);
  pair->setIsActive(true);
  if (!pair->isNominated()) {
    pair->setIsNominated(true);
    QLLog(kGlobalLinkPairsLog, "set nominated flag for %s.", pair->description().c_str());
  }
  QLLog(kGlobalLinkPairsLog, "update default candidate pair [%s] %s.",
        globalLinkPairsTransportName(defaultStunTransport_), pair->description().c_str());
}

// Direct pairs are set to disconnected and announced here. Relay pairs are touched only with
// includeRelay; they keep their state while the unallocbind request goes out.
void HVXGlobalLink::_discardCandidatePairsWithOption(bool includeRelay) {
  QLLog(kGlobalLinkPairsLog, "_discardCandidatePairsWithOption (includeRelay:%s).", includeRelay ? "YES" : "NO");
  // A copy: the release and the events may change the table.
  const auto pairs = tokenToCandidatePairs_;
  for (const auto& [token, pair] : pairs) {
    if (pair->isRelayStunCandidatePair()) {
      // Relies on the order of the state values: a relay pair in a state past kStateConnected gets
      // no further request.
      if (!includeRelay || pair->state() > HVXStunCandidatePair::kStateConnected) continue;
      QLLog(kGlobalLinkPairsLog, "disconnect relay candidate pair %s.", pair->description().c_str());
      pair->stopSessionConnectedTimer();
      _sendUnallocbindRequest(token);
    } else if (pair->state() != HVXStunCandidatePair::kStateDisconnected) {
      QLLog(kGlobalLinkPairsLog, "update state (%s->%s) for %s.", HVXStunCandidatePair::stateName(pair->state()),
            HVXStunCandidatePair::stateName(HVXStunCandidatePair::kStateDisconnected), pair->description().c_str());
      pair->setState(HVXStunCandidatePair::kStateDisconnected);
      _notifyCandidatePairDisconnected(token);
    }
  }
}

// Direct pairs go first, so a pair that still counts as connected afterwards is a relay. In that
// case the relays are asked to release and the link is not reported down here; otherwise it is
// reported down at once with code 0.
void HVXGlobalLink::_discardAllCandidatePairs() {
  QLLog(kGlobalLinkPairsLog, "discard all candidate pairs.");
  _discardCandidatePairsWithOption(false);
  if (_hasConnectedCandidatePair()) {
    _discardCandidatePairsWithOption(true);
  } else {
    _notifyLinkDisconnectedWithError(0);
  }
}

void HVXGlobalLink::_discardNonAcceptedCandidatePairs() {
  if (!isInitiator_) return;
  QLLog(kGlobalLinkPairsLog, "start to discard non-accepted candidate pairs.");
  for (const std::shared_ptr<HVXStunCandidatePair>& pair : nonAcceptedTXSessions_) {
    const std::string token = pair->candidatePairToken();
    QLLog(kGlobalLinkPairsLog, "disconnect non-accepted relay candidate pair %s.", token.c_str());
    _sendUnallocbindRequest(token);
  }
  // Emptying the list keeps a later call from sending the same requests again.
  nonAcceptedTXSessions_.clear();
}

// The key includes the remote address, so two servers using the same channel number have separate
// entries. Setting the same key again replaces the pair.
void HVXGlobalLink::_setChannelToCandidatePairLocalAddressRemoteAddressChannelNumber(
    const std::shared_ptr<HVXStunCandidatePair>& pair, const sockaddr* local, const sockaddr* remote,
    uint16_t channelNumber) {
  const std::string key = channelKey(local, remote, channelNumber);
  channelToCandidatePairs_[key] = pair;
  QLLog(kGlobalLinkPairsLog, "set channel %s.", key.c_str());
}

// Starts from a base for the IP version, lets the cellular monitor lower it, then takes 4 off for
// a relay. For IPv4 over a relay, a cellular value of 1400 gives 1396, while 1500 is above the
// base and leaves 1422 - 4 = 1418.
uint32_t HVXGlobalLink::_calculateLocalMTUIsCellularIsRelay(bool isIPv6, bool isCellular, bool isRelay) const {
  uint32_t mtu = isIPv6 ? 1232 : 1422;
  if (isCellular) {
    if (std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance()) {
      const uint32_t cellular = monitor->cellularMTU();
      // Zero is ignored rather than used as an MTU, and a larger value never raises the base.
      if (cellular >= 1 && cellular <= mtu) mtu = cellular;
    }
  }
  return isRelay ? mtu - 4 : mtu;
}

// Gives the pair the next link ID, stores it under that ID and tells the delegate. The counter
// moves before the lookup, so an unknown token still uses up a number. If the delegate is gone,
// the ID is assigned all the same.
void HVXGlobalLink::_notifyCandidatePairConnected(const std::string& token) {
  if (!isPelluxCall_) return;
  linkIDCounter_ = static_cast<int8_t>(static_cast<uint8_t>(linkIDCounter_) + 1);
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token);
  if (!pair) {
    QLLog(kGlobalLinkPairsLog, "failed to find candidate pair for %s.", token.c_str());
    return;
  }
  pair->setLinkID(linkIDCounter_);
  linkIDToCandidatePairs_[linkIDCounter_] = pair;
  // Only relay or direct is reported, for both ends alike; a TCP or SSL relay also shows up as 2.
  const int64_t transport = pair->isRelayStunCandidatePair() ? 2 : 1;
  hvx::ValueDictionary local{
      {HVXGlobalLinkAttributeIPFamilyKey, hvx::Value(globalLinkPairsFamilyCode(pair->local()->address()))},
      {HVXGlobalLinkAttributeTransportKey, hvx::Value(transport)},
      {HVXGlobalLinkAttributeMTUKey, hvx::Value(static_cast<uint64_t>(pair->local()->mtu()))},
      {HVXGlobalLinkAttributeRATKey, hvx::Value(pair->local()->radioAccessTechnology())}};
  hvx::ValueDictionary remote{
      {HVXGlobalLinkAttributeIPFamilyKey, hvx::Value(globalLinkPairsFamilyCode(pair->remote()->external()))},
      {HVXGlobalLinkAttributeTransportKey, hvx::Value(transport)},
      {HVXGlobalLinkAttributeMTUKey, hvx::Value(static_cast<uint64_t>(pair->remote()->mtu()))},
      {HVXGlobalLinkAttributeRATKey, hvx::Value(pair->remote()->radioAccessTechnology())}};
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    QLLog(kGlobalLinkPairsLog, "send link connected (%d) for %s.", static_cast<int>(linkIDCounter_), token.c_str());
    delegate->linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(shared_from_this(), linkIDCounter_, local,
                                                                          remote);
  }
  // The first link becomes the default. The delegate hears of the connection before it hears that
  // this ID is the default.
  if (linkIDCounter_ == 1) _notifyDefaultUnderlyingLinkChangedError(token, 0);
  if (delayedConnData_) {
    QLLog(kGlobalLinkPairsLog, "connection data is delayed, send it now.");
    _sendConnectionDataWithRemovedAddressList();
  }
}

void HVXGlobalLink::_notifyCandidatePairDisconnected(const std::string& token) {
  if (!isPelluxCall_) return;
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token);
  // An ID below 1 means there is no announced link to close. Re-allocation sets the old pair's ID
  // to 0 when it moves the ID to the new pair, so dropping the old pair does not report the
  // surviving link as disconnected.
  const int8_t linkID = pair ? pair->linkID() : 0;
  if (linkID < 1) {
    QLLog(kGlobalLinkPairsLog, "skip sending link disconnected with linkID 0 for %s.", token.c_str());
    return;
  }
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    QLLog(kGlobalLinkPairsLog, "send link disconnected for %s, linkID:%d.", token.c_str(), static_cast<int>(linkID));
    delegate->linkDidDisconnectUnderlyingLinkID(shared_from_this(), linkID);
  }
}

// The event goes out even if the default ID is unchanged; only the stored ID depends on the
// comparison. Without a delegate the stored ID is not updated either.
void HVXGlobalLink::_notifyDefaultUnderlyingLinkChangedError(const std::string& token, int32_t errorCode) {
  if (!isPelluxCall_) return;
  std::shared_ptr<HVXStunCandidatePair> pair = candidatePairForToken(token);
  if (!pair) {
    QLLog(kGlobalLinkPairsLog, "failed to find candidate pair for %s.", token.c_str());
    return;
  }
  std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock();
  if (!delegate) return;
  if (pair->linkID() != defaultLinkID_) {
    QLLog(kGlobalLinkPairsLog, "update default linkID [%d->%d].", static_cast<int>(defaultLinkID_),
          static_cast<int>(pair->linkID()));
    defaultLinkID_ = pair->linkID();
  }
  QLLog(kGlobalLinkPairsLog, "send default link changed (link:%d, error:%d).", static_cast<int>(pair->linkID()),
        static_cast<int>(errorCode));
  delegate->linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(shared_from_this(), errorCode == 0,
                                                                            pair->linkID());
}

// Reports the end of the link once: the state check stops repeats, and the state is set before
// anyone is told. A waiting completion handler takes the place of the delegate call, so only one
// of the two is notified.
void HVXGlobalLink::_notifyLinkDisconnectedWithError(int32_t errorCode) {
  if (state_ == HVXLinkStateDisconnected) return;
  QLLog(kGlobalLinkPairsLog, "HVXGlobalLink %s disconnected, error(%d).", cbuuid_.c_str(), static_cast<int>(errorCode));
  setState(HVXLinkStateDisconnected);
  std::optional<HVXError> error;
  // Only code 8 becomes an error object. With other codes, such as the 0 from
  // _discardAllCandidatePairs, the handler receives an empty optional.
  if (errorCode == 8) error = HVXError("GlobalLink", 8, {{kHVXErrorDescriptionKey, hvx::Value(std::string("Unallocbind timed out."))}});
  ErrorHandler handler = std::move(disconnectCompletionHandler_);
  // A move need not leave the member empty, so it is cleared explicitly and the handler cannot be
  // run a second time.
  disconnectCompletionHandler_ = nullptr;
  if (handler) {
    // The handler runs later on the main queue, whereas the delegate below is called directly on
    // the current one.
    platform::Queue::main().async([handler = std::move(handler), error] { handler(error); });
  } else if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidDisconnectOverCloudCbuuid(shared_from_this(), deviceUniqueID_, cbuuid_);
  }
}

}  // namespace hvx::globallink
