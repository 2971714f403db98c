// NAT discovery once the relay session is up: host candidates for every usable local address,
// and over a UDP relay a probe a second from each local IPv4 address to the discovery server,
// whose answers become server-reflexive candidates. When no probe is pending the connection
// data goes to the peer.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/globallink/nexnat/HVXNexnatMessage.h"
#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"
#include "platform/serverbag/HVXServerBag.h"

namespace {

// Builds the link's local UDP candidates and learns their external addresses by probing. Each
// probe is a chain of timed calls to _sendNexnatRequestCandidate that ends when its request is
// answered or timed out, or the link goes away. The maps nonceToRequest_ and nonceToCandidates_
// tie an answer back to its probe by nonce, and nexnatDiscoveryDone_ is recomputed whenever a
// request is added or changes status. The server address and the timeout come from the server bag
// and are kept after the first successful read.
constexpr hvx::LogHandle kGlobalLinkNexnatLog = OSLogHandleForTransportCategory("GL");
constexpr const char* kGlobalLinkNexnatServerKey = "lx-nexnat-main0";
constexpr const char* kGlobalLinkNexnatTimeoutKey = "lx-p2p-nat-type-timeout";
constexpr double kGlobalLinkNexnatRoundInterval = 1;
constexpr double kGlobalLinkNexnatLongestTimeout = 60;

}  // namespace

namespace hvx::globallink {

void HVXGlobalLink::_startNexnatDiscovery(int64_t stunTransport) {
  // Returning before the started flag is set keeps nexnatDiscoveryDone_ false, although no request
  // is pending either.
  if (forceTrexa_) {
    QLLog(kGlobalLinkNexnatLog, "forceRelay is set, disable P2P discovery.");
    return;
  }
  // Set ahead of the probes because updateNexnatDiscoveryDone, which sending a first probe calls,
  // yields false until discovery has started.
  nexnatDiscoveryStarted_ = true;
  // Without a server to ask there is nothing to wait for: the host candidates go out at once.
  const bool probes = stunTransport == kHVXStunTransportUDPRelay && _getNexnatServerAddress();
  std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance();
  bool probed = false;
  for (const std::shared_ptr<HVXInterfaceAddress>& entry : interfaceAddressArray_) {
    if (!entry || entry->index() == 0 || HVXSockAddrIsLinkLocal(entry->address().sa())) continue;
    const sockaddr* address = entry->address().sa();
    const bool cellular = entry->isCellular();
    const uint64_t rat = cellular && monitor ? monitor->radioAccessTechnology() : 0;
    const uint32_t mtu = _calculateLocalMTUIsCellularIsRelay(address->sa_family == AF_INET6, cellular, false);
    const auto index = static_cast<int32_t>(entry->index());
    // A host candidate is its own external address, so the same address is passed twice. IPv4 and
    // IPv6 entries both get one, and check pairs are formed only when the add reports true.
    auto host = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, rat, mtu, index, address, address);
    if (_addCandidateIsRemoteCandidate(host, false)) _addStunCheckPairIsRemoteCandidate(host, false);
    // The external address is unknown as yet and stays null until _processNexnatResponse fills it
    // in. For an entry that is not probed this candidate is simply dropped.
    auto reflexive = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeServerReflexive, kHVXStunTransportUDP, rat, mtu, index, address, nullptr);
    if (probes && address->sa_family == AF_INET) {
      probed = true;
      _sendNexnatRequestCandidate(nullptr, reflexive);
    }
  }
  updateNexnatDiscoveryDone();
  // A probe round that ended discovery has sent the connection data already.
  if (!probed && nexnatDiscoveryDone_) {
    QLLog(kGlobalLinkNexnatLog, "no pending nexnat request, send connection data.");
    _sendConnectionDataWithRemovedAddressList(nullptr);
  }
}

bool HVXGlobalLink::_getNexnatServerAddress() {
  // A complete address from an earlier call is reused; the bag is asked again only while family,
  // address or port is lacking.
  if (nexnatServer_.ss_family == AF_INET && HVXSockAddrHasAddress(reinterpret_cast<const sockaddr*>(&nexnatServer_)) &&
      reinterpret_cast<const sockaddr_in*>(&nexnatServer_)->sin_port != 0) {
    return true;
  }
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance();
  std::optional<std::string> setting = bag ? bag->stringForKey(kGlobalLinkNexnatServerKey) : std::nullopt;
  if (!setting) {
    QLLog(kGlobalLinkNexnatLog, "failed to get bag entry with %s key", kGlobalLinkNexnatServerKey);
    return false;
  }
  // Exactly one colon is accepted, which splits host from port and rules out IPv6 text. The host
  // must be numeric, since inet_pton resolves no names.
  const size_t colon = setting->find(':');
  if (colon == std::string::npos || setting->find(':', colon + 1) != std::string::npos) {
    QLLog(kGlobalLinkNexnatLog, "unexpected format for nexnat server address %s", setting->c_str());
    return false;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  if (inet_pton(AF_INET, setting->substr(0, colon).c_str(), &server.sin_addr) != 1) {
    QLLog(kGlobalLinkNexnatLog, "failed to get nexnat server address");
    return false;
  }
  // Text without leading digits gives 0, and larger numbers wrap at 65536: 65536 becomes 0 and is
  // refused below, 70000 becomes 4464.
  const long long port = std::strtoll(setting->c_str() + colon + 1, nullptr, 10);
  server.sin_port = htons(static_cast<uint16_t>(static_cast<unsigned long long>(port) % 65536));
  if (server.sin_port == 0) {
    QLLog(kGlobalLinkNexnatLog, "failed to get nexnat server port");
    return false;
  }
  // Stored only after both parts have passed, so a bad setting leaves the member as it was and the
  // next call reads the bag again.
  std::memcpy(&nexnatServer_, &server, sizeof server);
  QLLog(kGlobalLinkNexnatLog, "use nexnat server %s.",
        HVXSockAddrText(reinterpret_cast<const sockaddr*>(&nexnatServer_)).c_str());
  return true;
}

double HVXGlobalLink::_getNexnatTimeoutValue() {
  // Zero means not read yet. A failed read is not remembered: it returns 0 and the next call asks
  // the bag again.
  if (nexnatTimeout_ != 0) return nexnatTimeout_;
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance();
  // A probe is resent every round until this passes: longer than a minute (or not finite) would
  // keep probing for ever, so it counts as missing.
  std::optional<double> setting =
      bag ? bag->numberForKeyWithin(kGlobalLinkNexnatTimeoutKey, 0, kGlobalLinkNexnatLongestTimeout) : std::nullopt;
  if (setting) {
    nexnatTimeout_ = static_cast<float>(*setting);
    QLLog(kGlobalLinkNexnatLog, "got nexnat timeout: %f(s)", static_cast<double>(nexnatTimeout_));
  } else {
    QLLog(kGlobalLinkNexnatLog, "failed to get bag entry with %s key", kGlobalLinkNexnatTimeoutKey);
  }
  return nexnatTimeout_;
}

bool HVXGlobalLink::_isNexnatDiscoveryDone() const {
  // Statuses are compared by order, so timed-out requests have to rank at or above answered ones
  // to count as finished. An empty map counts as done, which is why updateNexnatDiscoveryDone also
  // tests the started flag.
  for (const auto& [nonce, request] : nonceToRequest_) {
    if (request->status() < HVXNexnatMessage::kStatusAnswered) return false;
  }
  return true;
}

void HVXGlobalLink::updateNexnatDiscoveryDone() {
  nexnatDiscoveryDone_ = nexnatDiscoveryStarted_ && _isNexnatDiscoveryDone();
}

// A null request starts a probe; each later round passes the same request back in, so its nonce
// and start time remain those of the first round and the timeout covers the whole chain.
void HVXGlobalLink::_sendNexnatRequestCandidate(std::shared_ptr<HVXNexnatMessage> request,
                                                const std::shared_ptr<HVXStunCandidate>& candidate) {
  if (!candidate || candidate->address()->sa_family != AF_INET) return;
  const double now = HVXMonotonicTimeGetSeconds();
  const std::string localText = HVXSockAddrText(candidate->address());
  if (!request) {
    request = std::make_shared<HVXNexnatMessage>(HVXNexnatMessage::kTypeRequest, candidate->address());
    request->setStartTime(now);
    nonceToRequest_[request->nonce()] = request;
    nonceToCandidates_[request->nonce()] = candidate;
    updateNexnatDiscoveryDone();
  }
  // A request answered since the last round ends its chain here, because no new timer is set.
  if (request->status() >= HVXNexnatMessage::kStatusAnswered) {
    QLWarn(kGlobalLinkNexnatLog, "skip nexnat request for [%s].", localText.c_str());
    return;
  }
  // While the timeout is still 0, a new request meets 0 >= 0 and times out in its first round.
  if (now - request->startTime() >= _getNexnatTimeoutValue()) {
    request->setStatus(HVXNexnatMessage::kStatusTimedOut);
    QLLog(kGlobalLinkNexnatLog, "nexnat request for [%s] timed out.", localText.c_str());
    updateNexnatDiscoveryDone();
    if (_isNexnatDiscoveryDone()) {
      QLLog(kGlobalLinkNexnatLog, "no more pending nexnat request, send connection data.");
      _sendConnectionDataWithRemovedAddressList(nullptr);
      // Only the requests are dropped. The candidates stay in nonceToCandidates_, so a late answer
      // can still find the one it belongs to.
      nonceToRequest_.clear();
      return;
    }
  }
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(0);
  if (!packet) return;
  size_t length = 0;
  request->writeOutputLength(packet->data, &length);
  packet->length = static_cast<int64_t>(length);
  packet->localInterfaceIndex = static_cast<uint32_t>(candidate->index());
  std::memset(&packet->localAddress, 0, sizeof packet->localAddress);
  std::memcpy(&packet->localAddress, candidate->address(), sizeof(sockaddr_in));
  packet->remoteAddress = nexnatServer_;
  std::shared_ptr<HVXLink> link = _getLinkStunTransport(AF_INET, kHVXStunTransportUDPRelay);
  const HVXLinkSendResult result = link ? link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID_, cbuuid_)
                                        : HVXLinkSendResultNotConnected;
  // Released here only when there was no link to hand it to; after a send the buffer is not
  // touched again, whatever the result.
  if (!link) HVXLinkPacketBufferRelease(packet);
  if (result != HVXLinkSendResultSuccess) {
    QLLog(kGlobalLinkNexnatLog, "failed to send nexnat request (if:%d, error:%s).", static_cast<int>(candidate->index()),
          HVXLinkSendResultString(result));
  } else {
    QLLog(kGlobalLinkNexnatLog, "send nexnat request for (if:%d [%s]) to [%s].", static_cast<int>(candidate->index()),
          localText.c_str(), HVXSockAddrText(reinterpret_cast<const sockaddr*>(&nexnatServer_)).c_str());
  }
  // Held weakly, so a waiting round does not keep the link alive. A failed send is just logged,
  // and this timer tries again a second later.
  std::weak_ptr<HVXGlobalLink> weak = weak_from_this();
  platform::Queue::main().after(kGlobalLinkNexnatRoundInterval, [weak, request, candidate] {
    HVXTransportThreadAddBlock([weak, request, candidate](bool cancelled) {
      std::shared_ptr<HVXGlobalLink> self = weak.lock();
      if (cancelled || !self || self->isInvalidated_) return;
      self->_sendNexnatRequestCandidate(request, candidate);
    });
  });
}

void HVXGlobalLink::_processNexnatResponse(HVXLinkPacketBuffer* packet) {
  HVXNexnatMessage response(HVXNexnatMessage::kTypeResponse, reinterpret_cast<const sockaddr*>(&packet->localAddress));
  // The sign is checked before the cast, which would turn a negative length into a huge one.
  if (packet->length < 0 || !response.readInputLength(packet->data, static_cast<size_t>(packet->length))) return;
  QLLog(kGlobalLinkNexnatLog, "receive nexnat response on [%s], external [%s].",
        HVXSockAddrText(response.local()).c_str(),
        HVXSockAddrText(response.external()).c_str());
  auto request = nonceToRequest_.find(response.nonce());
  auto candidate = nonceToCandidates_.find(response.nonce());
  // The two lookups are independent: after a finished round the request may be gone while its
  // candidate is still there.
  if (request != nonceToRequest_.end()) request->second->setStatus(HVXNexnatMessage::kStatusAnswered);
  if (candidate != nonceToCandidates_.end()) {
    // An answer after its time-out still records the external address.
    candidate->second->setExternal(response.external());
    if (_addCandidateIsRemoteCandidate(candidate->second, false)) {
      _addStunCheckPairIsRemoteCandidate(candidate->second, false);
    }
  }
  // The done flag is brought up to date before the connection data is sent. The send follows every
  // response that can be read, even while other probes are pending.
  updateNexnatDiscoveryDone();
  _sendConnectionDataWithRemovedAddressList(nullptr);
}

}  // namespace hvx::globallink
