/*
 * Sends stored non-urgent messages in occasional batches. An attempt starts in
 * _processOutgoingNonUrgentInternetMessages, called directly or by the timer, and passes three
 * gates in order: push connected, budget left, die roll won. After that it gathers entries, starts
 * a new 1800 s timer and sends each entry. Two pieces of state link the attempts: the pending
 * timer with its fire date, which the budget check reads, and the time of the last roll, which the
 * probability calculation reads. The attempt path runs on the main queue, so this state has no
 * lock.
 */
#include "HVXAgent/store/window/NonUrgentInternetSendWindow.h"

#include <cmath>
#include <utility>

#include "HVXAgent/store/window/NonUrgentSendProbability.h"
#include "platform/log/QLLog.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Random.h"
#include "platform/serverbag/HVXServerBag.h"

namespace hvx::store {

namespace {

std::string describeDate(double date) { return hvx::Value(hvx::Date{date}).description(); }

}  // namespace

// The object must be owned by a shared_ptr, because the timer setup calls weak_from_this. The
// constructor is private, so make_shared cannot reach it and plain new is used.
std::shared_ptr<NonUrgentInternetSendWindow> NonUrgentInternetSendWindow::create() {
  return std::shared_ptr<NonUrgentInternetSendWindow>(new NonUrgentInternetSendWindow());
}

NonUrgentInternetSendWindow::~NonUrgentInternetSendWindow() {
  if (timer_) timer_->invalidate();
}

int64_t NonUrgentInternetSendWindow::_currentSecondsIntoDay() const {
  return secondsIntoUTCDay(platform::Clock::now());
}

double NonUrgentInternetSendWindow::_nonUrgentInternetSendProbabilityForCurrentWindow() {
  platform::assertMainQueue();
  std::optional<hvx::Value> windows;
  // With no bag, windows stays empty and the probability comes out as 1.0.
  if (std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(1)) {
    windows = bag->objectForKey(kNonUrgentSendWindowsBagKey);
  }
  return nonUrgentInternetSendProbability(windows, platform::Clock::now(), lastAttempt_);
}

bool NonUrgentInternetSendWindow::_rollDieForNonUrgentInternetSend() {
  platform::assertMainQueue();
  const double now = platform::Clock::now();
  const double p = _nonUrgentInternetSendProbabilityForCurrentWindow();
  const int64_t since = lastAttempt_ ? static_cast<int64_t>(std::floor(now - *lastAttempt_)) : -1;
  QLLog("Rolling die to attempt non-urgent internet send. Last check was %ld seconds ago. Probability = %f.", since,
        p);
  // Stored after the probability is computed: stored earlier, this very roll would count as the
  // previous one and force 0 inside a window. Stored before the outcome is known, so a lost roll
  // uses up the window as well.
  lastAttempt_ = now;
  if (p <= kProbabilityZero) {
    QLLog("Probability is 0, cannot send.");
    return false;
  }
  if (p >= kProbabilityOne) {
    QLLog("Probability is >= 1, can send.");
    return true;
  }
  const uint64_t random32 = platform::Random::next() & 0xFFFFFFFFu;
  const uint64_t r = random32 & 0x7FFFFFFFu;
  // r has 31 bits, 0 to 2147483647, matching kDieScale. With p = 0.25 the limit is 536870912, so
  // about a quarter of the draws pass.
  const bool canSend = static_cast<double>(r) <= p * kDieScale;
  QLLog("Rolled the die - can send? %@", canSend ? "YES" : "NO");
  return canSend;
}

bool NonUrgentInternetSendWindow::_hasNonUrgentInternetSendingBudget() {
  platform::assertMainQueue();
  const double distance = timer_ ? std::fabs(fireDate_ - platform::Clock::now()) : 0.0;
  QLLog("Checking _hasNonUrgentInternetSendingBudget, fireDate is %@, %f",
        timer_ ? describeDate(fireDate_) : std::string("(null)"), distance);
  // A timer due in 50 s leaves budget, one due in 1700 s does not. Without a timer there is always
  // budget.
  if (timer_ && distance > kBudgetToleranceSeconds) {
    QLLog("Last non-urgent internet send was too recent...waiting until next lock or non-urgent internet send to try "
          "again. Next fire date is %@.",
          describeDate(fireDate_));
    return false;
  }
  return true;
}

void NonUrgentInternetSendWindow::_updateNonUrgentInternetSendTimer() {
  platform::assertMainQueue();
  QLLog("Scheduling a non-urgent internet send timer if needed. Existing timer fire date? %@",
        timer_ ? describeDate(fireDate_) : std::string("(null)"));
  // A pending timer keeps its date, so repeated calls cannot push the next send further away.
  if (timer_) return;
  // The object owns the timer and the timer owns this closure. A strong reference here would form
  // a cycle and keep both alive.
  std::weak_ptr<NonUrgentInternetSendWindow> weakSelf = weak_from_this();
  fireDate_ = platform::Clock::now() + kSendTimerIntervalSeconds;
  timer_ = platform::Timer::start(platform::Queue::main(), kSendTimerIntervalSeconds, 0, [weakSelf] {
    if (std::shared_ptr<NonUrgentInternetSendWindow> self = weakSelf.lock()) self->_nonUrgentInternetSendTimerFired();
  });
}

void NonUrgentInternetSendWindow::_nonUrgentInternetSendTimerFired() {
  platform::assertMainQueue();
  // Cleared before the attempt, so a timer that fires over 60 s late does not fail its own budget
  // check, and an attempt that stops early leaves no stale timer behind.
  invalidateTimer();
  QLLog("Non-urgent internet send timer fired.");
  _processOutgoingNonUrgentInternetMessages();
}

void NonUrgentInternetSendWindow::invalidateTimer() {
  if (timer_) timer_->invalidate();
  timer_.reset();
  fireDate_ = 0;
}

void NonUrgentInternetSendWindow::_processOutgoingNonUrgentInternetMessages() {
  platform::assertMainQueue();
  QLLog("_processOutgoingNonUrgentInternetMessages");
  if (!HVXPushHandler::sharedInstanceWithPortName(kPushPortName)->isConnected()) {
    QLLog("Push is not connected - skipping send attempt.");
    return;
  }
  if (!_hasNonUrgentInternetSendingBudget()) {
    QLLog("Lack budget to perform non-urgent internet send, skipping.");
    return;
  }
  if (!_rollDieForNonUrgentInternetSend()) {
    QLLog("We can't send further non-urgent internet messages in this window, skipping.");
    return;
  }
  // A timer within 60 s of its date can still be pending here. It has to go, or
  // _updateNonUrgentInternetSendTimer would keep it instead of starting a full period.
  invalidateTimer();
  size_t gathered = 0;
  size_t omitted = 0;
  const std::vector<Entry> entries = gatherOutgoingEntries(&gathered, &omitted);
  // With nothing to send no timer starts, so the budget stays free for the next call, though the
  // roll has been recorded.
  if (entries.empty()) return;
  _updateNonUrgentInternetSendTimer();
  QLLog("Reduced outgoing non-urgent internet messages from %lu to %lu (omitted %lu).", gathered, entries.size(),
        omitted);
  for (const Entry& entry : entries) sendEntry(entry);
}

bool NonUrgentInternetSendWindow::isRetryableResponseCode(int64_t responseCode) {
  // A code not listed gives false, so a new code counts as final until it is added here.
  switch (responseCode) {
    case 2:   // failed on the way (server, network) or the account was briefly gone
    case 4:   // attachment upload failed
    case 9:   // registration not active yet
    case 10:  // exception in the account send path
    case 18:  // data-protection class unavailable
      return true;
    default:
      return false;
  }
}

}  // namespace hvx::store
