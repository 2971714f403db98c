/*
 * Applies the registration controller's progress and success reports to an account, on the main
 * queue. The progress reports do little more than run the status update; a success does the real
 * work, in a fixed order: refresh, store, update the status, then settle each alias against what
 * the server accepted. Alias changes go through the shared parts, so this class keeps no state of
 * its own between reports. The request for a new registration takes a separate route with its own
 * checks and hands phone number records to a fresh identification.
 */
#include "HVXAgent/lifecycle/RegistrationControllerCallbacks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/AliasValidationRequest.h"
#include "HVXAgent/lifecycle/AliasValidationStatus.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationGuard.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/EmailAddresses.h"
#include "platform/strings/VZIDs.h"

namespace hvx::lifecycle {

namespace {

bool inControllerList(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (!inControllerList(list, item)) list.push_back(item);
}

// The comparison is by object identity, so an equal record held in a different object still counts
// as new. A missing controller or a controller with no tracked list also gives true. The answer
// only feeds the success log line.
bool isNewlyRegistered(const std::shared_ptr<HVXVexloRegistration>& record) {
  auto controller = ::HVXVexloRegistrationController::sharedInstance();
  const auto tracked = controller ? controller->trackedRegistrations() : std::nullopt;
  return !tracked || std::find(tracked->begin(), tracked->end(), record) == tracked->end();
}

}  // namespace

void RegistrationControllerCallbacks::registrationControllerRegistrationWillStart(const Account& account,
                                                                                 const Record& record) {
  platform::assertMainQueue();
  // The guard has to stay ahead of the changes below, because a report about a record that is not
  // the account's own would otherwise alter that record and the account's status.
  if (!passesRegistrationCallbackGuard(account, record, "registrationController:registrationWillStart:")) return;
  QLLog(kRegistrationLog, "Starting registration for: %@", record);
  // A record still marked failed from an earlier attempt leaves that state before the status
  // update runs, so the update does not work from the old failure. Any other status is kept as it
  // is.
  if (record->registrationStatus() == HVXDRegistrationStatusFailed) {
    record->setRegistrationStatus(HVXDRegistrationStatusWaitingForAuthentication);
  }
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
}

void RegistrationControllerCallbacks::registrationControllerRegistrationUpdated(const Account& account,
                                                                               const Record& record) {
  platform::assertMainQueue();
  if (!passesRegistrationCallbackGuard(account, record, "registrationController:registrationUpdated:")) return;
  QLLog(kRegistrationLog, "Updating registration for: %@", record);
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
}

void RegistrationControllerCallbacks::registrationControllerDeregistrationWillStart(const Account& account,
                                                                                   const Record& record) {
  platform::assertMainQueue();
  if (!passesRegistrationCallbackGuard(account, record, "registrationController:deregistrationWillStart:")) return;
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
}

void RegistrationControllerCallbacks::registrationControllerDeregistrationSucceeded(const Account& account,
                                                                                   const Record& record) {
  platform::assertMainQueue();
  if (!passesRegistrationCallbackGuard(account, record, "registrationController:deregistrationSucceeded:")) return;
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
  QLLog(kRegistrationLog, "Deregistration succeeded for %@ - %@", record, account->uniqueID());
}

void RegistrationControllerCallbacks::registrationControllerRegistrationSucceeded(const Account& account,
                                                                                 const Record& record) {
  platform::assertMainQueue();
  if (!passesRegistrationCallbackGuard(account, record, "registrationController:registrationSucceeded:")) return;
  QLLog(kRegistrationLog, "Succeeded registering: %@  (newly registered: %@)", record,
        std::string(isNewlyRegistered(record) ? "YES" : "NO"));
  // This is a copy taken before the refresh, so the login written below is the number the record
  // held when the success arrived, whatever the refresh does to the record. A record without a
  // number leaves the stored login untouched.
  const std::optional<std::string> mainID = record->phoneNumber();
  parts_.later->_refreshRegistration(account);
  if (mainID) {
    hvx::ValueDictionary login;
    login.set(std::string(kHVXServiceDefaultsLoginAsKey), hvx::Value(*mainID));
    account->writeAccountDefaults(login);
  }
  // Saving follows the refresh so that anything the refresh changed on the record is stored too.
  record->saveToKeychain();
  // One snapshot serves both the log and the alias check, so aliases validated during that check
  // do not change what it compares against.
  const std::vector<std::string> vetted = account->vettedAliases();
  QLLog(kRegistrationLog, "Saved: %@", record);
  QLLog(kRegistrationLog, "vettedAliases: %@", QLLoggingStringForArray(vetted));
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
  confirmAliases(account, record, vetted);
  hvx::accounts::AccountWorkingFlags& flags = account->registrationFields().flags;
  // The flag is a reference into the account's own fields and is cleared before the query starts.
  // One request therefore gives one query, and a request raised again while updateHandles runs is
  // not lost.
  if (flags.shouldRequeryHandles) {
    flags.shouldRequeryHandles = false;
    QLLog(kRegistrationLog, "Forcing a handles query request post register to pull the current state");
    parts_.handles->updateHandles(account, true);
  }
  parts_.dependents->_issueCriticalDependantCheck(account);
  hvx::ValueDictionary everRegistered;
  everRegistered.set(std::string(kHVXServiceDefaultsHasEverRegistered), hvx::Value(true));
  account->writeAccountDefaults(everRegistered);
}

// The aliases against what the server registered: the unvalidated ones validated (e-mail
// addresses) or dropped (anything else); for an account record every registered URI becomes a
// validated alias and the others go back to validation started, unless the server still waits
// for their confirmation.
void RegistrationControllerCallbacks::confirmAliases(const Account& account, const Record& record,
                                                     const std::vector<std::string>& vetted) {
  QLLog(kRegistrationLog, "Checking to see if I should confirm aliases for: %@", account->uniqueID());
  std::vector<std::string> unvalidated;
  for (const std::string& alias : account->aliases()) {
    if (inControllerList(vetted, alias)) continue;
    // Statuses 0 and 1 count as unvalidated, while an alias at 2 or 3 is left alone even when it
    // is missing from the vetted list.
    if (_validationStatusForAlias(*account, alias) <= 1) addOnce(unvalidated, alias);
  }
  // The text is built before anything is validated or removed, so the second log line below still
  // shows the list as it was at the start.
  const std::string unvalidatedText = unvalidated.empty() ? "(null)" : QLLoggingStringForArray(unvalidated);
  QLLog(kRegistrationLog, "Aliases that are unvalidated: %@", unvalidatedText);
  // The aliases were collected first and are handled here, so a removal cannot disturb the list
  // being searched.
  for (const std::string& alias : unvalidated) {
    if (QLStringIsEmail(alias)) {
      _validateAliases(parts_, account, {alias});
    } else {
      parts_.later->_removeAliases(account, {alias});
    }
  }
  // Phone number records stop here; their aliases are not compared with the registered URIs.
  if (record->registrationType() != kHVXRegistrationTypeAccount) return;
  QLLog(kRegistrationLog, "Aliases that are unvalidated: %@", unvalidatedText);
  std::vector<std::string> registered;
  // An absent URI list is treated as empty. Nothing is then registered, and all the account's
  // aliases fall through to the second pass.
  for (const std::string& uri : record->uris().value_or(HVXVexloRegistration::StringList())) {
    const std::string alias = hvx::_stripVZIDPrefix(uri);
    if (alias.empty()) continue;
    addOnce(registered, alias);
    // An alias known only to the server is added before its status is set, so that the status
    // applies to an alias the account already lists.
    if (!inControllerList(account->aliases(), alias)) parts_.later->_addAliases(account, {alias});
    parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, 3, -1, alias,
                                                                                          std::nullopt, true, false);
  }
  // The account's aliases are read again here, after the additions above. For example, with
  // aliases A and B and registered URIs for A and C, C is added, A and C get status 3, and only B
  // lands in this list.
  std::vector<std::string> others;
  for (const std::string& alias : account->aliases()) {
    if (!inControllerList(registered, alias)) addOnce(others, alias);
  }
  for (const std::string& alias : others) {
    // The sentinel alias gets status 3 although the server did not register it, and its case does
    // not matter.
    if (hvx::asciiEqualIgnoringCase(alias, kHVXServiceDefaultsSentinelAlias)) {
      parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, 3, -1, alias,
                                                                                            std::nullopt, true, true);
    } else if (_validationStatusForAlias(*account, alias) != 2) {
      // Status 2 is excluded so that a pending confirmation is not thrown back to the start; 0, 1
      // and 3 all become 1.
      parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, 1, -1, alias,
                                                                                            std::nullopt, true, true);
    }
  }
}

// No record comes with this request, so the account's current one decides. The callback guard is
// not used, which is why a null account and a missing record are checked here. Only an enabled
// phone number record gets as far as the new identification.
void RegistrationControllerCallbacks::registrationControllerNeedsNewRegistration(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  const Record record = account->registration();
  if (!record) return;
  if (record->isDisabled()) {
    QLLog(kRegistrationLog, "Ignoring re-identification request, registration is disabled: %@", record);
    return;
  }
  if (record->registrationType() != kHVXRegistrationTypePhoneNumber) {
    QLLog(kRegistrationLog, "Ignoring re-identification request, this is an Vexlo ID based account");
    return;
  }
  QLLog(kRegistrationLog, "Registration controller requested new registration, starting from scratch");
  parts_.requests->reregisterAndReidentify(account, true);
}

}  // namespace hvx::lifecycle
