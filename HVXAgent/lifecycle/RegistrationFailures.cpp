// A failed registration: the account shows the failure, then either retries (codes 10 and 11)
// or shuts its registration down, with the alerts and client events that go with each code.
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationControllerCallbacks.h"
#include "HVXAgent/lifecycle/RegistrationFailureAlerts.h"
#include "HVXAgent/lifecycle/RegistrationGuard.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Queue.h"

namespace hvx::lifecycle {

namespace {

// The registration error codes the failure tells apart.
enum : int64_t {
  // A code that is not named here takes the default case of the switch: nothing is cleaned up or
  // retried for it, and the account goes straight to shutDown.
  kErrorNotSupported = 1,
  kErrorTooManySMS = 3,
  kErrorTooManySMSDeliveryFailures = 4,
  kErrorGarbageSignature = 5,
  kErrorNewSignatureRequired = 10,
  kErrorBadSignature = 11,
  kErrorBadPushToken = 12,
  kErrorRateLimited = 30,
  kErrorServerRegistrationUnsupported = 31,
  kErrorSMSAuthenticationDisabled = 35,
};

// Serves codes 1, 5 and 12. The other cases that drop the keychain entry call removeFromKeychain
// themselves, without this log line.
void removeKeychainInfo(HVXVexloRegistration& record) {
  QLLog(kRegistrationLog, "Removing keychain info");
  record.removeFromKeychain();
}

}  // namespace

// Works in three steps: the status update shows the failure, the switch does what is particular to
// the code, and shutDown ends the registration. Codes 10 and 11 can leave before the last step,
// when retried has started a new attempt.
void RegistrationControllerCallbacks::registrationControllerRegistrationFailedErrorInfo(
    const Account& account, const Record& record, int64_t error, const std::optional<hvx::Value>& info) {
  platform::assertMainQueue();
  // Also the null check for both pointers: the code below dereferences the account and the record
  // without testing them again.
  if (!passesRegistrationCallbackGuard(account, record, "registrationController:registrationFailed:error:info:")) {
    return;
  }
  QLWarn(kWarningLog, "Registration failed for %@   (Error: %d)", record, error);
  // A present but null value becomes nullopt, so the status update and the alert of code 31 have a
  // single form of "no info" to deal with.
  const std::optional<hvx::Value> alertInfo = info && !info->isNull() ? info : std::nullopt;
  // Comes before the switch because a retry reports its own status, with -1 and no info. In the
  // other order the failure would overwrite the status of the attempt just started.
  parts_.status->updateRegistrationStatusWithErrorInfo(account, error, alertInfo);
  QLWarn(kWarningLog, "Failed, %@ => Disabling service", std::string(HVXStringFromRegistrationError(error)));
  bool needsDeletion = false;
  switch (error) {
    case kErrorNotSupported:
      // The one code that makes shutDown remove the account after disabling it. With the others
      // the account stays, disabled.
      needsDeletion = true;
      removeKeychainInfo(*record);
      break;
    case kErrorTooManySMS:
    case kErrorTooManySMSDeliveryFailures:
      QLLog(kRegistrationLog, "Too many SMSs, deactivating me");
      // The preference governs the alert alone. The SMS counter below is reset after its cool-down
      // whether or not the user was told.
      if (QLGetCachedDomainBoolForKey(kConferenceDomain, kNotifySMSKey)) postTooManySMSAlert();
      if (auto sms = ::HVXVexloSMSRegistrationCenter::sharedInstance()) sms->resetSMSCounterAfterCoolDown();
      break;
    case kErrorGarbageSignature:
    case kErrorBadPushToken:
      removeKeychainInfo(*record);
      break;
    case kErrorNewSignatureRequired:
    case kErrorBadSignature:
      // Dropped before the retry is decided. An account-type retry saves the record again once its
      // certificate, token and URIs are cleared; when the retry is refused, the entry stays
      // removed and the account is shut down.
      record->removeFromKeychain();
      // True means a new attempt is under way, so shutDown must be skipped: it would stop the
      // agent and disable the account in the middle of that attempt.
      if (retried(account, record)) return;
      break;
    case kErrorRateLimited:
      QLLog(kRegistrationLog, "We've been rate limited, disabling");
      break;
    case kErrorServerRegistrationUnsupported:
      QLLog(kRegistrationLog, "Server denied registration support");
      if (alertInfo) postServerAlert(*alertInfo);
      record->removeFromKeychain();
      break;
    case kErrorSMSAuthenticationDisabled:
      QLLog(kRegistrationLog, " => User has disabled SMS Authentication, disabling the account");
      break;
    default:
      break;
  }
  shutDown(account, record, needsDeletion);
}

// Answers true when a new attempt was started and false when the caller must shut down. The two
// registration types restart differently: a phone number sends its registration again through the
// SMS center, an account authenticates again for a new token. Another type is not retried.
bool RegistrationControllerCallbacks::retried(const Account& account, const Record& record) {
  if (record->registrationType() == kHVXRegistrationTypePhoneNumber) {
    // The identity obtained by the earlier attempt is cleared first, so that the record passed to
    // sendRegistration carries no main ID, token or certificate from it.
    record->setMainID(std::nullopt);
    record->setAuthenticationToken(std::nullopt);
    record->setAuthenticationCert(std::nullopt);
    QLLog(kRegistrationLog, " => Will retry SMS Registration: %@", record);
    QLLog(kRegistrationLog, " => Resetting status to waiting for auth response: %@", record);
    record->setRegistrationStatus(HVXDRegistrationStatusWaitingForAuthenticationResponse);
    parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
    if (auto sms = ::HVXVexloSMSRegistrationCenter::sharedInstance()) sms->sendRegistration(record);
    return true;
  }
  if (record->registrationType() != kHVXRegistrationTypeAccount) return false;
  // The test is "greater than", so a limit of 3 would let counts 0, 1, 2 and 3 through, four
  // retries in a row, and refuse at 4. The refusal puts the count back to 0, which gives a later
  // registration of this record its full allowance.
  if (record->retries() > kMaxAccountRetries) {
    QLLog(kRegistrationLog, " => Not retrying, max retries hit");
    record->setRetries(0);
    return false;
  }
  QLLog(kRegistrationLog, " => Will retry Authentication: %@", record);
  record->setRetries(record->retries() + 1);
  record->setRegistrationCert(std::nullopt);
  HVXRegistrationClearAuthenticationToken(record);
  // Copied before the URIs are cleared and the record is saved, then put back as candidates, so
  // the new registration can ask for the same addresses. Without a confirmed list the loop runs
  // zero times.
  const std::optional<HVXVexloRegistration::StringList> confirmed = record->confirmedEmails();
  record->setUris(std::nullopt);
  record->saveToKeychain();
  for (const std::string& email : confirmed.value_or(HVXVexloRegistration::StringList())) {
    record->addCandidateEmail(email);
    QLLog(kRegistrationLog, " => Added confirmed emails: %@", QLTruncatedLoggingStringForString(email));
  }
  // The token was cleared just above, so the branches that find one are kept only as the flow
  // of the retry has them.
  if (!record->authenticationToken()) {
    record->setRegistrationStatus(HVXDRegistrationStatusWaitingForAuthentication);
    parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
    if (auto center = ::HVXVexloIDRegistrationCenter::sharedInstance()) {
      center->authenticateRegistrationForceNewToken(record, true);
    }
    return true;
  }
  if (record->registrationStatus() > HVXDRegistrationStatusAuthenticating) {
    HVXRegistrationSendAuthenticationOrRegistration(record);
    return true;
  }
  return false;
}

// The end of the account's registration: the agent stopped, the clients of the account and its
// ad hoc accounts told, the account disabled (not as the user would) and, when it must go,
// removed.
void RegistrationControllerCallbacks::shutDown(const Account& account, const Record& record, bool needsDeletion) {
  // The agent is stopped before clients hear of the failure, and removal comes last, because the
  // broadcast and the disabling still work on the account.
  parts_.activation->stopRegistrationAgent(account);
  auto context = std::make_shared<QLMessageContext>();
  context->setShouldBoost(false);
  // Taken from the failing account once, since the block below runs for other accounts too and its
  // log line must name the one that failed.
  const std::string failing = account->smallDescription();
  auto daemon = ::HVXDaemon::sharedInstance();
  // The block captures locals by reference, so it has to run before this method returns.
  account->_broadcastAccountMessageBlock([&](const std::shared_ptr<::HVXDAccount>& each) {
    if (!each || !daemon) return;
    const std::shared_ptr<HVXDService> service = each->service();
    // The topic is that of the account being visited, not of the failing one, so clients listening
    // for an ad hoc service get the report under their own topic. An account without a service
    // passes nullopt.
    const HVXDaemon::EventProxy proxy =
        daemon->registrationBroadcasterForTopicMessageContext(service ? std::optional<std::string>(service->pushTopic())
                                                                      : std::nullopt,
                                                              context);
    if (!proxy) return;
    QLLog(kRegistrationLog, "Broadcasting registration failed for account %@", failing);
    proxy->registrationFailedForAccountNeedsDeletion(each->uniqueID(), hvx::Value(needsDeletion));
  });
  QLWarn(kWarningLog, "Needs deletion: %@ (%@)", std::string(needsDeletion ? "YES" : "NO"), record);
  auto registry = ::HVXDAccountController::sharedInstance();
  if (!registry) return;
  // Done for both outcomes, so an account that is to be deleted is already disabled when
  // removeAccount gets it.
  registry->_disablePrimaryAccountWithUniqueID(account->uniqueID());
  if (needsDeletion) {
    QLLog(kRegistrationLog, "Deleting account ID: %@", account->uniqueID());
    registry->removeAccount(account);
  }
}

}  // namespace hvx::lifecycle
