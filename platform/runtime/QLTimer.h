#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"

// A one-shot timer on the main queue (by default), named for diagnostics. The target-and-action
// pair is a callback; the helpers that take a target hold it weakly, so a timer whose target has
// gone fires into nothing. Destroying the last handle invalidates the timer.
//
// `shouldWake` asks that the timer also fire while the device sleeps. Linux gives an
// unprivileged daemon no such alarm; the flag is kept and readable, and timers set from stored
// dates are re-armed from the wall clock at wake by their owners.
class QLTimer : public std::enable_shared_from_this<QLTimer> {
 public:
  using Action = std::function<void(QLTimer* timer)>;

  // Fires `action` once, `interval` seconds from now (0 or less: on the next turn), on `queue`.
  // Never null. Any thread.
  static std::shared_ptr<QLTimer> initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      double interval, std::string name, bool shouldWake, Action action, std::any userInfo = {},
      platform::Queue queue = platform::Queue::main());

  // The same with a target held weakly and one of its member functions as the action.
  template <class T>
  static std::shared_ptr<QLTimer> initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      double interval, std::string name, bool shouldWake, const std::shared_ptr<T>& target,
      void (T::*selector)(QLTimer*), std::any userInfo = {}, platform::Queue queue = platform::Queue::main()) {
    std::weak_ptr<T> weak = target;
    return initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
        interval, std::move(name), shouldWake,
        [weak, selector](QLTimer* timer) {
          if (auto strong = weak.lock()) ((*strong).*selector)(timer);
        },
        std::move(userInfo), std::move(queue));
  }

  template <class T>
  static std::shared_ptr<QLTimer> initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      double interval, std::string name, bool shouldWake, const std::shared_ptr<T>& target, void (T::*selector)(),
      std::any userInfo = {}, platform::Queue queue = platform::Queue::main()) {
    std::weak_ptr<T> weak = target;
    return initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
        interval, std::move(name), shouldWake,
        [weak, selector](QLTimer*) {
          if (auto strong = weak.lock()) ((*strong).*selector)();
        },
        std::move(userInfo), std::move(queue));
  }

  ~QLTimer();

  // Moves the firing to `seconds` from now; re-arms a timer that has already fired. Does
  // nothing once invalidated. Any thread.
  void setFireTimeInterval(double seconds);

  // Stops the timer for good; on its queue this guarantees it does not fire later. Any thread.
  void invalidate();

  bool isValid() const;
  bool isScheduled() const;  // valid and waiting to fire
  const std::string& name() const { return name_; }
  bool shouldWake() const { return shouldWake_; }
  double timeInterval() const { return interval_; }
  const std::any& userInfo() const { return userInfo_; }

 private:
  QLTimer(double interval, std::string name, bool shouldWake, std::any userInfo);

  const double interval_;
  const std::string name_;
  const bool shouldWake_;
  const std::any userInfo_;
  std::shared_ptr<platform::Timer> timer_;
};
