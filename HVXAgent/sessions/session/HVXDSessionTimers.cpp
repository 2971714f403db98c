// The session's deadlines: the invitation must be answered, an accepted session must connect,
// an END must finish, a started session must keep receiving packets, and a reinitiation must
// come back. Arming and clearing store the cleared flag at once and replace the timer on the
// main queue, so a timer firing between a clear and its posted invalidation does nothing.
#include <memory>

#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Queue.h"

namespace hvx::sessions {

namespace {

// A packet-loss check falls this long after the 15-second mark of the last packet.
constexpr double kSessionTimersPacketLossLimit = 15;
constexpr double kSessionTimersPacketLossRecheck = 15.25;
// The first check of a watch that starts again, as at the session's start.
constexpr double kSessionTimersPacketLossStart = 15;

}  // namespace

// One body serves the four deadline timers through pointers to members: the timer, its cleared
// flag, its duration and its expiry method. The flag turns false on the calling thread, before the
// timer exists.
void HVXDSession::armDeadlineTimer(std::shared_ptr<QLTimer> HVXDSession::*timer,
                                   std::atomic<bool> HVXDSession::*cleared, double HVXDSession::*duration,
                                   const char* name, const char* logFormat, void (HVXDSession::*expiry)()) {
  (this->*cleared).store(false);
  std::weak_ptr<HVXDSession> weakSelf = weak_from_this();
  platform::Queue::main().async([weakSelf, timer, duration, name, logFormat, expiry] {
    std::shared_ptr<HVXDSession> self = weakSelf.lock();
    if (!self) return;
    // The old timer is stopped before the new one takes its place, so arming twice restarts the
    // deadline rather than running two.
    if (std::shared_ptr<QLTimer> running = std::move((*self).*timer)) running->invalidate();
    // The duration is read when the block runs, so a change made to the field after the arming
    // call but before this point still counts.
    const double seconds = (*self).*duration;
    hvx::logDefault(kSessionLog, logFormat, seconds);
    (*self).*timer = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(seconds, name, true, self, expiry);
  });
}

// The counterpart of armDeadlineTimer. Both post to the serial main queue, so the later call wins:
// clear then arm leaves the new timer running, arm then clear leaves none.
void HVXDSession::clearDeadlineTimer(std::shared_ptr<QLTimer> HVXDSession::*timer,
                                     std::atomic<bool> HVXDSession::*cleared, const char* logText) {
  (this->*cleared).store(true);
  std::weak_ptr<HVXDSession> weakSelf = weak_from_this();
  platform::Queue::main().async([weakSelf, timer, logText] {
    std::shared_ptr<HVXDSession> self = weakSelf.lock();
    // Clearing a timer that was never armed, or was cleared before, ends here without a log line.
    if (!self || !((*self).*timer)) return;
    hvx::logDefault(kSessionLog, logText);
    std::shared_ptr<QLTimer> running = std::move((*self).*timer);
    running->invalidate();
  });
}

void HVXDSession::_setInvitationTimeoutTimer() {
  armDeadlineTimer(&HVXDSession::inviteTimer_, &HVXDSession::inviteTimerCleared_, &HVXDSession::inviteTimeout_,
                   "SessionInviteTimeout", "Setting invite timeout to %f seconds", &HVXDSession::_inviteTimedOut);
}

void HVXDSession::_setConnectionTimeoutTimer() {
  armDeadlineTimer(&HVXDSession::connectionTimer_, &HVXDSession::connectionTimerCleared_,
                   &HVXDSession::connectionTimeout_, "SessionConnectionTimeout",
                   "Setting connection timeout to %f seconds", &HVXDSession::_connectionTimedOut);
}

// Armed by endSessionWithData once END is sent; its expiry tears the session down if nothing else
// has.
void HVXDSession::_setEndSessionTimeoutTimer() {
  armDeadlineTimer(&HVXDSession::endSessionTimer_, &HVXDSession::endSessionTimerCleared_,
                   &HVXDSession::endSessionTimeout_, "EndSessionTimeout", "Setting end session timeout to %f seconds",
                   &HVXDSession::_endSessionTimedOut);
}

void HVXDSession::_setReinitiateTimer() {
  // Copied before arming because the posted block reads the duration from reinitiateTimeout_. A
  // reinitiation thus gets as long as a first connection.
  reinitiateTimeout_ = connectionTimeout_;
  armDeadlineTimer(&HVXDSession::reinitiateTimer_, &HVXDSession::reinitiateTimerCleared_,
                   &HVXDSession::reinitiateTimeout_, "SessionReinitiateTimeout",
                   "Setting reinitiate timeout to %f seconds", &HVXDSession::_reinitiateTimedOut);
}

void HVXDSession::_clearReinitiateTimer() {
  clearDeadlineTimer(&HVXDSession::reinitiateTimer_, &HVXDSession::reinitiateTimerCleared_,
                     "Clearing reinitiate timeout timer");
}

void HVXDSession::_clearInvitationTimeoutTimer() {
  clearDeadlineTimer(&HVXDSession::inviteTimer_, &HVXDSession::inviteTimerCleared_, "Clearing invitation timeout timer");
}

void HVXDSession::_clearConnectionTimeoutTimer() {
  clearDeadlineTimer(&HVXDSession::connectionTimer_, &HVXDSession::connectionTimerCleared_,
                     "Clearing connection timeout timer");
}

void HVXDSession::_clearEndSessionTimeoutTimer() {
  clearDeadlineTimer(&HVXDSession::endSessionTimer_, &HVXDSession::endSessionTimerCleared_,
                     "Clearing end session timeout timer");
}

// Does not go through armDeadlineTimer: the delay differs from check to check, and this timer has
// no cleared flag. Setting it again replaces the running one.
void HVXDSession::_setPacketLossTimer(double seconds) {
  std::weak_ptr<HVXDSession> weakSelf = weak_from_this();
  platform::Queue::main().async([weakSelf, seconds] {
    std::shared_ptr<HVXDSession> self = weakSelf.lock();
    if (!self) return;
    if (std::shared_ptr<QLTimer> running = std::move(self->packetLossTimer_)) running->invalidate();
    hvx::logDefault(kSessionLog, "Setting session packet loss timer to %f seconds", seconds);
    self->packetLossTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
        seconds, "PacketLossTimer", true, self, &HVXDSession::_checkPacketLossTime);
  });
}

void HVXDSession::_clearPacketLossTimer() {
  std::weak_ptr<HVXDSession> weakSelf = weak_from_this();
  // With no flag to store, the check is called off only when this block runs on the main queue.
  platform::Queue::main().async([weakSelf] {
    std::shared_ptr<HVXDSession> self = weakSelf.lock();
    if (!self || !self->packetLossTimer_) return;
    hvx::logDefault(kSessionLog, "Clearing session packet loss timer");
    std::shared_ptr<QLTimer> running = std::move(self->packetLossTimer_);
    running->invalidate();
  });
}

void HVXDSession::_clearAllTimers() {
  _clearPacketLossTimer();
  _clearInvitationTimeoutTimer();
  _clearConnectionTimeoutTimer();
  _clearEndSessionTimeoutTimer();
  _clearReinitiateTimer();
}

void HVXDSession::_clearAllTimersButConnection() {
  _clearPacketLossTimer();
  _clearInvitationTimeoutTimer();
  _clearEndSessionTimeoutTimer();
  _clearReinitiateTimer();
}

void HVXDSession::_inviteTimedOut() {
  // Catches an expiry that was already on its way when the timer was cleared. The other deadline
  // methods begin with the same test.
  if (inviteTimerCleared_.load()) return;
  hvx::logDefault(kSessionLog, "Session invite timed out after %f seconds", inviteTimeout_);
  // On a receiver this declines, which ends with 2 at once; the second end keeps 3.
  sendCancelInvitationToDestinationsWithData(std::nullopt, std::nullopt);
  _endSessionWithReason(isInitiator_ ? 4 : 3);
}

void HVXDSession::_connectionTimedOut() {
  if (connectionTimerCleared_.load()) return;
  hvx::logDefault(kSessionLog, "Session connection timed out after %f seconds", connectionTimeout_);
  // The same reason is used when a reinitiation fails to connect in time.
  _endSessionWithReason(6);
}

void HVXDSession::_endSessionTimedOut() {
  if (endSessionTimerCleared_.load()) return;
  hvx::logDefault(kSessionLog, "End session timed out after %f seconds", endSessionTimeout_);
  // The same pair of reasons as in endSession, so a timed-out END is reported like a direct end by
  // that side.
  _endSessionWithReason(isInitiator_ ? 11 : 12);
}

void HVXDSession::_checkPacketLossTime() {
  const double last = lastPacketTime_.load();
  // Zero means no packet time is recorded; the check then stops without arming itself again.
  if (!(last > 0)) return;
  // Both values must come from the same clock, so whatever stores lastPacketTime_ has to use the
  // monotonic one as well.
  const double elapsed = platform::Clock::monotonicNow() - last;
  if (elapsed > kSessionTimersPacketLossLimit) {
    // Cleared before _reinitiate, so that old deadlines cannot fire into the new attempt and
    // timers armed by it are not wiped.
    _clearAllTimers();
    _reinitiate();
    return;
  }
  // Packets do not touch the timer. It wakes, sees how old the last one is and sleeps for the
  // rest: 2 seconds old gives another 13.25.
  _setPacketLossTimer(kSessionTimersPacketLossRecheck - elapsed);
}

void HVXDSession::_reinitiateTimedOut() {
  // The bring-up returns the state to 5 before the new link connects, so the deadline holds in 5
  // as well as in 6.
  if (reinitiateTimerCleared_.load() || state_ == kStateEnded) return;
  if (isInitiator_ && state_ == kStateReinitiating && !reinitiateTeardownSent_) {
    // The disconnect completion never came: go on as if it had, and give the exchange one more
    // deadline.
    hvx::logDefault(kSessionLog, "Session %@ reinitiate: no disconnect completion in %f seconds, stopping the global link",
                    uniqueID_, reinitiateTimeout_);
    finishInitiatorTeardown();
    _setReinitiateTimer();
    return;
  }
  hvx::logDefault(kSessionLog, "Session %@ reinitiate did not connect again in %f seconds", uniqueID_,
                  reinitiateTimeout_);
  _endSessionWithReason(6);
}

void HVXDSession::reinitiateConnectedAgain() {
  if (reinitiateTimerCleared_.load() || state_ == kStateEnded) return;
  hvx::logDefault(kSessionLog, "Session %@ reinitiate: the new global link connected", uniqueID_);
  _clearReinitiateTimer();
  if (_supportsReinitiate()) _setPacketLossTimer(kSessionTimersPacketLossStart);
}

}  // namespace hvx::sessions
