/*
 * Decides whether a registration operation, or a report about a registration record, may act on an
 * account: the report's check compares record identity and then hands over to the operation's
 * check.
 */
#include "HVXAgent/lifecycle/RegistrationGuard.h"

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "platform/foundation/HVXAccountType.h"

namespace hvx::lifecycle {

bool passesRegistrationGuard(const std::shared_ptr<::HVXDAccount>& account, std::string_view operation) {
  if (!account) return false;
  if (!account->isRegistrationActive()) {
    QLWarn(kWarningLog, "Registration is not active on account %@, ignoring...", account->uniqueID());
    return false;
  }
  if (account->isAdHocAccount()) {
    QLWarn(kWarningLog, "Ad hoc account %@, can't call %s, ignoring...", account->uniqueID(), std::string(operation));
    return false;
  }
  if (account->accountType() == kHVXAccountTypeLocal) {
    QLWarn(kWarningLog, "Local account %@, can't call %s, ignoring...", account->uniqueID(), std::string(operation));
    return false;
  }
  return true;
}

bool passesRegistrationCallbackGuard(const std::shared_ptr<::HVXDAccount>& account,
                                     const std::shared_ptr<HVXVexloRegistration>& registration,
                                     std::string_view operation) {
  // The null test on the record is needed besides the comparison: an account without a record
  // would otherwise match a null report, since two null pointers compare equal.
  if (!account || !registration || account->registration() != registration) return false;
  return passesRegistrationGuard(account, operation);
}

}  // namespace hvx::lifecycle
