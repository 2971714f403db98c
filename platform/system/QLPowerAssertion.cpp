/*
 * Logs the life of an assertion: taken, then either timed out or released, not both. The timer's
 * block and the object share one flag, which the block clears at the lapse, so the destructor logs
 * a release only while the flag is still set.
 */
#include "platform/system/QLPowerAssertion.h"

#include <utility>

#include "platform/log/QLLog.h"
#include "platform/runtime/QLTimer.h"

namespace {

constexpr hvx::LogHandle kPowerLog = OSLogHandleForHVXCategory("PowerAssertion");

}  // namespace

std::unique_ptr<QLPowerAssertion> QLPowerAssertion::initWithIdentifierTimeout(std::string identifier,
                                                                               double timeout) {
  return std::unique_ptr<QLPowerAssertion>(new QLPowerAssertion(std::move(identifier), timeout));
}

QLPowerAssertion::QLPowerAssertion(std::string identifier, double timeout)
    : identifier_(std::move(identifier)), held_(std::make_shared<bool>(true)) {
  QLLog(kPowerLog, "Taking power assertion %@ (timeout %f s)", identifier_, timeout);
  if (timeout <= 0) return;
  // The block holds the flag weakly and has its own copy of the name, so it never touches the
  // object and does nothing once the object is gone.
  std::weak_ptr<bool> held = held_;
  lapse_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      timeout, "QLPowerAssertion " + identifier_, false, [held, name = identifier_](QLTimer*) {
        std::shared_ptr<bool> flag = held.lock();
        if (!flag || !*flag) return;
        *flag = false;
        QLLog(kPowerLog, "Power assertion %@ timed out", name);
      });
}

QLPowerAssertion::~QLPowerAssertion() {
  if (lapse_) lapse_->invalidate();
  if (*held_) QLLog(kPowerLog, "Releasing power assertion %@", identifier_);
}
