// The proximity link manager's events and the two idle timers of a tunnel peer. Main queue.

#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/peer/HVXUTunPeer.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/QLTimer.h"

namespace hvx::tunneldelivery {

namespace {

// Turns link events for the peer's Bluetooth identifier into enabling and disabling its
// connections, and switches idle ones off after ten seconds. A connect enables at once for the
// default paired device or a peer that already holds the identifier's lock; otherwise the delivery
// controller is asked, and its two callbacks lead to enabling or disabling. The local and cloud
// timers work alike: they start only when their connections are empty, are pushed back if already
// running, and test for emptiness again when they fire.
constexpr double kHVXUTunPeerIdleSeconds = 10;

std::optional<std::string> hvxUTunPeerLockHolder(const std::string& cbuuid) {
  auto controller = ::HVXUTunDeliveryController::sharedInstance();
  // Without a controller the answer is the same as for an identifier nobody has locked.
  return controller ? controller->lockedVelithPeerID(cbuuid) : std::nullopt;
}

}  // namespace

void HVXUTunPeer::managerCbuuidDidConnectIsAlwaysConnected(HVXRZLinkManager&, const std::string& cbuuid,
                                                           bool isAlwaysConnected) {
  const bool isDefault = uniqueID_ == HVXDeviceDefaultPairedDeviceUniqueID;
  std::optional<std::string> holder;
  if (!isDefault) {
    holder = hvxUTunPeerLockHolder(cbuuid);
    // Another peer holds the identifier, so the event is not for this one and its connections stay
    // as they are.
    if (holder && *holder != uniqueID_) return;
  }
  if (!btUUID_ || cbuuid != *btUUID_) return;
  // A holder that gets this far is this peer itself, since a different one has already led to a
  // return.
  if (isDefault || holder) {
    _handleCBUUIDDidConnectIsDefaultPairedDeviceIsAlwaysConnected(cbuuid, isDefault, isAlwaysConnected);
    return;
  }
  auto controller = ::HVXUTunDeliveryController::sharedInstance();
  if (!controller) return;
  std::weak_ptr<HVXUTunPeer> weak = shared_from_this();
  // The default paired device never gets here, which is why the callback passes false for it. Both
  // callbacks hold the peer weakly and do nothing once it is gone.
  controller->addVelithPeerBtUUIDConnectBlockFailureBlock(
      uniqueID_, cbuuid,
      [weak, cbuuid, isAlwaysConnected] {
        if (auto self = weak.lock()) {
          self->_handleCBUUIDDidConnectIsDefaultPairedDeviceIsAlwaysConnected(cbuuid, false, isAlwaysConnected);
        }
      },
      [weak, cbuuid] {
        if (auto self = weak.lock()) self->_handleCBUUIDFailToConnect(cbuuid);
      });
}

void HVXUTunPeer::_handleCBUUIDDidConnectIsDefaultPairedDeviceIsAlwaysConnected(const std::string& cbuuid,
                                                                               bool isDefault,
                                                                               bool isAlwaysConnected) {
  if (isAlwaysConnected) {
    // The default cloud connection is not marked.
    auto mark = [](::HVXUTunConnection& c) { c.setIsAlwaysConnected(true); };
    // The marks are posted ahead of the enabling steps for the same connections.
    postToQueue(300, urgentConnection_, urgentCloudConnection_, nullptr, mark);
    postToQueue(200, defaultConnection_, nullptr, nullptr, mark);
    postToQueue(100, syncConnection_, nullptr, nullptr, mark);
  }
  // A connect is counted only while nobody holds the lock on the identifier.
  if (!isDefault && !hvxUTunPeerLockHolder(cbuuid)) ++velithConnectCount_;
  // A Velith peer starts with its urgent connection; the others follow their first message.
  auto on = [](::HVXUTunConnection& c) { c.setEnabled(true); };
  postToQueue(300, urgentConnection_, nullptr, nullptr, on);
  if (isDefault) {
    postToQueue(200, defaultConnection_, nullptr, nullptr, on);
    postToQueue(100, syncConnection_, nullptr, nullptr, on);
  }
  isPeerAlwaysConnected_ = isAlwaysConnected;
  if (!isAlwaysConnected) {
    // Clearing first forces a new look at the connections. With a timer still in place, the start
    // would merely push it back and skip the test for emptiness.
    _clearDisableTimer();
    _startDisableTimerIfNecessary();
  }
}

void HVXUTunPeer::_handleCBUUIDFailToConnect(const std::optional<std::string>& cbuuid) {
  // Both identifiers must be present and equal, so a failure of another link leaves this peer
  // alone.
  if (!cbuuid || !btUUID_ || *cbuuid != *btUUID_) return;
  _clearDisableTimer();
  // Nothing is flushed: queued messages wait in their connections.
  auto off = [](::HVXUTunConnection& c) { c.setEnabled(false); };
  postToQueue(100, syncConnection_, nullptr, nullptr, off);
  // The null flags take in the cloud connections whether or not they are supported; the local idle
  // timer, by contrast, leaves them on.
  postToQueue(200, defaultConnection_, defaultCloudConnection_, nullptr, off);
  postToQueue(300, urgentConnection_, urgentCloudConnection_, nullptr, off);
}

void HVXUTunPeer::managerCbuuidDidFailToConnect(HVXRZLinkManager&, const std::string& cbuuid) {
  // This stops only the link manager's event: the controller's failure callback calls the handler
  // directly and still disables a session peer.
  if (originalbtUUID_) return;  // a session peer
  _handleCBUUIDFailToConnect(cbuuid);
}

void HVXUTunPeer::managerCbuuidDidDisconnect(HVXRZLinkManager&, const std::string& cbuuid) {
  // A lost link switches nothing off at once; it starts the ten seconds, and only if the
  // connections are empty.
  if (btUUID_ && cbuuid == *btUUID_) _startDisableTimerIfNecessary();
}

bool HVXUTunPeer::managerCbuuidDidDiscover(HVXRZLinkManager&, const std::string& cbuuid) {
  // The result tells whether the identifier is this peer's, not whether its state changed.
  if (!btUUID_ || cbuuid != *btUUID_) return false;
  // Setting and reading in one step lets the delegate hear of the change once; further sightings
  // while nearby return true without a notice.
  const bool wasNearby = isNearby_.exchange(true);
  if (!wasNearby) {
    if (auto delegate = delegate_.lock()) delegate->peerNearbyStateChangedForceNotify(shared_from_this(), false);
  }
  return true;
}

// ---- idle timers ----

bool HVXUTunPeer::_allConnectionsAreEmpty() const {
  bool empty = false;
  // Each connection is asked on its own queue while the caller waits. The answers come one after
  // another, so they are not a snapshot of a single moment.
  runSynchronously(300, [&] { empty = urgentConnection_->isEmpty(); });
  // The first connection with work left settles the answer and spares the wait for the other
  // queues.
  if (!empty) return false;
  runSynchronously(200, [&] { empty = defaultConnection_->isEmpty(); });
  if (!empty) return false;
  runSynchronously(100, [&] { empty = syncConnection_->isEmpty(); });
  return empty;
}

bool HVXUTunPeer::_allCloudConnectionsAreEmpty() const {
  bool empty = false;
  runSynchronously(300, [&] { empty = urgentCloudConnection_->isEmpty(); });
  if (!empty) return false;
  runSynchronously(200, [&] { empty = defaultCloudConnection_->isEmpty(); });
  return empty;
}

void HVXUTunPeer::_startDisableTimerIfNecessary() {
  if (disableTimer_) {
    // A running timer gets its ten seconds anew without a look at the connections; that test is
    // made when it fires.
    disableTimer_->setFireTimeInterval(kHVXUTunPeerIdleSeconds);
    return;
  }
  // With messages still queued no timer is made, and nothing here tries again: a later call has
  // to.
  if (!_allConnectionsAreEmpty()) return;
  disableTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      kHVXUTunPeerIdleSeconds, "HVXUTunPeerDisableTimer", false, shared_from_this(), &HVXUTunPeer::_disableTimerFired);
}

void HVXUTunPeer::_startCloudDisableTimerIfNecessary() {
  if (cloudDisableTimer_) {
    cloudDisableTimer_->setFireTimeInterval(kHVXUTunPeerIdleSeconds);
    return;
  }
  if (!_allCloudConnectionsAreEmpty()) return;
  cloudDisableTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      kHVXUTunPeerIdleSeconds, "HVXUTunPeerCloudDisableTimer", false, shared_from_this(),
      &HVXUTunPeer::_cloudDisableTimerFired);
}

void HVXUTunPeer::_clearDisableTimer() {
  // Invalidated before the pointer is dropped. The empty pointer then makes the next start test
  // the connections and build a new timer.
  if (disableTimer_) disableTimer_->invalidate();
  disableTimer_.reset();
}

void HVXUTunPeer::_clearCloudDisableTimer() {
  if (cloudDisableTimer_) cloudDisableTimer_->invalidate();
  cloudDisableTimer_.reset();
}

void HVXUTunPeer::_disableTimerFired() {
  // The fired timer has to go first, or the next start would take it for a running one and only
  // set its interval.
  _clearDisableTimer();
  // The default paired device's peer (no Bluetooth identifier) keeps its connections.
  if (!_allConnectionsAreEmpty() || !btUUID_) return;
  QLLog("Connections of peer %@ idle, disabling", uniqueID_);
  auto off = [](::HVXUTunConnection& c) { c.setEnabled(false); };
  postToQueue(100, syncConnection_, nullptr, nullptr, off);
  postToQueue(200, defaultConnection_, nullptr, nullptr, off);
  postToQueue(300, urgentConnection_, nullptr, nullptr, off);
}

void HVXUTunPeer::_cloudDisableTimerFired() {
  _clearCloudDisableTimer();
  if (!_allCloudConnectionsAreEmpty()) return;
  if (btUUID_) {
    auto off = [](::HVXUTunConnection& c) { c.setEnabled(false); };
    // A null local connection limits the step to the cloud side.
    postToQueue(200, nullptr, defaultCloudConnection_, nullptr, off);
    postToQueue(300, nullptr, urgentCloudConnection_, nullptr, off);
    return;
  }
  // Without a Bluetooth identifier the cloud connections stay enabled, and the tunnel's UDP global
  // link is stopped instead.
  if (auto tunnel = ::HVXUTunController::sharedInstance()) tunnel->stopUDPGlobalLinkForDefaultPairedDevice();
}

}  // namespace hvx::tunneldelivery
