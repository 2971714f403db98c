/*
 * Keeps one power assertion alive while a count of timed holds is above zero. Each hold raises the
 * count at once and schedules its own release on the caller's queue. When the count leaves or
 * reaches zero, matchAssertionToHolders is posted to the main queue, where it compares the count
 * with the assertion as both stand by then. A new hold that arrives before a posted drop has run
 * therefore keeps the assertion it finds.
 */
#include "HVXAgent/store/paired/LocalIncomingPowerAssertion.h"

#include <utility>

#include "platform/system/QLPowerAssertion.h"

namespace hvx::store {

std::shared_ptr<LocalIncomingPowerAssertion> LocalIncomingPowerAssertion::create() {
  return std::make_shared<LocalIncomingPowerAssertion>();
}

// Defined here, where QLPowerAssertion is a complete type, because destroying the unique_ptr
// member needs its destructor.
LocalIncomingPowerAssertion::~LocalIncomingPowerAssertion() = default;

void LocalIncomingPowerAssertion::getLocalIncomingPowerAssertionQueue(const std::string& serviceIdentifier,
                                                                      platform::Queue queue) {
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    first = holders_++ == 0;
    if (first && !assertion_) identifier_ = "HVX-receive-" + serviceIdentifier;
  }
  std::weak_ptr<LocalIncomingPowerAssertion> weakSelf = weak_from_this();
  if (first) {
    platform::Queue::main().async([weakSelf] {
      if (std::shared_ptr<LocalIncomingPowerAssertion> self = weakSelf.lock()) self->matchAssertionToHolders();
    });
  }
  queue.after(kHoldSeconds, [weakSelf] {
    if (std::shared_ptr<LocalIncomingPowerAssertion> self = weakSelf.lock()) self->release();
  });
}

void LocalIncomingPowerAssertion::release() {
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (holders_ > 0) --holders_;
    last = holders_ == 0;
  }
  if (!last) return;
  std::weak_ptr<LocalIncomingPowerAssertion> weakSelf = weak_from_this();
  platform::Queue::main().async([weakSelf] {
    if (std::shared_ptr<LocalIncomingPowerAssertion> self = weakSelf.lock()) self->matchAssertionToHolders();
  });
}

void LocalIncomingPowerAssertion::matchAssertionToHolders() {
  // Declared before the guard so that it is destroyed after it: the old assertion ends once mutex_
  // is already unlocked.
  std::unique_ptr<QLPowerAssertion> dropped;
  std::lock_guard<std::mutex> guard(mutex_);
  if (holders_ > 0 && !assertion_) {
    assertion_ = QLPowerAssertion::initWithIdentifierTimeout(identifier_, kAssertionTimeoutSeconds);
    ++taken_;
  } else if (holders_ == 0 && assertion_) {
    dropped = std::move(assertion_);
  }
}

int64_t LocalIncomingPowerAssertion::holders() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return holders_;
}

bool LocalIncomingPowerAssertion::isHeld() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return assertion_ != nullptr;
}

uint64_t LocalIncomingPowerAssertion::assertionsTaken() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return taken_;
}

}  // namespace hvx::store
