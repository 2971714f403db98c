/*
 * Decides whether a registration request may go on, must stop, or belongs to another account, and
 * tells whether the device is still under its first lock. The rule passed in selects the path:
 * refuse leaves the whole decision to passesRegistrationGuard, while pass and forward share the
 * checks made here. Nothing is registered or changed; the caller acts on the outcome.
 */
#include "HVXAgent/lifecycle/RequestChecks.h"

#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationGuard.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::lifecycle {

CheckOutcome checkRegistrationRequest(const std::shared_ptr<::HVXDAccount>& account, std::string_view operation,
                                      AdHocRule rule, std::shared_ptr<::HVXDAccount>* primary) {
  if (!account) return CheckOutcome::refused;
  if (rule == AdHocRule::refuse) {
    return passesRegistrationGuard(account, operation) ? CheckOutcome::proceed : CheckOutcome::refused;
  }
  if (!account->isRegistrationActive()) {
    QLWarn(kWarningLog, "Registration is not active on account %@, ignoring...", account->uniqueID());
    return CheckOutcome::refused;
  }
  if (account->accountType() == kHVXAccountTypeLocal) {
    QLWarn(kWarningLog, "Local account %@, can't call %s, ignoring...", account->uniqueID(), std::string(operation));
    return CheckOutcome::refused;
  }
  if (rule == AdHocRule::pass || !account->isAdHocAccount()) return CheckOutcome::proceed;
  std::shared_ptr<::HVXDAccount> target = account->primaryAccount();
  // An account that is its own primary is refused too, since a caller that forwards by calling
  // itself would otherwise never end.
  if (!target || target == account) {
    QLWarn(kWarningLog, "Ad hoc account %@, can't call %s, ignoring...", account->uniqueID(), std::string(operation));
    return CheckOutcome::refused;
  }
  QLLog(kRegistrationLog, " => Forwarding to Primary: %@", target->smallDescription());
  // The out parameter may be null; a caller that uses AdHocRule::forward has to pass it to learn
  // where to send the request.
  if (primary) *primary = std::move(target);
  return CheckOutcome::forwarded;
}

bool deviceIsUnderFirstLock() {
  auto monitor = QLSystemMonitor::sharedInstance();
  return monitor && monitor->isUnderFirstDataProtectionLock();
}

}  // namespace hvx::lifecycle
