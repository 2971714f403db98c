/*
 * Carries out requests to register, authenticate and deregister an account. The client forms check
 * the request and pass it to the underscore forms, which check again because they are also entered
 * directly, as the retry timer does. Registering passes a series of gates (device set up, push
 * token present, first unlock done) and hands the record to the registration controller only after
 * the last; a closed gate leaves a status, a timer or a flag behind for a later attempt.
 * Authenticating goes to the registration center instead. The account's registration fields hold
 * the timer and flag between attempts, and everything runs on the main queue.
 */
#include "HVXAgent/lifecycle/RegistrationRequests.h"

#include <algorithm>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/lifecycle/AliasValidationStatus.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationMigration.h"
#include "HVXAgent/lifecycle/RequestChecks.h"
#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationClearAuthenticationToken.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/QLEnvironment.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Queue.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::lifecycle {

namespace {

std::string environmentName() {
  auto device = PXDeviceSupport::sharedInstance();
  return device ? device->deviceInformationString() : std::string();
}

// None when there is no handler or the handler has no token. A handler that ignores pushes gives
// none either, so registration waits until pushes are accepted.
std::optional<hvx::Data> pushTokenOfHandler(const ::HVXDAccount& account) {
  const auto& handler = account.registrationFields().pushHandler;
  return handler ? handler->pushToken() : std::nullopt;
}

// An absent list counts as an empty one.
bool inRequestList(const std::optional<std::vector<std::string>>& list, const std::string& item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

// Without a monitor the device counts as set up and unlocked.
bool deviceIsSetUp() {
  auto monitor = QLSystemMonitor::sharedInstance();
  return !monitor || monitor->isSetup();
}

}  // namespace

void RegistrationRequests::registerAccount(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, "Client requested re-register: %@ (Environment: %@)", account->uniqueID(), environmentName());
  // An ad hoc account is let through here because _registerAccount does the forwarding to its
  // primary account; the authenticate and deregister forms refuse it instead.
  if (checkRegistrationRequest(account, "-[HVXDAccount(Registration) registerAccount]", AdHocRule::pass) !=
      CheckOutcome::proceed) {
    return;
  }
  _registerAccount(account);
}

void RegistrationRequests::_registerAccount(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, "Re-register called (Environment: %@) %@", environmentName(), account->smallDescription());
  Account primary;
  switch (checkRegistrationRequest(account, "-[HVXDAccount(Registration) _registerAccount]", AdHocRule::forward,
                                   &primary)) {
    case CheckOutcome::refused:
      return;
    case CheckOutcome::forwarded:
      // Starts over with the primary account, so its own record, timer and flags are used from
      // here on, not those of the account that asked.
      _registerAccount(primary);
      return;
    case CheckOutcome::proceed:
      break;
  }
  hvx::accounts::AccountRegistrationFields& fields = account->registrationFields();
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!deviceIsSetUp()) {
    QLLog(kRegistrationLog, "Asked to register, but haven't completed upgrade/restore, current state: %@",
          std::string("NO"));
    // The status goes onto the record first, since the account's status is derived from the record
    // in the next call. Without a record the account is still updated and the timer still started.
    if (record) record->setRegistrationStatus(HVXDRegistrationStatusWaitingForRestore);
    parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
    // A timer that is already running is kept, so repeated requests during a restore neither stack
    // up timers nor push the next check back.
    if (!fields.restoreTimer || !fields.restoreTimer->isValid()) startBackupCheckTimer(account);
    return;
  }
  // The device is set up, so a check still waiting would only register a second time.
  if (fields.restoreTimer) fields.restoreTimer->invalidate();
  fields.restoreTimer.reset();
  // Runs ahead of the token gate, so the record is migrated even when this attempt ends up waiting
  // for a token.
  if (record) _migrateRegistrationIfNeeded(*account, *record);
  const std::optional<hvx::Data> token = pushTokenOfHandler(*account);
  if (!token) {
    QLLog(kPushTokenLog,
          "Asked to register, but haven't received push token yet, waiting... (Mine: %@  VPSD: %@  Env: %@  Use "
          "Accounts: %@)",
          record ? record->pushToken() : std::nullopt, token, QLGetEnvironmentName(),
          std::string(QLShouldUseSystemAuthentication() ? "YES" : "NO"));
    // Only an unregistered record moves to waiting for a token; one in any other state keeps its
    // status, so a missing token doesn't undo progress already made.
    if (record && record->registrationStatus() == HVXDRegistrationStatusUnregistered) {
      record->setRegistrationStatus(HVXDRegistrationStatusWaitingForPushToken);
      parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
    }
    return;
  }
  if (!record) return;
  record->setPushToken(token);
  // Relies on the order of the status constants: a record at or below authenticating drops its
  // vetted e-mails, one further along keeps them.
  if (record->registrationStatus() <= HVXDRegistrationStatusAuthenticating) record->setVettedEmails(std::nullopt);
  hvx::ValueDictionary userInfo;
  userInfo.set("service", hvx::Value(account->service() ? account->service()->identifier() : std::string()));
  record->setUserInfo(userInfo);
  record->setNeedsMigration(false);
  if (deviceIsUnderFirstLock()) {
    QLLog(kRegistrationLog, "Device is still under first data protection lock, deferring request");
    // Token and user info are already on the record; the alias check and the controller call are
    // what remain, and the flag has the registration repeated after the first unlock.
    fields.flags.pendingReRegister = true;
    return;
  }
  // Tops up the candidates with aliases of status 3 that the record lacks. With a (3, confirmed),
  // b (3, in neither list) and c (-1), only b is added. This must come before registerInfo so that
  // the request includes them.
  for (const std::string& alias : account->aliases()) {
    if (_validationStatusForAlias(*account, alias) != 3) continue;
    if (inRequestList(record->candidateEmails(), alias) || inRequestList(record->confirmedEmails(), alias)) continue;
    QLLog(kRegistrationLog, "We were missing candidate alias: %@, adding it", QLTruncatedLoggingStringForString(alias));
    record->addCandidateEmail(alias);
  }
  if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) controller->registerInfo(record);
}

// The account owns the timer and the timer owns the handler, so a strong account capture would
// keep both alive forever. `alive` guards the plain `self` pointer, which must not be used once
// this object is gone. The `false` is the should-wake argument.
void RegistrationRequests::startBackupCheckTimer(const Account& account) {
  std::weak_ptr<::HVXDAccount> weak = account;
  std::weak_ptr<bool> alive = alive_;
  RegistrationRequests* self = this;
  account->registrationFields().restoreTimer = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      kBackupCheckInterval, kBackupCheckTimerName, false, [weak, alive, self](QLTimer*) {
        // The account may have gone (and its timer with it) or the operations before it.
        const Account held = weak.lock();
        if (held && !alive.expired()) self->_retryRegister(held);
      });
}

void RegistrationRequests::_retryRegister(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  hvx::accounts::AccountRegistrationFields& fields = account->registrationFields();
  // The old timer goes first: if the device is still not set up, _registerAccount starts a new one
  // only when it finds no valid timer, and that is what keeps the checks repeating.
  if (fields.restoreTimer) fields.restoreTimer->invalidate();
  fields.restoreTimer.reset();
  QLLog(kRegistrationLog, "Retrying registration, to check for backup state");
  _registerAccount(account);
  if (account->pendingDependantCheck()) {
    QLLog(kDependentChecksLog, "We had a pending GDR, kicking it off now: %@", account->uniqueID());
    // Cleared before the check is issued, because issuing may mark it pending again, and clearing
    // afterwards would lose that mark. This runs whether or not the registration above got
    // through.
    account->setPendingDependantCheck(false);
    parts_.dependents->issueDependantCheck(account);
  }
}

void RegistrationRequests::authenticateAccount(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, "Client requested re-authenticate (Environment: %@)", environmentName());
  if (checkRegistrationRequest(account, "-[HVXDAccount(Registration) authenticateAccount]", AdHocRule::refuse) !=
      CheckOutcome::proceed) {
    return;
  }
  _authenticateAccount(account);
}

void RegistrationRequests::_authenticateAccount(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, " => Authenticate (Environment: %@) %@", environmentName(), account->smallDescription());
  if (checkRegistrationRequest(account, "-[HVXDAccount(Registration) _authenticateAccount]", AdHocRule::refuse) !=
      CheckOutcome::proceed) {
    return;
  }
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record) return;
  if (record->registrationType() == kHVXRegistrationTypePhoneNumber) {
    QLWarn(kWarningLog, "*** Not authenticating SMS account");
    return;
  }
  const std::optional<hvx::Data> token = pushTokenOfHandler(*account);
  // Unlike registering, this leaves the record's status alone and schedules nothing, so the
  // request has to be made again once a token is there.
  if (!token) {
    QLLog(kPushTokenLog, "Asked to authenticate, but haven't received push token yet, waiting... (Mine: %@  VPSD: %@)",
          record->pushToken(), token);
    return;
  }
  QLLog(kRegistrationLog, "Starting auth for: %@", record->description());
  record->setPushToken(token);
  record->setRunningSimpleAuthentication(true);
  // A record up to and including authenticated goes back to authenticating and loses its vetted
  // e-mails. One past that keeps both, so authenticating again doesn't make it look unregistered.
  if (record->registrationStatus() <= HVXDRegistrationStatusAuthenticated) {
    record->setVettedEmails(std::nullopt);
    record->setRegistrationStatus(HVXDRegistrationStatusAuthenticating);
  }
  // Comes before the center is called, so the account already shows the new state when
  // authentication begins.
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
  if (auto center = ::HVXVexloIDRegistrationCenter::sharedInstance()) center->authenticateRegistration(record);
}

void RegistrationRequests::unregisterAccount(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, "Client requested de-register (Environment: %@)", environmentName());
  if (checkRegistrationRequest(account, "-[HVXDAccount(Registration) unregisterAccount]", AdHocRule::refuse) !=
      CheckOutcome::proceed) {
    return;
  }
  _unregisterAccount(account);
}

void RegistrationRequests::_unregisterAccount(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, " => Deregister: %@ (Environment: %@)", account->uniqueID(), environmentName());
  if (checkRegistrationRequest(account, "-[HVXDAccount(Registration) _unregisterAccount]", AdHocRule::refuse) !=
      CheckOutcome::proceed) {
    return;
  }
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record) return;
  if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) {
    controller->unregisterInfo(record);
    controller->stopTrackingRegistration(record);
  }
  // A phone number record gives up its token both in memory and through the clearing call; an
  // account record keeps its token when it is deregistered.
  if (record->registrationType() == kHVXRegistrationTypePhoneNumber) {
    record->setAuthenticationToken(std::nullopt);
    HVXRegistrationClearAuthenticationToken(record);
  }
  // Dropped before the save so that the stored record doesn't bring the old device list back. The
  // save and the map update happen even when there is no controller to send the deregistration.
  record->setDependantRegistrations(std::nullopt);
  record->saveToKeychain();
  if (auto registry = ::HVXDAccountController::sharedInstance()) registry->updateDeviceIDMap();
}

}  // namespace hvx::lifecycle
