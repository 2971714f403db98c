/*
 * Chooses how a validation request treats earlier results, by the age of the last handles query,
 * and passes that choice on with the aliases.
 */
#include "HVXAgent/lifecycle/AliasValidationRequest.h"

#include <cmath>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationGuard.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Value.h"

namespace hvx::lifecycle {

void _validateAliases(const RegistrationParts& parts, const Account& account, const std::vector<std::string>& aliases) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) _validateAliases:]")) return;
  // This is a reference into the account's registration fields, so the reset below clears the
  // stored date itself.
  std::optional<hvx::Date>& lastCheck = account->registrationFields().dateOfLastHandlesCheck;
  bool validateAlreadyValid = true;
  // The absolute value also covers a date ahead of the clock: 45 seconds either way is recent,
  // while exactly 60 is not.
  if (lastCheck && std::fabs(platform::Clock::now() - lastCheck->secondsSince2001) < kRecentHandlesCheckWindow) {
    QLLog(kRegistrationLog, "We've recently queried the vetted handles on the account, we'll use the local vetting status (%@)",
          hvx::Value(*lastCheck).description());
    validateAlreadyValid = false;
  } else {
    lastCheck.reset();
  }
  parts.later->_validateAliasesValidateAlreadyValid(account, aliases, validateAlreadyValid);
}

}  // namespace hvx::lifecycle
