// Starting a registration over: again as it is, from a new identification, with new
// certificates and URIs, or with a new authentication.
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationRequests.h"
#include "HVXAgent/lifecycle/RequestChecks.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationClearAuthenticationToken.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/runtime/Queue.h"

namespace hvx::lifecycle {

// Both this and reregister pass false, which keeps the certificates, URIs and tokens of the
// record; only reIdentify passes true and has them cleared before registering.
void RegistrationRequests::_reregister(const Account& account) { reregisterAndReidentify(account, false); }

void RegistrationRequests::reregister(const Account& account) { reregisterAndReidentify(account, false); }

void RegistrationRequests::reIdentify(const Account& account) { reregisterAndReidentify(account, true); }

// Runs the checks first, then the first-lock test, then clears the record if asked, and only then
// hands over to _registerAccount. The order matters: a refused, forwarded or deferred request
// returns before the record of this account is touched.
void RegistrationRequests::reregisterAndReidentify(const Account& account, bool reidentify) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, reidentify ? "  ** Re-identifying from beginning **" : "  ** Re-registering **");
  Account primary;
  switch (checkRegistrationRequest(account, "-[HVXDAccount(Registration) _reregisterAndReidentify:]",
                                   AdHocRule::forward, &primary)) {
    case CheckOutcome::refused:
      return;
    case CheckOutcome::forwarded:
      // The primary account goes through the whole method again, so its own active, Local and
      // first-lock tests apply, and a deferral sets the flag on the primary rather than on the ad
      // hoc account.
      reregisterAndReidentify(primary, reidentify);
      return;
    case CheckOutcome::proceed:
      break;
  }
  if (deviceIsUnderFirstLock()) {
    QLLog(kRegistrationLog, "Device is still under first data protection lock, deferring request");
    // The two flags keep apart which kind of restart was put off, so a deferred re-identification
    // isn't mistaken for a plain re-registration.
    hvx::accounts::AccountWorkingFlags& flags = account->registrationFields().flags;
    (reidentify ? flags.pendingReIdentify : flags.pendingReRegister) = true;
    return;
  }
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (reidentify && record) {
    record->setAuthenticationCert(std::nullopt);
    // The main ID is dropped only for a phone-number record; a record of another type keeps it
    // through re-identification.
    if (record->registrationType() == kHVXRegistrationTypePhoneNumber) record->setMainID(std::nullopt);
    record->setRegistrationCert(std::nullopt);
    record->setUris(std::nullopt);
    record->setAuthenticationToken(std::nullopt);
    HVXRegistrationClearAuthenticationToken(record);
    // Saving comes after the last field is cleared and before registration starts, so what is
    // saved no longer carries the old credentials.
    record->saveToKeychain();
  }
  _registerAccount(account);
}

// Milder than re-identifying: the certificates and URIs go, while the authentication token and the
// main ID stay in the record. A null account comes back from the checks as refused, so the code
// below them can use the account freely.
void RegistrationRequests::reregisterAndReProvision(const Account& account) {
  platform::assertMainQueue();
  Account primary;
  switch (checkRegistrationRequest(account, "-[HVXDAccount(Registration) _reregisterAndReProvision]",
                                   AdHocRule::forward, &primary)) {
    case CheckOutcome::refused:
      return;
    case CheckOutcome::forwarded:
      reregisterAndReProvision(primary);
      return;
    case CheckOutcome::proceed:
      break;
  }
  QLLog(kRegistrationLog, " => Re-registering and re-provisioning: %@", account->smallDescription());
  if (const std::shared_ptr<HVXVexloRegistration> record = account->registration()) {
    record->setAuthenticationCert(std::nullopt);
    record->setRegistrationCert(std::nullopt);
    record->setUris(std::nullopt);
    record->saveToKeychain();
  }
  _registerAccount(account);
}

// The record is marked unregistered and loses its token before reIdentify runs its checks, so this
// takes effect even when the request is then refused, forwarded or deferred. reIdentify goes on to
// clear the certificates and URIs if it gets that far.
void RegistrationRequests::_reAuthenticate(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  if (const std::shared_ptr<HVXVexloRegistration> record = account->registration()) {
    record->setRegistrationStatus(HVXDRegistrationStatusUnregistered);
    record->setAuthenticationToken(std::nullopt);
    HVXRegistrationClearAuthenticationToken(record);
    record->saveToKeychain();
  }
  reIdentify(account);
}

}  // namespace hvx::lifecycle
