/*
 * Derives an account's stored registration status from its record and brings the surrounding
 * bookkeeping in line. updateRegistrationStatusWithErrorInfo first lets checkRegisteredRecord
 * demote a record that can't stand as registered, then reads the status again and switches on it.
 * Each handled case stores its number through setRegistrationStatusErrorAlertInfo, which also runs
 * waiting setup handlers on a final result, and updates the heartbeats and controller lists. A
 * refresh and a registry update close the pass. The pending flag for a delayed re-registration
 * lives on the account, not in this class.
 */
#include "HVXAgent/lifecycle/AccountRegistrationStatus.h"

#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::lifecycle {

namespace {

std::string infoKey(std::string_view name) { return std::string(name); }

// The bookkeeping of one mapped row: what the registration controller, the server heartbeat
// and the device heartbeat hear of the record.
enum class Authenticated { remove, add };

// Accepts a null record, since an account without one is derived as unregistered and still comes
// through here. Heartbeat and tracking are removed either way; the enum decides just the
// authenticated list.
void detachFromHeartbeatAndLists(const std::shared_ptr<HVXVexloRegistration>& record, Authenticated authenticated) {
  if (!record) return;
  if (auto heartbeat = ::HVXVexloHeartbeatCenter::sharedInstance()) heartbeat->removeRegistrationInfo(record);
  if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) {
    controller->stopTrackingRegistration(record);
    if (authenticated == Authenticated::add) {
      controller->addAuthenticatedRegistration(record);
    } else {
      controller->removeAuthenticatedRegistration(record);
    }
  }
}

void accountsChanged() {
  if (auto devices = ::HVXDeviceHeartbeatCenter::sharedInstance()) devices->accountsChanged();
}

std::shared_ptr<::HVXDAccountController> registry() { return ::HVXDAccountController::sharedInstance(); }

}  // namespace

// Builds the info dictionary from scratch, so the alert key is present only when alertInfo holds a
// non-null value. Callers without a failure pass -1 as the error, and both error keys are written
// even then.
void AccountRegistrationStatus::setRegistrationStatusErrorAlertInfo(const Account& account, int64_t status,
                                                                    int64_t error,
                                                                    const std::optional<hvx::Value>& alertInfo) {
  platform::assertMainQueue();
  if (!account) return;
  hvx::ValueDictionary info;
  info.set(infoKey(kHVXServiceDefaultsRegistrationInfoStatusKey), hvx::Value(status));
  // Two codes are stored: the failure reason mapped from the error, and below it the raw error
  // itself.
  info.set(infoKey(kHVXServiceDefaultsRegistrationInfoErrorCodeKey),
           hvx::Value(int64_t{HVXRegistrationFailureReasonFromError(error)}));
  info.set(infoKey(kHVXServiceDefaultsRegistrationInfoInternalErrorCodeKey), hvx::Value(error));
  if (alertInfo && !alertInfo->isNull()) info.set(infoKey(kHVXServiceDefaultsRegistrationInfoAlertInfoKey), *alertInfo);
  hvx::ValueDictionary change;
  change.set(infoKey(kHVXServiceDefaultsRegistrationInfoKey), hvx::Value(std::move(info)));
  account->_writeAccountDefaultsForce(change, true);
  // 5 and -1 end a setup attempt, so the handlers are told now; 1 to 4 leave them waiting. The
  // status write above comes first, so handlers run after it has been issued.
  if (status == 5 || status == -1) {
    for (auto& handler : account->takeSetupHandlers()) {
      QLLog(kRegistrationLog, "Calling account setup handler %p", static_cast<const void*>(&handler));
      if (handler) handler(account);
    }
  }
  // Written for success alone, and after the handlers have run. Nothing here resets it, so a later
  // failure leaves it as it is.
  if (status == 5) {
    hvx::ValueDictionary everRegistered;
    everRegistered.set(infoKey(kHVXServiceDefaultsHasEverRegistered), hvx::Value(true));
    account->writeAccountDefaults(everRegistered);
  }
}

// Needs a non-null account whose record exists and is registered; the caller checks both, and the
// record is used here unchecked.
void AccountRegistrationStatus::checkRegisteredRecord(const Account& account) {
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (record->registrationType() == kHVXRegistrationTypeAccount) {
    const std::vector<std::string> aliases = account->aliases();
    const bool ksBased = account->shouldRegisterUsingKSHandle();
    const std::optional<std::string> ksHandle = account->ksHandle();
    // An account record needs something to register. No aliases, no auto-registration and no KS
    // basis demotes it; a KS-based account with a handle and no aliases stays; a KS-based one
    // without a handle is demoted even if it has two aliases.
    if ((aliases.empty() && !account->shouldAutoRegisterAllHandles() && !ksBased) || (ksBased && !ksHandle)) {
      QLLog(kRegistrationLog, "We were registered but we have no aliases %@ or ksHandle %@",
            QLLoggingStringForArray(aliases), QLTruncatedLoggingStringForString(ksHandle.value_or("")));
      // A record that still has its authentication token falls back one step, which the caller
      // then stores as 3; without a token it falls to unregistered, stored as 1.
      record->setRegistrationStatus(record->authenticationToken() ? HVXDRegistrationStatusAuthenticated
                                                                  : HVXDRegistrationStatusUnregistered);
    }
  } else {
    std::vector<std::string> number;
    if (record->phoneNumber()) number.push_back(*record->phoneNumber());
    parts_.record->updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(account, number, std::nullopt, true);
  }
  auto keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  // One missing key of the pair is enough. While a keychain migration is still required the check
  // is skipped, so keys that are merely not migrated yet don't trigger a re-registration.
  if (keys && !keys->requiresKeychainMigration() && (!keys->identityPrivateKey() || !keys->identityPublicKey())) {
    QLLog(kRegistrationLog, "We were registered, but we're missing our private/public identity keys... will reregister: %@",
          account->smallDescription());
    scheduleReregisterForMissingKeys(account);
  }
}

void AccountRegistrationStatus::scheduleReregisterForMissingKeys(const Account& account) {
  // One pending re-registration per account: every derivation of a registered record runs this
  // check, and each would otherwise queue another.
  hvx::accounts::AccountRegistrationFields& fields = account->registrationFields();
  if (fields.reregisterForMissingKeysScheduled) return;
  fields.reregisterForMissingKeysScheduled = true;
  // The block holds the account weakly, so the wait doesn't prolong its life. The requests part is
  // captured as a raw pointer and must still exist when the delay ends.
  std::weak_ptr<::HVXDAccount> weak = account;
  RegistrationRequestOperations* requests = parts_.requests;
  ql_dispatch_after(
      [weak, requests] {
        const Account held = weak.lock();
        if (!held) return;
        // Cleared before the call, so that a derivation set off by the re-registration can
        // schedule another attempt if the keys are still missing.
        held->registrationFields().reregisterForMissingKeysScheduled = false;
        if (requests) requests->_reregister(held);
      },
      kMissingKeysReregisterDelay);
}

void AccountRegistrationStatus::updateRegistrationStatusWithErrorInfo(const Account& account, int64_t error,
                                                                      const std::optional<hvx::Value>& info) {
  platform::assertMainQueue();
  if (!account) return;
  std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (record && record->registrationStatus() == HVXDRegistrationStatusRegistered) checkRegisteredRecord(account);
  // Read again because the check may have changed things: a registered record with a token but no
  // aliases now reads as authenticated, and the account gets 3 instead of 5.
  record = account->registration();
  // No record counts as unregistered, so the cases for other statuses can rely on having one.
  const int64_t recordStatus = record ? record->registrationStatus() : HVXDRegistrationStatusUnregistered;
  const std::string& id = account->uniqueID();
  auto controller = ::HVXVexloRegistrationController::sharedInstance();
  switch (recordStatus) {
    case HVXDRegistrationStatusFailed: {
      QLLog(kRegistrationLog, "Setting account: %@ to failed registration", id);
      if (record) {
        record->setDependantRegistrations(std::nullopt);
        record->saveToKeychain();
      }
      if (auto accounts = registry()) accounts->updateDeviceIDMap();
      // The one case that passes on the caller's error; the others store -1. The record is saved
      // before this, so setup handlers run after its dependants have been cleared.
      setRegistrationStatusErrorAlertInfo(account, -1, error, info);
      if (record) {
        if (auto heartbeat = ::HVXVexloHeartbeatCenter::sharedInstance()) heartbeat->removeRegistrationInfo(record);
        if (controller) {
          // Unlike the other cases, failure also cancels the record's actions, which is why it
          // doesn't use detachFromHeartbeatAndLists.
          controller->cancelActionsForRegistrationInfo(record);
          controller->stopTrackingRegistration(record);
          controller->removeAuthenticatedRegistration(record);
        }
      }
      accountsChanged();
      break;
    }
    case HVXDRegistrationStatusUnregistered: {
      QLLog(kRegistrationLog, "Setting account: %@ to unregistered", id);
      setRegistrationStatusErrorAlertInfo(account, 1, -1, info);
      detachFromHeartbeatAndLists(record, Authenticated::remove);
      accountsChanged();
      parts_.record->updatePhoneNumberCallerID(account);
      if (record) {
        // Unregistering drops the certificate along with the dependants, while a failed record
        // keeps its certificate. Saving comes last so the keychain gets both changes.
        record->setRegistrationCert(std::nullopt);
        record->setDependantRegistrations(std::nullopt);
        record->saveToKeychain();
      }
      if (auto accounts = registry()) {
        accounts->updateDeviceIDMap();
        // The device properties are reset for the cloud messaging service alone, matched without
        // regard to ASCII case.
        if (account->service() &&
            hvx::asciiEqualIgnoringCase(account->service()->identifier(), HVXRegistrationServiceTypeCloudMessaging)) {
          accounts->updateDevicePropertiesWithDevices(std::nullopt);
        }
      }
      break;
    }
    case HVXDRegistrationStatusWaitingForRestore:
    case HVXDRegistrationStatusWaitingForPushToken:
    case HVXDRegistrationStatusWaitingForAuthentication:
    case HVXDRegistrationStatusWaitingForAuthenticationResponse:
    // Five record statuses share the account status 2; they differ only in the log line.
    case HVXDRegistrationStatusAuthenticating: {
      if (recordStatus == HVXDRegistrationStatusWaitingForRestore) {
        QLLog(kRegistrationLog, "Setting account: %@ to authenticating  (Reg status: %d) (Waiting for restore)", id,
              recordStatus);
      } else if (recordStatus == HVXDRegistrationStatusWaitingForPushToken) {
        QLLog(kRegistrationLog, "Setting account: %@ to authenticating  (Reg status: %d) (Waiting for push token)", id,
              recordStatus);
      } else {
        QLLog(kRegistrationLog, "Setting account: %@ to authenticating  (Reg status: %d)", id, recordStatus);
      }
      setRegistrationStatusErrorAlertInfo(account, 2, -1, info);
      detachFromHeartbeatAndLists(record, Authenticated::remove);
      accountsChanged();
      break;
    }
    case HVXDRegistrationStatusAuthenticated:
      QLLog(kRegistrationLog, "Setting account: %@ to authenticated  (Reg status: %d)", id, recordStatus);
      setRegistrationStatusErrorAlertInfo(account, 3, -1, info);
      // The one status that puts the record on the controller's authenticated list; every other
      // handled status takes it off.
      detachFromHeartbeatAndLists(record, Authenticated::add);
      accountsChanged();
      break;
    case HVXDRegistrationStatusHTTPRegistering:
      QLLog(kRegistrationLog, "Setting account: %@ to registering  (Reg status: %d)", id, recordStatus);
      setRegistrationStatusErrorAlertInfo(account, 4, -1, info);
      detachFromHeartbeatAndLists(record, Authenticated::remove);
      accountsChanged();
      parts_.record->updatePhoneNumberCallerID(account);
      break;
    case HVXDRegistrationStatusRegistered:
      QLLog(kRegistrationLog, "Setting account: %@ to registered", id);
      setRegistrationStatusErrorAlertInfo(account, 5, -1, info);
      parts_.record->updatePhoneNumberCallerID(account);
      // Reverses what the other cases do: the record joins the heartbeat and is tracked, and it
      // leaves the authenticated list because it is now fully registered.
      if (auto heartbeat = ::HVXVexloHeartbeatCenter::sharedInstance()) heartbeat->addRegistrationInfo(record);
      if (controller) {
        controller->startTrackingRegistration(record);
        controller->removeAuthenticatedRegistration(record);
      }
      accountsChanged();
      break;
    // An unlisted status leaves the stored account status alone, but the refresh and registry
    // update below still run.
    default:
      break;
  }
  // Placed after the switch so the refresh starts once the new status and lists are in place.
  parts_.later->_refreshRegistration(account);
  if (record) {
    if (auto accounts = registry()) accounts->ostrelAccountUpdate(record);
  }
}

}  // namespace hvx::lifecycle
