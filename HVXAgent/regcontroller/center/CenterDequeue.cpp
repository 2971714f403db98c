// The dequeue kick and pass, the throttle on register answers and the state dump.

#include <cmath>
#include <string>

#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/center/CoalescingDelays.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/log/QLLog.h"
#include "platform/messages/HVXBaseMessage.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"

namespace hvx::regcontroller {

namespace {

// The throttle window as the log lines state it.
constexpr int kThrottleWindowMinutes = 30;

// Stands in for a missing date with the text "(null)", so the dump can print dates that have not
// been set yet.
std::string dateText(const std::optional<hvx::Date>& date) {
  return date ? hvx::Value(*date).description() : std::string("(null)");
}

}  // namespace

// Turns any number of kicks into at most one waiting pass: the first sets pendingDequeue_, and
// later ones return until runDequeuePass clears it. While the throttle holds, no pass is scheduled
// and a single retry comes back here through throttleRetryFired.
void HVXVexloHVXRegistrationCenter::_dequeuePendingRequestsIfNecessary() {
  if (pendingDequeue_) return;
  // The delayed blocks hold the center weakly, so a waiting timer does not keep it alive, and one
  // that fires after it is gone does nothing.
  const std::weak_ptr<HVXVexloHVXRegistrationCenter> weak = weak_from_this();
  if (_checkOverRegistrations()) {
    QLWarn(kRegistrationLog,
           " *** Too many registrations this last while, we need to come back to try later  (%d of %d)",
           registrations_, kMaxRegistrationsPerWindow);
    // One pending retry, however many kicks arrive while the throttle holds.
    if (pendingThrottleRetry_) return;
    pendingThrottleRetry_ = true;
    ql_dispatch_after(
        [weak] {
          if (std::shared_ptr<HVXVexloHVXRegistrationCenter> center = weak.lock()) center->throttleRetryFired();
        },
        kThrottleRetryDelay);
    return;
  }
  // Set before the block is scheduled and kept through the whole delay, so work queued meanwhile
  // is picked up by the same pass.
  pendingDequeue_ = true;
  QLLog(kRegistrationLog, "Kicking dequeue of pending requests");
  ql_dispatch_after(
      [weak] {
        if (std::shared_ptr<HVXVexloHVXRegistrationCenter> center = weak.lock()) center->runDequeuePass();
      },
      coalescingDelay(kDequeueDelay));
}

// The flag has to drop before the new kick. If the throttle still holds, that kick must be able to
// arm the next retry; with the flag still set it would return early and the retries would end.
void HVXVexloHVXRegistrationCenter::throttleRetryFired() {
  pendingThrottleRetry_ = false;
  _dequeuePendingRequestsIfNecessary();
}

// Looks at authentication, registration and deregistration in turn, and none of them blocks the
// next. Each queue offers its last entry, and only when nothing of its kind is in flight. The
// throttle is not checked again here, as the kick that scheduled the pass did so.
void HVXVexloHVXRegistrationCenter::runDequeuePass() {
  // Cleared first, so a kick made by one of the sends below can schedule another pass.
  pendingDequeue_ = false;

  const Registration authentication =
      queuedAuthentications_ && !queuedAuthentications_->empty() ? queuedAuthentications_->back() : nullptr;
  if (!authentication) {
    QLLog(kRegistrationLog, " No pending authentication");
  } else if (!currentAuthentications_.empty()) {
    QLLog(kRegistrationLog, " ** Not sending, we have current authentications in flight, %@", currentAuthentications_);
    dumpState();
  } else {
    QLLog(kRegistrationLog, " Sending pending authentication: %@", authentication);
    _sendAuthenticateRegistration(authentication);
  }

  // A copy, not a reference into the queue, so it stays valid while the erase below removes the
  // entry it came from.
  const Registration registration =
      queuedRegistrations_ && !queuedRegistrations_->empty() ? queuedRegistrations_->back() : nullptr;
  if (!registration) {
    QLLog(kRegistrationLog, " No pending registration");
  } else if (!currentRegistrations_.empty()) {
    QLLog(kRegistrationLog, " ** Not sending, we have current registrations in flight, %@", currentRegistrations_);
    dumpState();
  } else if (registration->canSendRegistration()) {
    QLLog(kRegistrationLog, " Sending pending registration: %@", registration);
    sendRegistration(registration);
  } else {
    QLLog(kRegistrationLog, " Removing pending registration, can't register: %@", registration);
    std::erase(*queuedRegistrations_, registration);
    // The pass tries one registration, so a dropped one needs a new kick to reach the entry before
    // it. With A, B and C queued and C refused, C goes now and B is offered by the next pass. The
    // kick goes through the usual entry, so the throttle and the coalescing apply to it too.
    if (!queuedRegistrations_->empty()) {
      const std::weak_ptr<HVXVexloHVXRegistrationCenter> weak = weak_from_this();
      ql_dispatch_after(
          [weak] {
            if (std::shared_ptr<HVXVexloHVXRegistrationCenter> center = weak.lock()) {
              center->_dequeuePendingRequestsIfNecessary();
            }
          },
          coalescingDelay(kDroppedRegistrationRekickDelay));
    }
  }

  if (pendingDeregistration_) {
    QLLog(kRegistrationLog, " Sending pending deregistration...");
    _sendRegistrationAsDeregister(true);
  }
  dumpState();
}

// ---- throttle ----

void HVXVexloHVXRegistrationCenter::_noteRegistration() {
  const double now = platform::Clock::now();
  // The first registration opens the window at its own time, so the difference below is 0 and it
  // is counted in the first branch.
  if (!accountingHour_) accountingHour_ = hvx::Date{now};
  // The absolute difference also ends the window when the clock has been set back by at least its
  // length, which would otherwise keep it open for a long time.
  if (std::fabs(now - accountingHour_->secondsSince2001) < kThrottleWindow) {
    ++registrations_;
    QLLog(kRegistrationLog,
          "Noting another registration in the last %d minutes, we're now at %d registrations  (Max: %d)",
          kThrottleWindowMinutes, registrations_, kMaxRegistrationsPerWindow);
  } else {
    accountingHour_ = hvx::Date{now};
    // Starts at 1, not 0, because the registration being noted belongs to the new window.
    registrations_ = 1;
    QLLog(kRegistrationLog, "Restarting number of registrations at %d (Max: %d)", registrations_,
          kMaxRegistrationsPerWindow);
  }
}

// Tells whether sending must wait, and closes an expired window on the way, so asking can change
// the count. A count equal to the maximum still passes; the one after it holds the queue.
bool HVXVexloHVXRegistrationCenter::_checkOverRegistrations() {
  // With no window open the elapsed time is 0, so nothing is reset and the count alone decides.
  const double elapsed =
      accountingHour_ ? std::fabs(platform::Clock::now() - accountingHour_->secondsSince2001) : 0;
  if (elapsed >= kThrottleWindow) {
    QLLog(kRegistrationLog, "  * Forcing a reset on the registration count, enough time has passed   %d -> 0",
          registrations_);
    // Left empty rather than set to now, so the next window begins with the next registration
    // noted.
    accountingHour_.reset();
    registrations_ = 0;
    return false;
  }
  return registrations_ > kMaxRegistrationsPerWindow;
}

// ---- state dump ----

void HVXVexloHVXRegistrationCenter::dumpState() { logStateLines(false); }

// Writes the same state twice, first to the registration log category and then through
// QLAlwaysLog.
void HVXVexloHVXRegistrationCenter::logState() {
  logStateLines(false);
  logStateLines(true);
}

void HVXVexloHVXRegistrationCenter::logStateLines(bool console) {
  const auto line = [console](std::string_view format, const auto&... args) {
    if (console) {
      QLAlwaysLog(format, args...);
    } else {
      QLLog(kRegistrationLog, format, args...);
    }
  };
  // Without a delivery object the dump shows no message in flight and an empty queue.
  const std::shared_ptr<HVXBaseMessage> inFlight = httpMessageDelivery_ ? httpMessageDelivery_->currentMessage() : nullptr;
  const std::vector<std::shared_ptr<HVXBaseMessage>> queued =
      httpMessageDelivery_ ? httpMessageDelivery_->queuedMessages() : std::vector<std::shared_ptr<HVXBaseMessage>>{};
  line("======= Registration State =======");
  line("     Last sent message: %@", dateText(dateSentLastHTTPMessage_));
  line("       Last registered: %@", dateText(dateLastRegistered_));
  line("");
  line("     Message in Flight: %@", inFlight);
  line("       Messages queued: %@", queued);
  line("");
  line("          Queued Auths: %@", queuedAuthentications_);
  line("            Queued Reg: %@", queuedRegistrations_);
  line("         Current Auths: %@", currentAuthentications_);
  line("           Current Reg: %@", currentRegistrations_);
  line("");
  line("  Recent Registrations: %d", registrations_);
  line("==================================");
}

}  // namespace hvx::regcontroller
