#include "HVXAgent/lifecycle/AuthenticationCallbacks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/AccountTokenStore.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationGuard.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/TruncatedValueDescription.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/PhoneNumbers.h"

namespace hvx::lifecycle {
namespace {

// Compared in failedAuthentication, where this error is ignored for an account record that is
// already registered.
constexpr int64_t kInvalidPasswordError = 17;

std::string keyOf(std::string_view name) { return std::string(name); }

bool inCallbackList(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Shared entry check of the callbacks that need both the account and the record to be acceptable.
// The operation string names the callback to the guard.
bool guarded(const Account& account, const std::shared_ptr<HVXVexloRegistration>& record, const char* operation) {
  platform::assertMainQueue();
  return passesRegistrationCallbackGuard(account, record, operation);
}

// Turns a null value into an absent one, so that the receiver can tell "no info" from an info
// value.
std::optional<hvx::Value> someInfo(const hvx::Value& info) {
  if (info.isNull()) return std::nullopt;
  return info;
}

}  // namespace

// Maps a registration error to the smaller set of alias errors kept with an alias. For example 26
// becomes 4, while an unlisted code such as 17 falls to 1.
int64_t AuthenticationCallbacks::aliasErrorForRegistrationError(int64_t error) {
  switch (error) {
    case 23: return 3;  // unconfirmed alias
    case 24: return 5;  // alias legacy or not active
    case 25: return 2;  // alias not available
    case 26: return 4;  // alias in use
    default: return 1;
  }
}

// Adds the server's info to the registration status without changing it: the current status and
// error are read back and set again together with the info. A value that is not a dictionary, or
// an empty one, leaves everything as it is.
void AuthenticationCallbacks::attachAlertInfo(const Account& account, const hvx::Value& info) {
  const hvx::ValueDictionary* entries = info.dictionaryValue();
  if (!entries || entries->empty()) return;
  parts_.status->setRegistrationStatusErrorAlertInfo(account, account->registrationStatus(),
                                                     account->registrationError(), info);
}

void AuthenticationCallbacks::startedAuthenticating(const Account& account, const Registration& record) {
  platform::assertMainQueue();
  // The account checks come first here: an account that is not listening for itself says so
  // for every record whose authentication starts.
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) center:startedAuthenticating:]")) return;
  // A null record or one that is not the account's current registration is ignored, so a late
  // start for a replaced record does not touch the status.
  if (!record || account->registration() != record) return;
  QLLog(kRegistrationLog, "Started authenticating for info: %@", record);
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
}

// Stores what a successful authentication brings: the profile ID in the account defaults and the
// token in the keychain. The status is updated last, once both have been handled.
void AuthenticationCallbacks::succeededAuthentication(const Account& account, const Registration& record) {
  if (!guarded(account, record, "-[HVXDAccount(Registration) center:succeededAuthentication:]")) return;
  const std::optional<std::string>& profileID = record->profileID();
  QLLog(kRegistrationLog, "Succeeded authentication for info: %@", record);
  QLLog(kRegistrationLog, "Updating profileID: %@", QLTruncatedLoggingStringForString(profileID.value_or("")));
  hvx::ValueDictionary change;
  // A record without a profile ID adds nothing to the change, so the stored ID is not overwritten
  // with an empty one.
  if (profileID) change.set(keyOf(kHVXServiceDefaultsAuthorizationIDKey), hvx::Value(*profileID));
  // The token goes to the credential store and is not part of the change, so it does not end up in
  // the account defaults.
  if (const std::optional<hvx::SensitiveString> token = record->authenticationToken()) {
    storeAccountToken(*account, token->value());
  }
  if (!change.empty()) account->writeAccountDefaults(change);
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
}

// Drops the stored profile ID and token after a failure, except in the one case where a registered
// account merely had its password refused.
void AuthenticationCallbacks::failedAuthentication(const Account& account, const Registration& record, int64_t error,
                                                   const hvx::Value& info) {
  if (!guarded(account, record, "-[HVXDAccount(Registration) center:failedAuthentication:error:info:]")) return;
  QLWarn(kWarningLog, "Authentication failed for info %@    with error code: %d", record, error);
  // All three conditions must hold. Error 17 on a registered account record returns here and keeps
  // the token and profile ID; the same error on an account record that is not yet registered goes
  // on to remove both.
  if (record->registrationType() == kHVXRegistrationTypeAccount && error == kInvalidPasswordError &&
      record->registrationStatus() == HVXDRegistrationStatusRegistered) {
    QLLog(kRegistrationLog, "Auth failed but we're registered, ignoring...");
    return;
  }
  QLLog(kRegistrationLog, "Removing profileID");
  // The key is present with a null value, so the write names the profile ID explicitly instead of
  // leaving it out of the change.
  hvx::ValueDictionary change{{keyOf(kHVXServiceDefaultsAuthorizationIDKey), hvx::Value()}};
  removeAccountToken(*account);
  account->writeAccountDefaults(change);
  attachAlertInfo(account, info);
}

void AuthenticationCallbacks::succeededLinkHandlesConfirmation(const Account& account, const Registration& record,
                                                               const std::string& emailAddress) {
  if (!guarded(account, record,
               "-[HVXDAccount(Registration) center:succeededLinkHandlesConfirmation:emailAddress:]")) {
    return;
  }
  std::vector<std::string> vetted = account->vettedAliases();
  // An address that is already vetted is not added twice, and the list update is skipped. The
  // status below is set in either case.
  if (!inCallbackList(vetted, emailAddress)) {
    QLLog(kRegistrationLog, "Updating vetted handles to include: %@", QLTruncatedLoggingStringForString(emailAddress));
    vetted.push_back(emailAddress);
    // The last argument, adding to the current handles, is true only for a phone number; an e-mail
    // address passes false here.
    parts_.record->updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(account, vetted, std::nullopt,
                                                                           QLStringIsPhoneNumber(emailAddress));
  }
  QLLog(kRegistrationLog, "Successfully confirmed email address: %@", QLTruncatedLoggingStringForString(emailAddress));
  // Status 3 is the value _validationStatusForAlias gives a vetted alias, so the stored entry and
  // the vetted list agree. The error -1 goes with the successful outcomes.
  parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, 3, -1, emailAddress,
                                                                                       std::nullopt, true, false);
}

void AuthenticationCallbacks::failedLinkHandlesConfirmation(const Account& account, const Registration& record,
                                                            const std::string& emailAddress, int64_t error,
                                                            const hvx::Value& info) {
  if (!guarded(account, record,
               "-[HVXDAccount(Registration) center:failedLinkHandlesConfirmation:emailAddress:error:info:]")) {
    return;
  }
  QLWarn(kWarningLog, "Failed email confirmation for address: %@", QLTruncatedLoggingStringForString(emailAddress));
  // The failure is recorded as status -1 with the mapped alias error, so server error 24 is passed
  // on as 5.
  parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(
      account, -1, aliasErrorForRegistrationError(error), emailAddress, std::nullopt, true, false);
  // One missing certificate is enough to register again, since the record then lacks part of what
  // authentication and registration supply.
  if (!record->authenticationCert() || !record->registrationCert()) {
    QLWarn(kWarningLog, "Need to authenticate: %@, re-registering", record);
    parts_.requests->reregister(account);
  }
  attachAlertInfo(account, info);
}

void AuthenticationCallbacks::succeededEmailValidationRequest(const Account& account, const Registration& record,
                                                              const std::string& emailAddress) {
  if (!guarded(account, record,
               "-[HVXDAccount(Registration) center:succeededEmailValidationRequest:emailAddress:]")) {
    return;
  }
  QLLog(kRegistrationLog, "Successfully requested validation for email address: %@",
        QLTruncatedLoggingStringForString(emailAddress));
  // Status 2 marks an alias whose validation has been requested but not confirmed. It lies between
  // the 1 set when validation is asked for and the 3 set on confirmation, and the vetted list
  // stays unchanged until then.
  parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, 2, -1, emailAddress,
                                                                                       std::nullopt, false, false);
}

void AuthenticationCallbacks::failedEmailValidationRequest(const Account& account, const Registration& record,
                                                           const std::string& emailAddress, int64_t error,
                                                           const hvx::Value& info) {
  if (!guarded(account, record,
               "-[HVXDAccount(Registration) center:failedEmailValidationRequest:emailAddress:error:info:]")) {
    return;
  }
  QLWarn(kWarningLog, "Failed email validation request for address: %@  error: %d",
         QLTruncatedLoggingStringForString(emailAddress), error);
  // Unlike the failed confirmation, this passes the server's info along with the alias status, or
  // nothing when it is null. The same info is then offered as alert info for the whole account.
  parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(
      account, -1, aliasErrorForRegistrationError(error), emailAddress, someInfo(info), true, false);
  attachAlertInfo(account, info);
}

// Completes an unlink on the account's side. The handle may already be gone from the vetted list,
// because _unvalidateAliases removes it without waiting for this answer; then only the status is
// set.
void AuthenticationCallbacks::succeededUnlinkHandleRequest(const Account& account, const Registration& record,
                                                           const std::string& handle) {
  if (!guarded(account, record, "-[HVXDAccount(Registration) center:succeededUnlinkHandleRequest:handle:]")) return;
  QLLog(kRegistrationLog, "Succeeded email unlink for handle: %@", QLTruncatedLoggingStringForString(handle));
  std::vector<std::string> vetted = account->vettedAliases();
  if (inCallbackList(vetted, handle)) {
    QLLog(kRegistrationLog, "Updating vetted handles to remove: %@", QLTruncatedLoggingStringForString(handle));
    // The erase takes out every equal entry, so a handle listed twice does not survive in the
    // vetted list.
    vetted.erase(std::remove(vetted.begin(), vetted.end(), handle), vetted.end());
    parts_.record->updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(account, vetted, std::nullopt, true);
  }
  // Status 1 takes the alias back to unvalidated, with 3 as the error, the same value that
  // aliasErrorForRegistrationError gives for an unconfirmed alias.
  parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, 1, 3, handle,
                                                                                       std::nullopt, true, false);
}

// A failed unlink is only logged: neither the vetted list nor the alias status is changed here.
void AuthenticationCallbacks::failedUnlinkHandleRequest(const Account& account, const Registration& record,
                                                        const std::string& handle) {
  if (!guarded(account, record, "-[HVXDAccount(Registration) center:failedUnlinkHandleRequest:handle:error:info:]")) {
    return;
  }
  QLWarn(kWarningLog, "Failed email unlink for handle: %@", QLTruncatedLoggingStringForString(handle));
}

void AuthenticationCallbacks::succeededCurrentEmailsRequest(const Account& account, const Registration& record,
                                                            const hvx::Value::Array& emailInfo) {
  if (!guarded(account, record, "-[HVXDAccount(Registration) center:succeededCurrentEmailsRequest:emailInfo:]")) {
    return;
  }
  QLLog(kRegistrationLog, "Succeeded Validated Email Query info: %@    Emails: %@  (Session: %@)", record,
        hvx::truncatedLoggingDescription(hvx::Value(emailInfo)), account->smallDescription());
  std::vector<std::string> uris;
  for (const hvx::Value& entry : emailInfo) {
    if (std::optional<std::string> uri = entry.get<std::string>("uri")) uris.push_back(std::move(*uri));
  }
  parts_.record->updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(account, uris, hvx::Value(emailInfo), false);
}

// Records a validated region in two places: the profile in the account defaults and the region
// fields of the registration record. Both are filled from the same arguments.
void AuthenticationCallbacks::succeededRegionValidation(const Account& account, const Registration& record,
                                                        const std::optional<std::string>& regionID,
                                                        const std::optional<std::string>& phoneNumber,
                                                        const hvx::Value& extraContext, bool verified) {
  if (!guarded(account, record,
               "-[HVXDAccount(Registration) "
               "center:succeededRegionValidation:regionID:phoneNumber:extraContext:verified:]")) {
    return;
  }
  const hvx::ValueDictionary* context = extraContext.dictionaryValue();
  QLLog(kRegistrationLog, "Succeeded region validation with region ID: %@  phoneNumber: %@  context: %@  verified: %@",
        regionID, QLTruncatedLoggingStringForString(phoneNumber.value_or("")), extraContext.description(), verified);
  // Only values the server supplied get a key; the validation status and error code are set in
  // each case.
  hvx::ValueDictionary profile;
  if (regionID) profile.set(keyOf(kHVXServiceDefaultsProfileRegionIDKey), hvx::Value(*regionID));
  if (phoneNumber) profile.set(keyOf(kHVXServiceDefaultsProfileBaseNumberKey), hvx::Value(*phoneNumber));
  // The context counts only when it is a dictionary. Any other value is left out of the profile
  // and clears the record's context below.
  if (context) profile.set(keyOf(kHVXServiceDefaultsProfileServerContextKey), extraContext);
  // A verified region is stored as 3, an unverified one as 1. Both carry the error code -1, since
  // the request itself succeeded.
  profile.set(keyOf(kHVXServiceDefaultsProfileValdationStatusKey), hvx::Value(int64_t{verified ? 3 : 1}));
  profile.set(keyOf(kHVXServiceDefaultsProfileValdationErrorCodeKey), hvx::Value(int64_t{-1}));
  account->writeAccountDefaults(hvx::ValueDictionary{{keyOf(kHVXServiceDefaultsProfileKey), hvx::Value(profile)}});
  // The setters run even for absent values, so a region ID or number left over from an earlier
  // validation is cleared rather than mixed with the new answer.
  record->setRegionID(regionID);
  record->setRegionBasePhoneNumber(phoneNumber);
  record->setRegionServerContext(context ? std::optional<hvx::ValueDictionary>(*context) : std::nullopt);
  // Saving comes after the three setters so that the keychain copy holds the new region. A device
  // that is not registered keeps the change in the record only.
  if (parts_.record->isDeviceRegistered(account)) record->saveToKeychain();
  // The registration status is refreshed only for an authenticated device, so a region answer
  // alone does not move the status before authentication.
  if (parts_.record->isDeviceAuthenticated(account)) {
    parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
  }
  QLLog(kRegistrationLog, "Resulting registration info: %@", record);
}

// Stores the failure in the profile and clears the region from the record, so that no earlier
// region remains there after a failed validation.
void AuthenticationCallbacks::failedRegionValidation(const Account& account, const Registration& record,
                                                     int64_t error, const hvx::Value& info) {
  if (!guarded(account, record, "-[HVXDAccount(Registration) center:failedRegionValidation:error:info:]")) return;
  QLWarn(kWarningLog, "Failed region validation for registration info: %@      error: %@   info: %@", record,
         HVXStringFromRegistrationError(error), info.description());
  // The server's own code is not kept: a failed validation is always stored as error 2.
  const hvx::ValueDictionary profile{{keyOf(kHVXServiceDefaultsProfileValdationStatusKey), hvx::Value(int64_t{-1})},
                                     {keyOf(kHVXServiceDefaultsProfileValdationErrorCodeKey), hvx::Value(int64_t{2})}};
  record->setRegionID(std::nullopt);
  record->setRegionBasePhoneNumber(std::nullopt);
  record->setRegionServerContext(std::nullopt);
  // As after a success, the record is saved only for a registered device and only once its fields
  // have changed, so the keychain copy loses the old region as well.
  if (parts_.record->isDeviceRegistered(account)) record->saveToKeychain();
  account->writeAccountDefaults(hvx::ValueDictionary{{keyOf(kHVXServiceDefaultsProfileKey), hvx::Value(profile)}});
  attachAlertInfo(account, info);
}

}  // namespace hvx::lifecycle
