// What an account does when its password or its authorization credentials change.
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/AccountTokenStore.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationRequests.h"
#include "HVXAgent/lifecycle/RequestChecks.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/runtime/Queue.h"

namespace hvx::lifecycle {

// Drops the record's two certificates and its URIs and marks it unregistered before a new request
// starts, so that request cannot build on the earlier registration. An account that is refused by
// the request check, has no record or is of the phone number type keeps its state.
void RegistrationRequests::passwordUpdated(const Account& account) {
  platform::assertMainQueue();
  if (checkRegistrationRequest(account, "-[HVXDAccount(Registration) passwordUpdated]", AdHocRule::refuse) !=
      CheckOutcome::proceed) {
    return;
  }
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record || record->registrationType() == kHVXRegistrationTypePhoneNumber) return;
  QLLog(kRegistrationLog, "Client password updated");
  QLLog(kRegistrationLog, "Clearing signature, and re-registering");
  // Read before the reset below overwrites it: the old status decides between authenticating and
  // re-registering. Read afterwards, it would be unregistered in both cases.
  const int64_t before = record->registrationStatus();
  record->setAuthenticationCert(std::nullopt);
  record->setRegistrationStatus(HVXDRegistrationStatusUnregistered);
  record->setUris(std::nullopt);
  record->setRegistrationCert(std::nullopt);
  if (before == HVXDRegistrationStatusAuthenticated) {
    _authenticateAccount(account);
  } else {
    _reregister(account);
  }
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
}

// Puts both values on the record and saves it, then hands the token to the account token store and
// the ID to the account defaults. A missing value is set as none on the record.
void RegistrationRequests::updateAuthorizationCredentialsToken(const Account& account,
                                                               const std::optional<std::string>& profileID,
                                                               const std::optional<std::string>& token) {
  platform::assertMainQueue();
  if (checkRegistrationRequest(account, "-[HVXDAccount(Registration) updateAuthorizationCredentials:token:]",
                               AdHocRule::refuse) != CheckOutcome::proceed) {
    return;
  }
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record || record->registrationType() == kHVXRegistrationTypePhoneNumber) return;
  QLLog(kRegistrationLog, "Updating authorization credentials, authorization ID: %@",
        QLTruncatedLoggingStringForString(profileID.value_or("")));
  record->setProfileID(profileID);
  record->setAuthenticationToken(token ? std::optional<hvx::SensitiveString>(hvx::SensitiveString(*token)) : std::nullopt);
  QLLog(kRegistrationLog, "... Saving");
  record->saveToKeychain();
  // Without a token the record's copy has been cleared above, but the token store is not called.
  if (token) {
    storeAccountToken(*account, *token);
  }
  hvx::ValueDictionary change;
  // A missing ID leaves its key out of the change, so the defaults are then written from an empty
  // dictionary.
  if (profileID) change.set(std::string(kHVXServiceDefaultsAuthorizationIDKey), hvx::Value(*profileID));
  account->writeAccountDefaults(change);
}

}  // namespace hvx::lifecycle
