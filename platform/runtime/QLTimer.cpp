/*
 * Wraps a platform::Timer whose callback reaches the wrapper through a weak reference, so a
 * pending firing does not keep it alive. Re-arming, stopping and state queries all go straight to
 * the inner timer.
 */
#include "platform/runtime/QLTimer.h"

QLTimer::QLTimer(double interval, std::string name, bool shouldWake, std::any userInfo)
    : interval_(interval), name_(std::move(name)), shouldWake_(shouldWake), userInfo_(std::move(userInfo)) {}

std::shared_ptr<QLTimer> QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
    double interval, std::string name, bool shouldWake, Action action, std::any userInfo, platform::Queue queue) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<QLTimer> timer(new QLTimer(interval, std::move(name), shouldWake, std::move(userInfo)));
  std::weak_ptr<QLTimer> weak = timer;
  timer->timer_ = platform::Timer::createUnarmed(std::move(queue), 0, [weak, action = std::move(action)] {
    // Held for the call: the action may drop the owner's last reference to the timer.
    if (auto strong = weak.lock()) {
      if (action) action(strong.get());
    }
  });
  // Armed only after timer_ is assigned: an action that runs at once on another thread may already
  // call setFireTimeInterval or invalidate on the wrapper.
  timer->timer_->setFireTimeInterval(interval);
  return timer;
}

QLTimer::~QLTimer() { timer_->invalidate(); }

void QLTimer::setFireTimeInterval(double seconds) { timer_->setFireTimeInterval(seconds); }

void QLTimer::invalidate() { timer_->invalidate(); }

bool QLTimer::isValid() const { return timer_->isValid(); }

bool QLTimer::isScheduled() const { return timer_->isScheduled(); }
