/*
 * Keeps the Bluetooth LE client and the table of open links, turning connect and disconnect
 * requests into client calls, and client callbacks into links, notices and link traffic. The link
 * table, the pending-request maps and the observer list have no lock and belong to the main queue.
 * Sending is the exception: it reads just the atomic client and state, so it can run on the
 * transport thread. Setting a live delegate creates the client, and connects are refused until
 * that client has reported powered on.
 */
#include "HVXAgent/links/proximity/HVXRZLinkManager.h"

#include <cmath>
#include <utility>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/links/api/HVXLinkDeliveryDelegate.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXKernelTrace.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/QLSimpleMetrics.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kRZLinkManagerLog = OSLogHandleForTransportCategory("RZLinkManager");
constexpr hvx::LogHandle kRZLinkManagerDataLog = OSLogHandleForHVXCategory("RZLinkManager");
constexpr hvx::LogHandle kRZLinkManagerUTunPeerLog = OSLogHandleForTransportCategory("UTunPeer");

// A second request for a peer within this many seconds of the first is not passed on.
constexpr double kRZLinkManagerRequestWindow = 10.0;

constexpr uint32_t kRZTraceConnectRequested = 722010300;
constexpr uint32_t kRZTraceConnectResult = 722010304;
constexpr uint32_t kRZTraceLinkCreated = 722010308;
constexpr uint32_t kRZMetricConnectTime = 2555907;
constexpr uint32_t kRZMetricConnectFailureTime = 2555906;

}  // namespace

// Takes a plain integer, so a value outside the four named states still gets a printable name.
const char* HVXRZLinkManagerStateName(int64_t state) {
  switch (state) {
    case RZVelithStateUnknown: return "Unknown";
    case RZVelithStateResetting: return "Resetting";
    case RZVelithStatePoweredOff: return "PoweredOff";
    case RZVelithStatePoweredOn: return "PoweredOn";
    default: return "UnexpectedState";
  }
}

std::shared_ptr<HVXRZLinkManager> HVXRZLinkManager::create(std::shared_ptr<platform::RadioServices> radio) {
  return std::shared_ptr<HVXRZLinkManager>(new HVXRZLinkManager(std::move(radio)));
}

// No client is made here: it needs weak_from_this(), which stays empty until a shared_ptr owns the
// manager. setDelegateOnMainQueue makes it later.
HVXRZLinkManager::HVXRZLinkManager(std::shared_ptr<platform::RadioServices> radio) : radio_(std::move(radio)) {
  QLLog(kRZLinkManagerLog, "============= New RZLinkManager %p starting =============", static_cast<const void*>(this));
}

HVXRZLinkManager::~HVXRZLinkManager() {
  // The client exists only if a delegate was set. Blocks still queued on main find their weak
  // reference expired and do nothing.
  if (const std::shared_ptr<RZVelith> velith = velith_.exchange(nullptr)) velith->invalidate();
}

// ---- requests of the link manager (any queue: posted to main) ----

void HVXRZLinkManager::connectToPeer(const std::string& peer) {
  platform::Queue::main().async([weak = weak_from_this(), peer] {
    if (const auto self = weak.lock()) self->connectOnMainQueueToPeer(peer);
  });
}

void HVXRZLinkManager::disconnectFromPeer(const std::string& peer) {
  platform::Queue::main().async([weak = weak_from_this(), peer] {
    if (const auto self = weak.lock()) self->disconnectOnMainQueueFromPeer(peer);
  });
}

void HVXRZLinkManager::removeLink(const std::shared_ptr<::HVXBTLELink>& link) {
  if (!link) return;
  // The block holds the link strongly, so it can still be logged when it runs. Only the table
  // entry goes: the client is not asked to disconnect and no observer is told.
  platform::Queue::main().async([weak = weak_from_this(), link] {
    const auto self = weak.lock();
    if (!self) return;
    QLLog(kRZLinkManagerLog, "removing a link %p with linkID %@", static_cast<const void*>(link.get()), link->linkID());
    self->linkIDToLink_.erase(link->linkID());
  });
}

void HVXRZLinkManager::setAlwaysConnectedForCBUUID(const std::string& cbuuid) {
  platform::Queue::main().async([weak = weak_from_this(), cbuuid] {
    const auto self = weak.lock();
    if (!self) return;
    if (!self->linkIDsAlwaysConnected_) self->linkIDsAlwaysConnected_.emplace();
    // The set keeps a repeated ID once, but the observers are told on each call. No connect
    // request is made here; observers that join later get the ID from addConnectivityDelegate.
    self->linkIDsAlwaysConnected_->insert(cbuuid);
    for (const auto& observer : self->liveConnectivityDelegates()) {
      observer->managerCbuuidDidConnectIsAlwaysConnected(*self, cbuuid, true);
    }
  });
}

void HVXRZLinkManager::setDelegate(std::weak_ptr<HVXRZLinkManagerDelegate> delegate) {
  platform::Queue::main().async([weak = weak_from_this(), delegate = std::move(delegate)]() mutable {
    if (const auto self = weak.lock()) self->setDelegateOnMainQueue(std::move(delegate));
  });
}

// The delegate decides how long the client lives. A live one creates a client if there is none,
// replacing it with another live one keeps the client, and an empty or expired one invalidates it.
// The link table is not touched.
void HVXRZLinkManager::setDelegateOnMainQueue(std::weak_ptr<HVXRZLinkManagerDelegate> delegate) {
  platform::assertMainQueue();
  delegate_ = std::move(delegate);
  const bool present = !delegate_.expired();
  if (present && !velith_.load()) {
    std::shared_ptr<RZVelith> velith =
        radio_ ? radio_->makeVelith(weak_from_this(), platform::Queue::main())
               : platform::makeUnsupportedVelith(weak_from_this(), platform::Queue::main());
    QLLog(kRZLinkManagerLog, "From LinkManager: created a new RZVelith instance %p",
          static_cast<const void*>(velith.get()));
    velith_.store(std::move(velith));
  } else if (!present) {
    // The swap leaves a send on the transport thread its own reference to the old client.
    if (const std::shared_ptr<RZVelith> old = velith_.exchange(nullptr)) old->invalidate();
  }
}

// Passes a request through a series of gates: no client ends it with a log line, a malformed
// identifier is refused, missing power is reported to the observers as a failure, and a recent
// request for the same peer is dropped. Only what passes them all is timed and given to the
// client.
void HVXRZLinkManager::connectOnMainQueueToPeer(const std::string& peer) {
  platform::assertMainQueue();
  const std::shared_ptr<RZVelith> velith = velith_.load();
  QLLog(kRZLinkManagerLog, "connectToPeer %@, velith %p", peer, static_cast<const void*>(velith.get()));
  if (!velith) return;
  const std::optional<platform::RadioUUID> uuid = platform::RadioUUID::fromString(peer);
  if (!uuid) {
    QLLog(kRZLinkManagerLog, "connectToPeer %@ is not a Bluetooth identifier: refused", peer);
    return;
  }
  if (state_.load() != RZVelithStatePoweredOn) {
    QLLog(kRZLinkManagerLog, "  => Device not powered on");
    // No pending entry is recorded on this path, so a retry after power returns is not held back
    // by the request window.
    for (const auto& observer : liveConnectivityDelegates()) observer->managerCbuuidDidFailToConnect(*this, peer);
    return;
  }
  if (!linkIDsConnecting_) linkIDsConnecting_.emplace();
  const double now = HVXMonotonicTimeGetSeconds();
  if (const auto found = linkIDsConnecting_->find(peer); found != linkIDsConnecting_->end()) {
    const double age = now - found->second;
    // With a request at 100 s, another at 104 s has age 4 and is dropped; one at 110 s has age 10,
    // passes and restarts the time. An entry normally leaves earlier, when the client reports a
    // result.
    if (std::fabs(age) < kRZLinkManagerRequestWindow) {
      QLLog(kRZLinkManagerLog, "already connecting to %@  (Time: %f)", peer, age);
      return;
    }
  }
  // The time is stored before the client is called, so a result that came back during the call
  // would find its entry to measure and erase.
  QLLog(kRZLinkManagerLog, "*** starting connection to %@", peer);
  (*linkIDsConnecting_)[peer] = now;
  hvx::kernelTracePoint(kRZTraceConnectRequested);
  velith->connectToPeer(uuid);
}

// Follows the connect path with two differences: power is not checked, and observers are not told
// of a refusal. The pending times are kept in a map of their own, so a recent connect does not
// hold back a disconnect.
void HVXRZLinkManager::disconnectOnMainQueueFromPeer(const std::string& peer) {
  platform::assertMainQueue();
  const std::shared_ptr<RZVelith> velith = velith_.load();
  QLLog(kRZLinkManagerLog, "disconnectFromPeer %@, velith %p", peer, static_cast<const void*>(velith.get()));
  if (!velith) return;
  const std::optional<platform::RadioUUID> uuid = platform::RadioUUID::fromString(peer);
  if (!uuid) {
    QLLog(kRZLinkManagerLog, "disconnectFromPeer %@ is not a Bluetooth identifier: refused", peer);
    return;
  }
  if (!linkIDsDisconnecting_) linkIDsDisconnecting_.emplace();
  const double now = HVXMonotonicTimeGetSeconds();
  if (const auto found = linkIDsDisconnecting_->find(peer); found != linkIDsDisconnecting_->end()) {
    const double age = now - found->second;
    if (std::fabs(age) < kRZLinkManagerRequestWindow) {
      QLLog(kRZLinkManagerLog, "already disconnecting from %@  (Time: %f)", peer, age);
      return;
    }
  }
  QLLog(kRZLinkManagerLog, "*** starting disconnected from %@", peer);
  (*linkIDsDisconnecting_)[peer] = now;
  velith->disconnectFromPeer(uuid);
}

// ---- observers ----

void HVXRZLinkManager::addConnectivityDelegate(std::weak_ptr<HVXRZLinkManagerConnectivityDelegate> delegate) {
  // Unlike setDelegate, this does not post itself: the caller must already be on the main queue.
  platform::assertMainQueue();
  const std::shared_ptr<HVXRZLinkManagerConnectivityDelegate> added = delegate.lock();
  if (!added) return;
  // Drops dead observers and an earlier entry for the same one, so adding it twice leaves one
  // entry, now last in the notice order.
  std::erase_if(connectivityDelegates_, [&](const auto& held) { return held.expired() || held.lock() == added; });
  connectivityDelegates_.push_back(delegate);
  if (!linkIDsAlwaysConnected_) return;
  for (const std::string& cbuuid : *linkIDsAlwaysConnected_) {
    // Posted rather than called here, so the observer is not called back inside its own
    // registration. Only always-connected IDs are replayed; links already open are not.
    platform::Queue::main().async([weak = weak_from_this(), delegate, cbuuid] {
      const auto self = weak.lock();
      const auto observer = delegate.lock();
      if (self && observer) observer->managerCbuuidDidConnectIsAlwaysConnected(*self, cbuuid, true);
    });
  }
}

void HVXRZLinkManager::removeConnectivityDelegate(
    const std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>& delegate) {
  platform::assertMainQueue();
  // Replays that addConnectivityDelegate has already posted check only that the observer is alive,
  // so they can still reach it after this.
  std::erase_if(connectivityDelegates_, [&](const auto& held) { return held.expired() || held.lock() == delegate; });
}

// Returns strong references in a separate vector. An observer can therefore add or remove
// observers during its callback without disturbing the caller's loop, and none is destroyed
// halfway through it.
std::vector<std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>> HVXRZLinkManager::liveConnectivityDelegates() {
  std::erase_if(connectivityDelegates_, [](const auto& held) { return held.expired(); });
  std::vector<std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>> live;
  for (const auto& held : connectivityDelegates_) {
    if (auto observer = held.lock()) live.push_back(std::move(observer));
  }
  return live;
}

bool HVXRZLinkManager::isScanningOrAdvertising() const {
  // A set that was never created counts as 0. Always-connected IDs count too, so one of them is
  // enough for true with no scan or advertisement.
  const size_t count = (linkIDsAlwaysConnected_ ? linkIDsAlwaysConnected_->size() : 0) +
                       (scanningTypes_ ? scanningTypes_->size() : 0) +
                       (advertisingTypes_ ? advertisingTypes_->size() : 0);
  return count != 0;
}

// ---- the data path ----

uint64_t HVXRZLinkManager::sendDataPeerID(const uint8_t* bytes, size_t length, const platform::RadioUUID& peerID) {
  hvx::logDebug(kRZLinkManagerDataLog, "sendData:%lu bytes peerID:%@", length, peerID);
  const std::shared_ptr<RZVelith> velith = velith_.load();
  if (state_.load() != RZVelithStatePoweredOn || !velith) {
    QLLog(kRZLinkManagerDataLog, "  => Device not powered on");
    return HVXLinkSendResultNotConnected;
  }
  // The bytes are copied for the client. Success means only that they were handed over; the
  // outcome arrives in velithDidSendDataToPeerError.
  velith->sendDataToPeer(hvx::Data(bytes, bytes + length), peerID);
  return HVXLinkSendResultSuccess;
}

void HVXRZLinkManager::velithDidSendDataToPeerError(RZVelith&, const hvx::Data& data, const platform::RadioUUID& peer,
                                                    const std::optional<HVXError>& error) {
  hvx::logDebug(kRZLinkManagerDataLog, "didSendData:%lu bytes to:%@ error:%@", data.size(), peer,
                error ? error->description() : std::string("(null)"));
  // The error is only logged: space is reported after a failed send too, since the link closed its
  // flow when it handed the frame over and would otherwise stay closed. The lost frame is not sent
  // again.
  if (const auto link = linkIDToLink_.find(peer.string()); link != linkIDToLink_.end()) {
    link->second->setHasSpaceAvailable(true);
  }
}

void HVXRZLinkManager::velithDidReceiveDataFromPeer(RZVelith&, const hvx::Data& data,
                                                    const platform::RadioUUID& peer) {
  hvx::logDebug(kRZLinkManagerDataLog, "didReceiveData:%lu bytes from:%@", data.size(), peer);
  const auto link = linkIDToLink_.find(peer.string());
  if (link == linkIDToLink_.end()) {
    QLLog(kRZLinkManagerDataLog, "missing peer:%@ links:%@", peer, linkTableDescription());
    return;
  }
  // The link copies the bytes before it changes threads, so `data` need only last for this call.
  link->second->didReceiveData(data.data(), data.size());
}

// ---- connections ----

void HVXRZLinkManager::velithDidConnectToPeerError(RZVelith&, const platform::RadioUUID& uuid,
                                                   const std::optional<HVXError>& error) {
  // There are three outcomes. An error unlocks the peer and reports failure; a success for an
  // unknown peer creates a link; a success for a peer already in the table keeps its link and
  // notifies nobody. The pending entry is cleared in all three.
  const std::string peer = uuid.string();
  hvx::kernelTracePoint(kRZTraceConnectResult);
  QLLog(kRZLinkManagerLog, "didConnectToPeer:%@ error:%@", peer, error ? error->description() : std::string("(null)"));
  if (error) {
    QLLog(kRZLinkManagerLog, "linkDidFailToConnect for peer %@", peer);
    if (const auto delivery = HVXLinkDeliveryDelegate::sharedInstance()) {
      // A failed connect lifts the peer's lock, unless the delivery object claims the peer with
      // this answer.
      if (delivery->isPeerForPhoneVelithLocalMessage(peer)) {
        QLLog(kRZLinkManagerUTunPeerLog, "Skip unlockVelithPeer for peer %@", peer);
      } else {
        delivery->unlockVelithPeer(peer);
      }
    }
    for (const auto& observer : liveConnectivityDelegates()) observer->managerCbuuidDidFailToConnect(*this, peer);
  } else if (!linkIDToLink_.contains(peer)) {
    const std::shared_ptr<HVXBTLELink> link = HVXBTLELink::initWithRZLinkManagerWithIdentifier(weak_from_this(), peer);
    QLLog(kRZLinkManagerLog, "BTLELink %p created with BTID: %@", static_cast<const void*>(link.get()), peer);
    // Entered in the table before anyone is told, so a callback that looks the peer up finds it.
    // start() is not called here: the link is handed over as NotReady and refuses packets until it
    // is started.
    linkIDToLink_[peer] = link;
    hvx::kernelTracePoint(kRZTraceLinkCreated);
    QLLog(kRZLinkManagerLog, "linkDidConnect %@", link->description());
    if (const auto delegate = delegate_.lock()) delegate->managerLinkDidConnect(*this, link);
    for (const auto& observer : liveConnectivityDelegates()) {
      observer->managerCbuuidDidConnectIsAlwaysConnected(*this, peer, false);
    }
  }

  // Stays 0 when no request is pending, as for a connection this manager did not ask for; the
  // metric below is then submitted as 0.
  double age = 0;
  if (linkIDsConnecting_) {
    if (const auto found = linkIDsConnecting_->find(peer); found != linkIDsConnecting_->end()) {
      age = std::fabs(HVXMonotonicTimeGetSeconds() - found->second);
      linkIDsConnecting_->erase(found);
    }
    // Between calls the map is either unset or has at least one entry.
    if (linkIDsConnecting_->empty()) linkIDsConnecting_.reset();
  }
  QLLog(kRZLinkManagerLog, "   * Connect for %@ time was: %f", peer, age);
  // Seconds become whole milliseconds with the fraction cut off: 1.2345 s is submitted as 1234.
  QLSubmitSimpleQMTMetric(error ? kRZMetricConnectFailureTime : kRZMetricConnectTime,
                          static_cast<int64_t>(age * 1000.0));
  QLLog(kRZLinkManagerLog, "links = %@", linkTableDescription());
}

void HVXRZLinkManager::velithDidDisconnectFromPeerError(RZVelith&, const platform::RadioUUID& uuid,
                                                        const std::optional<HVXError>&) {
  const std::string peer = uuid.string();
  if (const auto found = linkIDToLink_.find(peer); found != linkIDToLink_.end()) {
    // This reference keeps the link alive past the erase, since the log line and the delegate
    // still use it. With the entry gone first, callbacks already see the peer as absent.
    const std::shared_ptr<HVXBTLELink> link = found->second;
    linkIDToLink_.erase(found);
    QLLog(kRZLinkManagerLog, "linkDidDisconnect %@", link->description());
    if (const auto delegate = delegate_.lock()) delegate->managerLinkDidDisconnect(*this, link);
    for (const auto& observer : liveConnectivityDelegates()) observer->managerCbuuidDidDisconnect(*this, peer);
    if (const auto delivery = HVXLinkDeliveryDelegate::sharedInstance()) delivery->unlockVelithPeer(peer);
  }
  // Runs even when the peer had no link, so a new request for it is not held back by an old one.
  for (auto* table : {&linkIDsConnecting_, &linkIDsDisconnecting_}) {
    if (!*table) continue;
    (*table)->erase(peer);
    if ((*table)->empty()) table->reset();
  }
  QLLog(kRZLinkManagerLog, "links = %@", linkTableDescription());
}

// ---- proximity state ----

void HVXRZLinkManager::velithDidUpdateState(RZVelith& velith) {
  const int64_t state = velith.state();
  // Published before cleanup, so sends on the transport thread are already refused while the links
  // are being dropped.
  state_.store(state);
  // Both tests rely on the numeric order of the states. Below PoweredOff, pending requests and
  // links are dropped; at PoweredOff only the links are; above it both are kept.
  if (state < RZVelithStatePoweredOff) {
    linkIDsConnecting_.reset();
    linkIDsDisconnecting_.reset();
  }
  if (state <= RZVelithStatePoweredOff) cleanup();
  // The state is captured by value, so each change is broadcast with its own state even if another
  // follows before the block runs. Without a daemon there is only the log line.
  platform::Queue::main().async([weak = weak_from_this(), state] {
    if (!weak.lock()) return;
    const std::shared_ptr<HVXDaemon> daemon = HVXDaemon::sharedInstance();
    const HVXDaemon::EventProxy proxy =
        daemon ? daemon->broadcasterForEntitlementMessageContext(std::string(kHVXVelithEntitlement), nullptr) : nullptr;
    QLLog(kRZLinkManagerLog, "calling velithDidUpdateState:%s", HVXRZLinkManagerStateName(state));
    if (proxy) proxy->velithDidUpdateState(state);
  });
}

// Observers hear one disconnect for each open link, but the delegate gets a single power notice,
// sent once the table is empty. An observer may call removeLink from its callback: that only
// posts, so the loop over the table is not disturbed.
void HVXRZLinkManager::cleanup() {
  const std::vector<std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>> observers = liveConnectivityDelegates();
  for (const auto& [peer, link] : linkIDToLink_) {
    for (const auto& observer : observers) observer->managerCbuuidDidDisconnect(*this, peer);
  }
  linkIDToLink_.clear();
  if (const auto delegate = delegate_.lock()) delegate->managerDidPowerStateChange(*this, false);
  if (const auto delivery = HVXLinkDeliveryDelegate::sharedInstance()) delivery->unlockAllVelithPeers();
}

// ---- for tests and log lines ----

std::shared_ptr<HVXBTLELink> HVXRZLinkManager::linkForPeer(const std::string& peer) const {
  const auto found = linkIDToLink_.find(peer);
  return found == linkIDToLink_.end() ? nullptr : found->second;
}

bool HVXRZLinkManager::hasPendingConnect(const std::string& peer) const {
  // Stays true after the request window has passed, because the entry is removed by a result, a
  // disconnect or a state change, not by age.
  return linkIDsConnecting_ && linkIDsConnecting_->contains(peer);
}

bool HVXRZLinkManager::hasPendingDisconnect(const std::string& peer) const {
  return linkIDsDisconnecting_ && linkIDsDisconnecting_->contains(peer);
}

// Two links A and B give "{A = BTLELink A, B = BTLELink B}", and no links give "{}". A length
// above 1 means an entry already follows the brace, so a comma is due.
std::string HVXRZLinkManager::linkTableDescription() const {
  std::string out = "{";
  for (const auto& [peer, link] : linkIDToLink_) {
    if (out.size() > 1) out += ", ";
    out += peer + " = " + link->description();
  }
  return out + "}";
}

}  // namespace hvx::links
