/*
 * Reacts to a changed push token and to requests to reload server settings, and gathers the
 * handles that belong to an account. Gathering starts in updateHandles, which snapshots the
 * current aliases and sends one query at a time per account, guarded by the issuingHandlesCheck
 * flag. The answer goes to handlesAnswer, which sorts the handles by status, offers unknown ones
 * to the user where the account and service allow it, updates the vetted list and registers the
 * rest. Alias changes and registrations are carried out by the sibling operations in parts_.
 */
#include "HVXAgent/lifecycle/HandleUpdates.h"

#include <algorithm>
#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/authentication/api/HVXVexloIDNotificationCenter.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/lifecycle/AliasValidationStatus.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationGuard.h"
#include "HVXAgent/lifecycle/TrackedPhoneNumber.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/EmailAddresses.h"
#include "platform/strings/VZIDs.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::lifecycle {

namespace {

bool inHandleList(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void reloadBag(int64_t bagType) {
  if (auto bag = HVXServerBag::sharedInstanceForBagType(bagType)) bag->forceBagLoad();
}

// The alias status and error a handle's server status stands for (5051 is collected instead).
std::pair<int64_t, int64_t> aliasStateForHandleStatus(int64_t status) {
  switch (status) {
    case 5036: return {1, 5};
    case 5038:
    case 5055: return {1, 4};
    case 5052: return {2, -1};
    default: return {1, 0};
  }
}

}  // namespace

// Takes over a new push token and registers again with it. A missing token, a missing record or a
// token equal to the stored one ends the call early, so a repeated report does not cost the record
// its authentication certificate.
void HandleUpdates::handlerPushTokenChanged(const Account& account, const std::optional<hvx::Data>& pushToken) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) handler:pushTokenChanged:]")) return;
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!pushToken || !record) return;
  if (record->pushToken() == pushToken) return;
  QLLog(kRegistrationLog, "Informed of push token change to: %@, reregistering (from: %@)", *pushToken,
        record->pushToken());
  // Runs while the record still holds the old token and certificate. The registration below must
  // come after both have been changed, so that it works from the new token and no certificate.
  parts_.later->_refreshRegistration(account);
  record->setAuthenticationCert(std::nullopt);
  record->setPushToken(pushToken);
  parts_.requests->_registerAccount(account);
}

// An absent or empty name matches the three branches, so it loads bag type 1 once and type 0
// twice. A name whose type matches none of them reloads nothing.
void HandleUpdates::handlerReloadBag(const Account& account, const std::optional<std::string>& service) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) handler:reloadBag:]")) return;
  const std::string name = service.value_or("");
  QLLog(kRegistrationLog, "Received reload bag push for: %@", name);
  const std::optional<std::string> type = name.empty() ? std::nullopt : HVXRegistrationServiceTypeForString(name);
  if (name.empty() || type == HVXRegistrationServiceTypeQalmo) {
    QLLog(kRegistrationLog, " => Reloading Qalmo bag");
    reloadBag(1);
  }
  if (name.empty() || type == HVXRegistrationServiceTypePellux) {
    QLLog(kRegistrationLog, " => Reloading Pellux bag");
    reloadBag(0);
  }
  if (name.empty() || type == HVXRegistrationServiceTypeCalling) {
    QLLog(kRegistrationLog, " => Reloading Pellux Audio bag");
    reloadBag(0);
  }
}

// Starts a handle query for an account that is device-authenticated and of the account type. Under
// the first data protection lock the request is remembered in pendingHandlesCheck; the other
// refusals leave no mark behind.
void HandleUpdates::updateHandles(const Account& account, bool allowPasswordPrompt) {
  platform::assertMainQueue();
  if (!account) return;
  if (!parts_.record->isDeviceAuthenticated(account)) {
    QLLog(kRegistrationLog, " => Ignoring, we're not authenticated for: %@", account->uniqueID());
    return;
  }
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record || record->registrationType() != kHVXRegistrationTypeAccount) {
    QLLog(kRegistrationLog, " => Not updating handles, this is not an vexlo ID based account for: %@",
          account->uniqueID());
    return;
  }
  hvx::accounts::AccountWorkingFlags& flags = account->registrationFields().flags;
  auto monitor = QLSystemMonitor::sharedInstance();
  if (monitor && monitor->isUnderFirstDataProtectionLock()) {
    QLLog(kRegistrationLog, "Device is still under first data protection lock, deferring request");
    flags.pendingHandlesCheck = true;
    return;
  }
  if (flags.issuingHandlesCheck) {
    QLLog(kRegistrationLog, "Not issuing handle gathering, we're in progress now");
    return;
  }
  auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance();
  if (!center) return;
  QLLog(kRegistrationLog, " => Kicking off handle gathering for: %@", account->uniqueID());
  // Set after the last early return, so a refused request cannot leave it on. From here the answer
  // has to clear it before another query can be sent.
  flags.issuingHandlesCheck = true;
  // Snapshots from the time of sending. The answer is sorted against these, not against aliases
  // that were added or removed while the query was running.
  std::vector<std::string> currentAliases = account->aliases();
  std::vector<std::string> currentVetted = account->vettedAliases();
  QLLog(kRegistrationLog, "  (currentAliases: %@)", QLLoggingStringForArray(currentAliases));
  QLLog(kRegistrationLog, "  (currentVettedAliases: %@)", QLLoggingStringForArray(currentVetted));
  QLLog(kRegistrationLog, "  * Sending handle update request for: %@", account->uniqueID());
  std::weak_ptr<::HVXDAccount> weak = account;
  std::weak_ptr<HVXVexloRegistration> weakRecord = record;
  center->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(
      record, allowPasswordPrompt,
      [this, weak, weakRecord, currentAliases = std::move(currentAliases), currentVetted = std::move(currentVetted)](
          const std::shared_ptr<HVXVexloRegistration>&, int64_t, bool succeeded, const hvx::Value& result) {
        // The account may be gone, or hold another record by now: then the answer is dropped.
        const Account held = weak.lock();
        if (!held) return;
        // Cleared before the record check, since an answer that is dropped for a changed record
        // must still allow the next query.
        held->registrationFields().flags.issuingHandlesCheck = false;
        const std::shared_ptr<HVXVexloRegistration> asked = weakRecord.lock();
        if (!asked || held->registration() != asked) return;
        handlesAnswer(held, asked, succeeded, result, currentAliases, currentVetted);
      });
}

// Sorts the returned handles into three groups: those to register now, those to offer to the user
// and those already vetted, which need nothing. A failed query or an empty handle list returns
// before any alias is changed.
void HandleUpdates::handlesAnswer(const Account& account, const std::shared_ptr<HVXVexloRegistration>& record,
                                  bool succeeded, const hvx::Value& result,
                                  const std::vector<std::string>& currentAliases,
                                  const std::vector<std::string>& currentVettedAliases) {
  platform::assertMainQueue();
  // Also cleared here, so the flag is off for a caller that does not come through the block in
  // updateHandles.
  account->registrationFields().flags.issuingHandlesCheck = false;
  const hvx::ValueDictionary* answer = result.dictionaryValue();
  const hvx::Value* handlesValue = answer ? answer->find("handles") : nullptr;
  const hvx::Value::Array* handles = handlesValue ? handlesValue->arrayValue() : nullptr;
  if (!succeeded) {
    const hvx::Value* status = answer ? answer->find("status") : nullptr;
    QLWarn(kWarningLog, " *** Handles query failed, status: %d",
           status ? HVXVexloRegistration::integerValueOfNumber(*status).value_or(0) : 0);
    return;
  }
  if (!handles || handles->empty()) {
    QLLog(kRegistrationLog, " *** This was successful, but handles were empty? Ignoring...");
    return;
  }
  // Set after the two returns above: neither a failed query nor an empty answer counts as a
  // completed handle check.
  account->registrationFields().dateOfLastHandlesCheck = hvx::Date{platform::Clock::now()};
  QLLog(kRegistrationLog, "Handles query completed with result: %@   account: %@", result, account->uniqueID());
  hvx::Value::Array newHandles;
  std::vector<std::string> newAliases;
  for (const hvx::Value& entry : *handles) {
    const hvx::ValueDictionary* fields = entry.dictionaryValue();
    if (!fields) continue;
    const std::optional<std::string> uriValue = entry.get<std::string>("uri");
    // The prefix is stripped here so the URI can be compared with the account's aliases, which are
    // matched as whole strings.
    const std::optional<std::string> uri =
        uriValue ? std::optional<std::string>(hvx::_stripVZIDPrefix(*uriValue)) : std::nullopt;
    const std::optional<std::string> deviceName = entry.get<std::string>("device-name");
    const hvx::Value* statusValue = fields->find("status");
    const int64_t status = statusValue ? HVXVexloRegistration::integerValueOfNumber(*statusValue).value_or(0) : 0;
    // Handles with this status are collected for the steps below. Those with another status have
    // their alias state set at once and go no further. An entry without a URI is skipped in both
    // cases.
    if (status == 5051) {
      if (!uri) continue;
      hvx::ValueDictionary handle;
      handle.set("uri", hvx::Value(*uri));
      if (deviceName) handle.set("device-name", hvx::Value(*deviceName));
      newHandles.emplace_back(std::move(handle));
      newAliases.push_back(*uri);
      continue;
    }
    if (!uri) continue;
    const auto [aliasStatus, aliasError] = aliasStateForHandleStatus(status);
    parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(
        account, aliasStatus, aliasError, *uri, std::nullopt, false, false);
  }
  std::vector<std::string> autoRegister;
  std::vector<std::string> newlyAdded;
  // Example with aliases a and b, of which a is vetted, and an answer of a, b and c, none with
  // validation status 2: a is skipped, b is registered and c counts as newly added. An alias with
  // status 2 is registered whatever the snapshots say, because that test comes first.
  for (const std::string& alias : newAliases) {
    if (_validationStatusForAlias(*account, alias) == 2) {
      autoRegister.push_back(alias);
    } else if (inHandleList(currentVettedAliases, alias)) {
      continue;
    } else if (!inHandleList(currentAliases, alias)) {
      newlyAdded.push_back(alias);
    } else {
      autoRegister.push_back(alias);
    }
  }
  std::vector<std::string> vettedEmails;
  for (const std::string& alias : currentVettedAliases) {
    if (QLStringIsEmail(alias)) vettedEmails.push_back(alias);
  }
  // Built for the log line below; the registration at the end works from autoRegister alone.
  std::vector<std::string> asserted = vettedEmails;
  asserted.insert(asserted.end(), autoRegister.begin(), autoRegister.end());
  QLLog(kRegistrationLog, "My current handles: %@", QLLoggingStringForArray(currentAliases));
  QLLog(kRegistrationLog, "My current vetted handles: %@", QLLoggingStringForArray(currentVettedAliases));
  QLLog(kRegistrationLog, "My current vetted emails: %@", QLLoggingStringForArray(vettedEmails));
  QLLog(kRegistrationLog, "Asserted Emails: %@", QLLoggingStringForArray(asserted));
  QLLog(kRegistrationLog, "My new aliases: %@", QLLoggingStringForArray(newAliases));
  QLLog(kRegistrationLog, "Newly added: %@", QLLoggingStringForArray(newlyAdded));
  // Unknown handles are offered to the user only if the account does not register its handles by
  // itself and the service shows usage notifications. The branches are tested in order, so the log
  // names the first reason that applies.
  if (newlyAdded.empty()) {
    QLLog(kRegistrationLog, "** No new handles!");
  } else if (account->shouldAutoRegisterAllHandles()) {
    QLLog(kRegistrationLog, " => All handle based account, not showing available notification");
  } else if (account->shouldRegisterUsingKSHandle()) {
    QLLog(kRegistrationLog, " => KS handle based account, not showing available notification");
  } else if (!account->service() || !account->service()->shouldShowUsageNotifications()) {
    QLLog(kRegistrationLog, "** Not showing notification, service is not configured to show them");
  } else {
    const std::optional<std::string> ownNumber = trackedPhoneNumber();
    // Walks the dictionaries rather than newlyAdded, because the device name needed for the
    // notification is kept there.
    for (const hvx::Value& handle : newHandles) {
      const std::string uri = handle.get<std::string>("uri").value_or("");
      const std::string deviceName = handle.get<std::string>("device-name").value_or("");
      if (!inHandleList(newlyAdded, uri)) {
        QLLog(kRegistrationLog, " => Not adding, new handles does not contain this alias");
        continue;
      }
      // The tracked phone number of this device is not news to its user, so it gets no
      // notification. It still goes into the vetted update below.
      if (ownNumber && uri == *ownNumber) {
        QLLog(kRegistrationLog, " => Not adding, this is my phone number");
        continue;
      }
      const std::optional<std::string> serviceTypeName =
          StringForHVXRegistrationServiceType(account->serviceType().value_or(""));
      QLLog(kRegistrationLog, "** Adding notification for %@  on device %@  on vexlo ID: %@ for service: %@",
            QLTruncatedLoggingStringForString(uri), deviceName,
            QLTruncatedLoggingStringForString(record->mainID().value_or("")), serviceTypeName.value_or(""));
      auto alerts = ::HVXVexloIDNotificationCenter::sharedInstance();
      if (!alerts) continue;
      std::weak_ptr<::HVXDAccount> weak = account;
      std::weak_ptr<HVXVexloRegistration> weakRecord = record;
      LaterRegistrationOperations* later = parts_.later;
      // The reply may come long after this call. The block therefore holds account and record
      // weakly, and does nothing if either is gone or the account has moved to another record.
      alerts->addAvailableNotificationForSession(
          account->uniqueID(), record->mainID().value_or(""), uri, deviceName, serviceTypeName,
          [weak, weakRecord, later](const std::vector<std::string>& aliases, const std::string&) {
            // Answered later, on the main queue: only for the account still holding this record.
            platform::Queue::main().async([weak, weakRecord, later, aliases] {
              const Account held = weak.lock();
              const std::shared_ptr<HVXVexloRegistration> asked = weakRecord.lock();
              if (!held || !asked || held->registration() != asked || !later) return;
              later->addAliases(held, aliases);
              later->validateAliases(held, aliases);
            });
          });
    }
  }
  // Passes on the handles with status 5051, including those the user was just notified about. It
  // runs after the sorting, which depends on the state before this update.
  parts_.record->updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(account, newAliases, hvx::Value(newHandles),
                                                                         false);
  if (account->shouldAutoRegisterAllHandles()) {
    // Both lists are read again from the account, as the update above may have changed them; the
    // snapshots passed in would miss that.
    const std::vector<std::string> vetted = account->vettedAliases();
    const std::vector<std::string> aliasStrings = account->aliases();
    QLLog(kRegistrationLog, " => We should auto configure all handles");
    QLLog(kRegistrationLog, "    Vetted: %@", QLLoggingStringForArray(vetted));
    QLLog(kRegistrationLog, "   Current: %@", QLLoggingStringForArray(aliasStrings));
    for (const std::string& alias : vetted) {
      QLLog(kRegistrationLog, "      Checking: %@", QLTruncatedLoggingStringForString(alias));
      if (inHandleList(aliasStrings, alias)) {
        QLLog(kRegistrationLog, "      => Already in alias set");
        continue;
      }
      QLLog(kRegistrationLog, "         => Not in alias strings: %@", QLTruncatedLoggingStringForString(alias));
      // Keeps an alias from being queued twice when the sorting above has already chosen it.
      if (inHandleList(autoRegister, alias)) {
        QLLog(kRegistrationLog, "         => Already in auto register set");
      } else {
        QLLog(kRegistrationLog, "         => Not in auto register: %@", QLTruncatedLoggingStringForString(alias));
        autoRegister.push_back(alias);
      }
    }
  }
  if (autoRegister.empty()) {
    QLLog(kRegistrationLog, "No handles to auto register");
    return;
  }
  QLLog(kRegistrationLog, "** Auto registering handles: %@", QLLoggingStringForArray(autoRegister));
  // Added first and validated second, the same order as in the notification reply. The list can
  // contain aliases that already have validation status 2, since the sorting above puts them
  // there.
  parts_.later->_addAliases(account, autoRegister);
  parts_.later->_validateAliasesValidateAlreadyValid(account, autoRegister, true);
}

}  // namespace hvx::lifecycle
