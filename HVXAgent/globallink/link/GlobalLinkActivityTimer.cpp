// The link's two timers: the disconnect timer of a disconnecting link, which lets every pair go
// when the peer does not answer, and the activity timer of a Connected link: heartbeats on idle
// pairs, the release of silent relay pairs and the failure of a link that hears nothing at all.
#include <algorithm>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr hvx::LogHandle kGlobalLinkActivityLog = OSLogHandleForTransportCategory("GL");
// The three limits build on each other for a relay pair. At 15 idle seconds it gets a heartbeat,
// past 30 it is released, and at 40 seconds without a packet on any pair the link itself fails.
// Keep them in this order, or a pair is released before its heartbeat has had time to be answered.
constexpr double kGlobalLinkActivityRelayHeartbeatIdle = 15;
constexpr double kGlobalLinkActivityRelayReleaseIdle = 30;
constexpr int kGlobalLinkActivityNoPacketTimeout = 40;

}  // namespace

namespace hvx::globallink {

// Stopping first means a second start replaces the running timer, so the wait begins again instead
// of two timers running side by side. The callback holds a weak reference, so a pending timer does
// not keep the link alive.
void HVXGlobalLink::_startDisconnectTimer() {
  _stopDisconnectTimer();
  std::weak_ptr<HVXGlobalLink> weak = weak_from_this();
  disconnectTimer_ = platform::Timer::start(platform::Queue::main(), kHVXGlobalLinkDisconnectTimeout,
                                            kHVXGlobalLinkDisconnectTimeout, [weak] {
                                              // The timer fires on the main queue, while the
                                              // link's state is worked on from the transport
                                              // thread, so the callback does nothing but hand the
                                              // work over.
                                              HVXTransportThreadAddBlock([weak](bool cancelled) {
                                                std::shared_ptr<HVXGlobalLink> self = weak.lock();
                                                // Checked after the hop, because the link can be
                                                // destroyed or invalidated between the firing and
                                                // the moment this block runs.
                                                if (cancelled || !self || self->isInvalidated_) return;
                                                self->_handleDisconnectTimer();
                                              });
                                            });
  QLLog(kGlobalLinkActivityLog, "start disconnect timer %p.", static_cast<const void*>(disconnectTimer_.get()));
}

void HVXGlobalLink::_stopDisconnectTimer() {
  if (!disconnectTimer_) return;
  disconnectTimer_->invalidate();
  QLLog(kGlobalLinkActivityLog, "stop disconnect timer %p.", static_cast<const void*>(disconnectTimer_.get()));
  disconnectTimer_.reset();
}

void HVXGlobalLink::_handleDisconnectTimer() {
  QLLog(kGlobalLinkActivityLog, "disconnect timer %p fired.", static_cast<const void*>(disconnectTimer_.get()));
  // A link that left Disconnecting since (its pairs gone another way) keeps what it has.
  if (state_ == HVXLinkStateDisconnecting) _discardAllCandidatePairs();
  // Stopped after one firing whatever the state was, so the handler's work is not repeated for the
  // same disconnect.
  _stopDisconnectTimer();
}

// Called by _notifyTXSessionConnected once the link has become Connected. It uses the same hop
// from the main queue to the transport thread as the disconnect timer, with the same weak
// reference.
void HVXGlobalLink::_startActivityTimer() {
  if (activityTimer_) activityTimer_->invalidate();
  std::weak_ptr<HVXGlobalLink> weak = weak_from_this();
  activityTimer_ = platform::Timer::start(platform::Queue::main(), kHVXGlobalLinkActivityInterval,
                                          kHVXGlobalLinkActivityInterval, [weak] {
                                            HVXTransportThreadAddBlock([weak](bool cancelled) {
                                              std::shared_ptr<HVXGlobalLink> self = weak.lock();
                                              if (cancelled || !self || self->isInvalidated_) return;
                                              self->_handleActivityTimer();
                                            });
                                          });
  QLLog(kGlobalLinkActivityLog, "start activity timer %p.", static_cast<const void*>(activityTimer_.get()));
}

void HVXGlobalLink::_stopActivityTimer() {
  if (!activityTimer_) return;
  activityTimer_->invalidate();
  QLLog(kGlobalLinkActivityLog, "stop activity timer %p.", static_cast<const void*>(activityTimer_.get()));
  activityTimer_.reset();
}

void HVXGlobalLink::_handleActivityTimer() {
  const double now = HVXMonotonicTimeGetSeconds();
  QLLog(kGlobalLinkActivityLog, "activity timer %p fired (%.6f).", static_cast<const void*>(activityTimer_.get()), now);
  if (state_ != HVXLinkStateConnected) {
    QLLog(kGlobalLinkActivityLog, "GL state is [%s], stop activity timer.", HVXLinkStateString(state_));
    _stopActivityTimer();
  }
  // Newest packet time over all pairs, on the monotonic clock. It stays 0 when no pair has
  // received anything, and the check after the loop takes that as nothing to judge.
  double latest = 0;
  // A copy: a release or a default change may touch the table.
  const auto pairs = tokenToCandidatePairs_;
  for (const auto& [token, pair] : pairs) {
    // For the active pair the link keeps the arrival time itself in lastIncomingPacket_; other
    // pairs carry their own.
    const double last = pair->isActive() ? lastIncomingPacket_ : pair->lastIncomingPacketTime();
    latest = std::max(latest, last);
    const bool ready = pair->state() == HVXStunCandidatePair::kStateSucceeded ||
                       pair->state() == HVXStunCandidatePair::kStateConnected;
    // The pair's time has already been counted in latest at this point, so a pair that is skipped
    // here can still keep the link from timing out.
    if (last <= 0 || !ready) continue;
    const double idle = now - last;
    const bool relay = pair->isRelayStunCandidatePair();
    // A direct pair must be refreshed before the NAT drops its mapping, so its limit is
    // natMappingTimeout_ and not the fixed relay value.
    const double threshold = relay ? kGlobalLinkActivityRelayHeartbeatIdle : natMappingTimeout_;
    QLLog(kGlobalLinkActivityLog, "%s is idle for %.6f sec.", token.c_str(), idle);
    // The comparison is strict: a relay pair idle for exactly 30 seconds still falls to the
    // heartbeat branch. Direct pairs are not released here however long they are silent.
    if (relay && idle > kGlobalLinkActivityRelayReleaseIdle) {
      QLLog(kGlobalLinkActivityLog, "disconnect inactive relay candidate pair %s.", token.c_str());
      _sendUnallocbindRequest(token);
      // Losing the default pair needs a successor at once. The switch is made when another
      // connected pair exists, and a Pellux call keeps its default.
      if (pair->isActive() && _hasConnectedCandidatePair() && !isPelluxCall_) {
        if (std::shared_ptr<HVXStunCandidatePair> next = _nextConnectedCandidatePair()) {
          QLLog(kGlobalLinkActivityLog, "default link is disconnecting due to inactivity, switch to %s.",
                next->candidatePairToken().c_str());
          _updateDefaultCandidatePair(next);
        }
      }
    } else if (idle >= threshold && !pair->hbStarted()) {
      // hbStarted allows one heartbeat per silence. A relay pair idle for 16 seconds gets command
      // 3, later firings skip it while the flag is set, and
      // _processCommandHeartbeatCandidatePairToken clears the flag when a heartbeat or its answer
      // arrives on the pair.
      _sendCommandMessageOptionsCandidatePairToken(3, {}, token);
      pair->setHbStarted(true);
    }
  }
  // With latest at 100, the link fails from 140 on. One pair that was heard at 101 moves that to
  // 141, since the newest time counts.
  if (latest != 0 && now - latest >= kGlobalLinkActivityNoPacketTimeout) {
    QLLog(kGlobalLinkActivityLog, "No remote packets for %d seconds.", kGlobalLinkActivityNoPacketTimeout);
    // A connect handler takes the place of the delegate call. The block captures a copy of the
    // handler, so it does not depend on the link still existing when the main queue runs it.
    if (connectReadyHandler_) {
      platform::Queue::main().async([handler = connectReadyHandler_] {
        handler(HVXError("GlobalLink", HVXGlobalLinkConnectErrorCode(HVXGlobalLinkConnectError::kNoRemotePacket),
                         {{kHVXErrorDescriptionKey, hvx::Value(std::string("No remote packet time out."))}}));
      });
    } else if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
      delegate->linkDidFailToConnectOverCloudCbuuid(shared_from_this(), std::nullopt, cbuuid_);
    }
    // Without this the next firing would find the same silence and report the failure again.
    _stopActivityTimer();
  }
}

}  // namespace hvx::globallink
