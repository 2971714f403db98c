/*
 * Every wake-up leads to a fresh look at the device facts, never to trust in what the event said.
 * Either `start` queues a finish for a later turn, or it arms a change observer and two timers.
 * All of these end in `reconsider` on the main queue, which asks `availableNow` and calls
 * `finishWith` once the wait is over. Running the decision on one queue is what lets the
 * completion, the timers and the Wi-Fi time-out flag go without a lock.
 */
#include "platform/device/QLNetworkAvailability.h"

#include <utility>

#include "platform/device/NetworkChangeNotifier.h"
#include "platform/runtime/Queue.h"

std::shared_ptr<QLNetworkAvailability> QLNetworkAvailability::initWithFlagsOptionsTimeoutWifiTimeoutCompletionBlock(
    uint64_t flags, uint64_t /*options*/, double timeout, double wifiTimeout, Completion completion) {
  return createWithStore(platform::DeviceFactsStore::shared(), flags, timeout, wifiTimeout, std::move(completion));
}

std::shared_ptr<QLNetworkAvailability> QLNetworkAvailability::createWithStore(
    std::shared_ptr<platform::DeviceFactsStore> store, uint64_t flags, double timeout, double wifiTimeout,
    Completion completion) {
  return std::make_shared<QLNetworkAvailability>(std::move(store), flags, timeout, wifiTimeout, std::move(completion));
}

QLNetworkAvailability::QLNetworkAvailability(std::shared_ptr<platform::DeviceFactsStore> store, uint64_t flags,
                                             double timeout, double wifiTimeout, Completion completion)
    : store_(std::move(store)),
      flags_(flags),
      timeout_(timeout),
      wifiTimeout_(wifiTimeout),
      completion_(std::move(completion)) {}

QLNetworkAvailability::~QLNetworkAvailability() {
  if (observer_ != 0 && store_) store_->removeChangeObserver(observer_);
}

uint64_t QLNetworkAvailability::availableNow() const {
  // Without a store nothing counts as up, so a wait for any network runs to the overall time-out
  // and reports 0.
  if (!store_) return 0;
  NetworkChangeNotifier network(store_);
  uint64_t up = 0;
  if (network.linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeWiFi) >
      NetworkChangeNotifier::kLinkQualityUnusable)
    up |= kWiFiFlag;
  if (network.linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeCellular) >
      NetworkChangeNotifier::kLinkQualityUnusable)
    up |= kCellularFlag;
  // Networks nobody asked for are masked out: with `flags_` 1 and both networks up, 3 & 1 reports
  // 1.
  return up & flags_;
}

void QLNetworkAvailability::start() {
  if (started_) return;
  started_ = true;
  // Needs an object already owned by a shared_ptr, as the factories make it; otherwise
  // shared_from_this throws.
  self_ = shared_from_this();
  // With `flags_` 3 and only cellular up, `availableNow` gives 2, which is neither Wi-Fi nor all
  // of 3, so the wait goes on. With `flags_` 2 the same state finishes here.
  if (flags_ == 0 || (availableNow() & kWiFiFlag) != 0 || availableNow() == flags_) {
    // Complete on a later turn, never inside the caller's call.
    platform::Queue::main().async([self = self_] { self->reconsider(true); });
    return;
  }
  // The object owns its timers, so their blocks hold it weakly to avoid a cycle; `self_` alone
  // keeps it alive during the wait.
  std::weak_ptr<QLNetworkAvailability> weak = self_;
  if (store_) {
    // Reloads may run on any thread; the decision is made on the main queue.
    observer_ = store_->addChangeObserver([weak](const platform::DeviceFacts&, const platform::DeviceFacts&) {
      platform::Queue::main().async([weak] {
        if (std::shared_ptr<QLNetworkAvailability> self = weak.lock()) self->reconsider(false);
      });
    });
  }
  wifiTimer_ = platform::Timer::start(platform::Queue::main(), wifiTimeout_, 0, [weak] {
    if (std::shared_ptr<QLNetworkAvailability> self = weak.lock()) {
      // Set before `reconsider`, which reads it to decide whether cellular alone is enough.
      self->wifiTimeoutPassed_ = true;
      self->reconsider(false);
    }
  });
  overallTimer_ = platform::Timer::start(platform::Queue::main(), timeout_, 0, [weak] {
    if (std::shared_ptr<QLNetworkAvailability> self = weak.lock()) self->reconsider(true);
  });
}

void QLNetworkAvailability::reconsider(bool overallTimeoutPassed) {
  // An empty completion marks a finished wait; observer or timer blocks that were already queued
  // stop here.
  if (!completion_) return;
  const uint64_t up = availableNow();
  // Wi-Fi ends the wait at once; cellular alone only once the wait for Wi-Fi is over (or when
  // Wi-Fi was not asked for); at the overall time-out whatever is up, possibly nothing.
  const bool wifiUp = (up & kWiFiFlag) != 0;
  // With `flags_` 3 and `up` 2, this is false until the Wi-Fi time-out passes, then true, and the
  // wait ends with 2.
  const bool settleForCellular = up != 0 && (wifiTimeoutPassed_ || (flags_ & kWiFiFlag) == 0);
  if (wifiUp || settleForCellular || overallTimeoutPassed) finishWith(up);
}

void QLNetworkAvailability::finishWith(uint64_t flags) {
  Completion completion = std::move(completion_);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly for the test
  // in `reconsider`.
  completion_ = nullptr;
  if (wifiTimer_) wifiTimer_->invalidate();
  if (overallTimer_) overallTimer_->invalidate();
  if (observer_ != 0 && store_) store_->removeChangeObserver(observer_);
  observer_ = 0;
  // Ends the self-ownership but holds the object until this function returns, even if the
  // completion drops the last outside pointer.
  std::shared_ptr<QLNetworkAvailability> keep = std::move(self_);
  if (completion) completion(flags);
}
