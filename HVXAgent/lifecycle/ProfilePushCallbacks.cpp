/*
 * Decides whether a registration push concerns this account and can be acted on now, and starts
 * the matching work. The three push handlers begin with the registration guard and then check
 * set-up, the first data protection lock and the identity named in the push, though not with
 * identical rules. What passes is handed to the handle updates, the dependent check, the requests
 * or the alias operations through parts_. A push that comes too early may leave a pending mark on
 * the account, which other code picks up later. The identification callback is separate: it writes
 * a phone number into the record.
 */
#include "HVXAgent/lifecycle/ProfilePushCallbacks.h"

#include <cmath>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/AliasValidationRequest.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationGuard.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::lifecycle {
namespace {

// The device center registered something moments ago (or its date lies just ahead).
bool hasRecentRegistrationEvents() {
  const std::shared_ptr<::HVXVexloHVXRegistrationCenter> center = ::HVXVexloHVXRegistrationCenter::sharedInstance();
  const std::optional<hvx::Date> last = center ? center->dateLastRegistered() : std::nullopt;
  if (!last) return false;
  // The absolute difference also catches a date slightly ahead of the clock. With a last
  // registration at 1000, a push at 1009 or at 991 is ignored, while one at exactly 1010 passes
  // because the comparison is strict.
  return std::fabs(platform::Clock::now() - last->secondsSince2001) < ProfilePushCallbacks::kRecentRegistrationWindow;
}

// A missing monitor counts as not set up, so the handlers hold back when the state cannot be read.
bool isSetUp() {
  const std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  return monitor && monitor->isSetup();
}

// Here a missing monitor gives false. The set-up check runs before this one in each handler and
// has already returned in that case.
bool isUnderFirstLock() {
  const std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  return monitor && monitor->isUnderFirstDataProtectionLock();
}

// An absent first value matches nothing, not even an empty string.
bool sameIgnoringCase(const std::optional<std::string>& a, const std::string& b) {
  return a && hvx::asciiEqualIgnoringCase(*a, b);
}

}  // namespace

void ProfilePushCallbacks::deviceUpdated(const Account& account, const std::optional<std::string>& profileID,
                                         const std::optional<hvx::Data>& pushToken,
                                         const std::optional<std::string>& service) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) handler:profile:deviceUpdated:service:]")) return;
  const std::string& id = account->uniqueID();
  QLLog(kDependentChecksLog, "Received device updated push for profile: %@   token: %@   service: %@  for: %@",
        QLTruncatedLoggingStringForString(profileID.value_or("")), pushToken, service, id);
  // Comes before the set-up and lock checks, so a push dropped here leaves no pending check
  // behind.
  if (hasRecentRegistrationEvents()) {
    QLLog(kDependentChecksLog, "Ignoring update - we have recent registration events");
    return;
  }
  if (!isSetUp()) {
    QLLog(kDependentChecksLog, "System not setup, ignoring devices updated push for: %@", id);
    // The mark survives this call; RegistrationActivation::systemRestoreStateDidChange clears it
    // and issues the check then.
    account->setPendingDependantCheck(true);
    return;
  }
  if (isUnderFirstLock()) {
    QLLog(kDependentChecksLog, "Device is still under first data protection lock, ignoring for: %@", id);
    account->setPendingDependantCheck(true);
    return;
  }
  if (!profileID || profileID->empty()) {
    QLLog(kDependentChecksLog, "  Empty user ID, ignoring for: %@", id);
    return;
  }
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  // Either the profile ID or the user ID may match, ignoring ASCII case. The empty test above
  // means that a push without an ID cannot get this far.
  if (!record || (!sameIgnoringCase(record->profileID(), *profileID) && !sameIgnoringCase(record->userID(), *profileID))) {
    QLLog(kDependentChecksLog, "  Unknown profile ID ID, not proceeding for: %@", id);
    return;
  }
  // The push must carry a token before the two are compared. Otherwise a missing token on both
  // sides would compare equal and the push would be taken for this device's own.
  if (pushToken && record->pushToken() == pushToken) {
    QLLog(kDependentChecksLog, " => Ignoring a device update from myself for: %@", id);
    return;
  }
  if (!parts_.record->isDeviceRegistered(account)) {
    QLLog(kDependentChecksLog, " => Ignoring, we're not registered for: %@", id);
    return;
  }
  QLLog(kDependentChecksLog, " => Kicking off device and handles gathering for: %@", id);
  // The handles are refreshed with force on, and the dependent check is then asked for in its
  // critical form, so both the addresses and the device list are brought up to date.
  parts_.handles->updateHandles(account, true);
  parts_.dependents->_issueCriticalDependantCheck(account);
}

void ProfilePushCallbacks::handlesUpdated(const Account& account, const std::optional<std::string>& profileID,
                                          const std::optional<int64_t>& status) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) handler:profileHandlesUpdated:status:]")) return;
  const std::string& id = account->uniqueID();
  QLLog(kRegistrationLog, "Received handles updated push for profile: %@   status: %@   for: %@",
        QLTruncatedLoggingStringForString(profileID.value_or("")), status, id);
  // Same window as for the device push, which keeps the account from querying again in answer to
  // its own registration.
  if (hasRecentRegistrationEvents()) {
    QLLog(kRegistrationLog, "Ignoring update - we have recent registration events");
    return;
  }
  if (!isSetUp()) {
    QLLog(kRegistrationLog, "System not setup, ignoring handles update push for: %@", id);
    return;
  }
  if (isUnderFirstLock()) {
    QLLog(kRegistrationLog, "Device is still under first data protection lock, ignoring for: %@", id);
    // Marks a handles check as pending, not a dependent check, because handles are what this push
    // reports as changed.
    account->registrationFields().flags.pendingHandlesCheck = true;
    return;
  }
  if (!profileID || profileID->empty()) {
    QLLog(kRegistrationLog, "  Empty user ID, ignoring for: %@", id);
    return;
  }
  // Only the profile ID names the account here; the user ID does not.
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record || !sameIgnoringCase(record->profileID(), *profileID)) {
    QLLog(kRegistrationLog, "  Unknown profile ID ID, not proceeding for: %@", id);
    return;
  }
  parts_.handles->updateHandles(account, true);
  parts_.dependents->_issueCriticalDependantCheck(account);
}

void ProfilePushCallbacks::emailConfirmed(const Account& account, const std::optional<std::string>& profileID,
                                          const std::optional<std::string>& email,
                                          const std::optional<int64_t>& status) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) handler:profile:emailConfirmed:status:]")) return;
  const std::string& id = account->uniqueID();
  const std::string loggedEmail = QLTruncatedLoggingStringForString(email.value_or(""));
  QLLog(kRegistrationLog, "Received email confirmed push for profile: %@   email: %@   status: %@",
        QLTruncatedLoggingStringForString(profileID.value_or("")), loggedEmail, status);
  // There is no recent-registration test in this handler: a confirmation is acted on even moments
  // after a registration.
  if (!isSetUp()) {
    QLLog(kRegistrationLog, "System not setup, ignoring email confirmation push for: %@", id);
    return;
  }
  if (isUnderFirstLock()) {
    QLLog(kRegistrationLog, "Device is still under first data protection lock, ignoring for: %@", id);
    account->registrationFields().flags.pendingHandlesCheck = true;
    return;
  }
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record) return;
  // These two concern the device's registration, not a handle: they act for every account
  // whatever profile the push names.
  if (status == kNewSignatureRequired) {
    QLLog(kRegistrationLog, " => server requested new signature, starting SMS process for: %@", id);
    // True asks for a new identification along with the registration, since the server wants a new
    // signature; the branch below passes false for a registration alone.
    parts_.requests->reregisterAndReidentify(account, true);
    return;
  }
  if (status == kNewRegistrationRequired) {
    QLLog(kRegistrationLog, " => server requested new registration, starting registration process for: %@", id);
    parts_.requests->reregisterAndReidentify(account, false);
    return;
  }
  // From here on the push concerns one e-mail address, so the profile has to match. This
  // comparison is exact, case included, and a push without a profile ID stops here even if the
  // record has none either.
  if (!profileID || record->profileID() != profileID) return;
  const std::vector<std::string> aliases = account->aliases();
  std::vector<std::string> loggedAliases;
  for (const std::string& alias : aliases) loggedAliases.push_back(QLTruncatedLoggingStringForString(alias));
  QLLog(kRegistrationLog, "Received email confirmed push for profile: %@   email: %@   status: %@   my aliases: %@",
        QLTruncatedLoggingStringForString(*profileID), loggedEmail, status, loggedAliases);
  bool known = false;
  for (const std::string& alias : aliases) known = known || (email && hvx::asciiEqualIgnoringCase(alias, *email));
  if (!known) {
    QLLog(kRegistrationLog, "   email confirmed push was for unknown alias: %@  ignoring", loggedEmail);
    return;
  }
  if (status == kRevalidateEmail) {
    QLLog(kRegistrationLog, "   => re-validating email: %@", loggedEmail);
    _validateAliases(parts_, account, {*email});
  } else if (status == kRemoveEmail) {
    QLLog(kRegistrationLog, "   => removing email: %@", loggedEmail);
    parts_.later->_removeAliases(account, {*email});
  } else {
    // Any other status, a missing one included, leads to a plain re-registration; a missing status
    // is logged as 0.
    parts_.requests->reregister(account);
    QLLog(kRegistrationLog, "Unknown confirm email push response: %d   (profile: %@   email: %@)", status.value_or(0),
          QLTruncatedLoggingStringForString(*profileID), loggedEmail);
  }
}

// The identification object is used for the log alone. The number goes to whatever record the
// account holds now, provided it is of the phone-number type.
void ProfilePushCallbacks::succeededIdentification(const Account& account,
                                                   const std::shared_ptr<HVXVexloRegistration>& identification,
                                                   const std::string& phoneNumber,
                                                   const hvx::SensitiveString& token) {
  platform::assertMainQueue();
  if (!account) return;
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record || record->registrationType() != kHVXRegistrationTypePhoneNumber) return;
  QLLog(kRegistrationLog, "Succeeded identification for: %@  phone number: %@", identification,
        QLTruncatedLoggingStringForString(phoneNumber));
  // The number becomes both the phone number and the main ID, and the token is stored next to it.
  // All three are set before the caller ID update below, which receives just the account and so
  // depends on the record being current.
  record->setPhoneNumber(phoneNumber);
  record->setMainID(phoneNumber);
  record->setAuthenticationToken(token);
  QLLog(kRegistrationLog, "Updating caller ID to phone number: %@", QLTruncatedLoggingStringForString(phoneNumber));
  parts_.record->updatePhoneNumberCallerID(account);
}

}  // namespace hvx::lifecycle
