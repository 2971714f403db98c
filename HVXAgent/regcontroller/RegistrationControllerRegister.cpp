// Registering and unregistering records: which center acts next for a record.
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/QLEnvironment.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/strings/Base64Data.h"

namespace hvx::regcontroller {
namespace {

// The registration error codes the controller produces itself.
constexpr int64_t kRegistrationErrorNotSupported = 1;
constexpr int64_t kRegistrationErrorNoPushToken = 14;
// How long after raising a record to Authenticated the listeners hear registrationUpdated.
constexpr double kRegistrationUpdatedDelaySeconds = 1.0;

// An absent string and a present but empty one count the same here. Code that must tell "not
// answered yet" from "answered with nothing" tests the optional itself instead, as the waiting
// checks in _sendHVXAuthenticationOrRegistrationIfNeeded do.
bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Feeds only the request line that registerInfo logs. Without a device support instance it yields
// an empty string, so the request is still logged.
std::string deviceInformation() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device ? device->deviceInformationString() : std::string();
}

}  // namespace

// Checks the record, lets the handler for its type pick the next request, then announces and
// tracks it. Refusals for support, push token or unknown type reach the listeners as a failure
// notice; a null record, or one the device registration center does not take, returns false
// without one. True means the record is under way, not that it is registered: the outcome arrives
// later through the center callbacks.
bool HVXVexloRegistrationController::registerInfo(const Registration& registration) {
  if (!registration) return false;
  QLLog(kRegistrationLog, "Registration request: %@  (Environment: %@)", registration, deviceInformation());
  // The order decides which error a record with several faults gets: 1, then 14, then 1.
  if (!registrationSupportedForRegistration(registration)) {
    QLLog(kRegistrationLog, "Cannot register, unsupported");
    _notifyRegistrationFailureErrorInfo(registration, kRegistrationErrorNotSupported, hvx::Value());
    return false;
  }
  if (!registration->pushToken()) {
    QLLog(kRegistrationLog, "Cannot register, invalid push token: %@", registration);
    _notifyRegistrationFailureErrorInfo(registration, kRegistrationErrorNoPushToken, hvx::Value());
    return false;
  }
  if (!systemSupportsRegistrationInfo(registration)) {
    QLLog(kRegistrationLog, "Unsupported registration on this system: %@", registration);
    _notifyRegistrationFailureErrorInfo(registration, kRegistrationErrorNotSupported, hvx::Value());
    return false;
  }
  // A full registration ends any simple authentication still flagged on the record. Left set, the
  // flag would stop a phone number record right after its authentication in
  // _sendHVXAuthenticationOrRegistrationIfNeeded, and a failed account login would be reported
  // instead of retried.
  registration->setRunningSimpleAuthentication(false);

  bool sent = false;     // an authentication was handed to a center that took it
  bool waiting = false;  // an identification or account authentication was started
  switch (registration->registrationType()) {
    case kHVXRegistrationTypeAccount:
      registerAccountRecord(registration, sent, waiting);
      break;
    case kHVXRegistrationTypePhoneNumber:
      registerPhoneRecord(registration, waiting);
      break;
    default:
      QLWarn(kRegistrationLog, "Attempting to register unknown registration type (%d): %@",
             registration->registrationType(), registration);
      _notifyRegistrationFailureErrorInfo(registration, kRegistrationErrorNotSupported, hvx::Value());
      return false;
  }

  // Only an account record that already holds a certificate is repaired. One without still has to
  // authenticate, and its region is queried after that, from centerSucceededHVXAuthentication. The
  // repair comes before the send below so that the values are on the record by then.
  if (registration->registrationType() == kHVXRegistrationTypeAccount && registration->authenticationCert() &&
      (isEmpty(registration->regionID()) || isEmpty(registration->regionBasePhoneNumber()))) {
    repairRegionFromTrackedRegistrations(registration);
  }

  // Fallback for a record that holds a credential but for which the handler got nothing going: a
  // phone number record with a mainID, an account record with a certificate alone, or one whose
  // send was refused. For example, a phone number record with a token arrives with sent and
  // waiting both false and goes out here.
  if (!sent && !waiting && (registration->authenticationToken() || registration->authenticationCert())) {
    QLLog(kRegistrationLog, "...trying to HVX Auth or Register: %@", registration);
    // A record the device registration center cannot take yet is only logged: no event, and it
    // does not become active.
    if (!HVXRegistrationSendAuthenticationOrRegistration(registration)) return false;
  }

  _notifyRegistrationStarting(registration);
  startTrackingActiveRegistration(registration);
  return true;
}

// Chooses by the credentials held, which count only together with a profileID. Token and
// certificate lead to the combined send, a token alone to HVX authentication, a certificate alone
// back to the fallback in registerInfo. With neither, or without a profileID, the account
// authentication center is asked to authenticate the record. Both out parameters must come in
// false, since they are not written on every path.
void HVXVexloRegistrationController::registerAccountRecord(const Registration& registration, bool& sent,
                                                           bool& waiting) {
  QLLog(kRegistrationLog, "Request to register vexlo ID based info: %@", registration);
  bool hasToken = false;
  bool hasCert = false;
  if (!isEmpty(registration->profileID())) {
    hasToken = registration->authenticationToken().has_value();
    hasCert = registration->authenticationCert().has_value();
    if (hasToken && hasCert) {
      QLLog(kRegistrationLog, "Sending HVX authentication for registration with existing auth token/cert: %@",
            registration);
      sent = _sendHVXAuthenticationOrRegistrationIfNeeded(registration);
      // A refusal can mean that the vetted e-mails or the region are still missing, so the queries
      // for them are started. Their answers arrive in centerSucceededCurrentEmailsRequestEmailInfo
      // and centerSucceededInitialRegionQuery, which try the send again.
      if (!sent) {
        QLLog(kRegistrationLog, "Ensuring validation checks for: %@", registration);
        _ensureProfileQueriesAreReadyForRegistratration(registration);
      }
      return;
    }
    if (hasToken) {
      QLLog(kRegistrationLog, "Sending HVX authentication for registration with existing auth token: %@", registration);
      sent = _sendHVXAuthenticationForRegistration(registration);
      return;
    }
    // A certificate without a token: nothing is sent in this step.
    if (hasCert) return;
  }
  QLLog(kRegistrationLog, "Sending authentication for registration for new auth token and auth cert: %@", registration);
  if (auto center = ::HVXVexloIDRegistrationCenter::sharedInstance()) center->authenticateRegistration(registration);
  waiting = true;
}

// Identification by SMS is skipped only for a record with a mainID and a credential, be it token
// or certificate. On that path nothing is sent here: waiting stays false, and the fallback in
// registerInfo sends the record.
void HVXVexloRegistrationController::registerPhoneRecord(const Registration& registration, bool& waiting) {
  QLLog(kRegistrationLog, "Request to register sms identified info: %@", registration);
  std::optional<hvx::SensitiveString> token = registration->authenticationToken();
  // A signature carried over in the migration context becomes the token, as text. If the entry is
  // absent or holds no data, the token stays unset. A migrated token spares the record an SMS only
  // if it also has a mainID.
  if (!token && registration->migrationContext()) {
    QLLog(kRegistrationLog, "We can try to migrate this guy: %@", registration);
    const hvx::Value* signature = registration->migrationContext()->find("signature");
    if (const hvx::Data* bytes = signature ? signature->dataValue() : nullptr) {
      registration->setAuthenticationToken(hvx::SensitiveString(hvx::_PXStringFromBaseData(*bytes)));
      token = registration->authenticationToken();
    }
  }
  if (!isEmpty(registration->mainID()) && (token || registration->authenticationCert())) {
    // The status is only ever raised here: a record already past Authenticating keeps what it has.
    // A certificate without a token does not raise it either.
    if (token && registration->registrationStatus() <= HVXDRegistrationStatusAuthenticating) {
      registration->setRegistrationStatus(HVXDRegistrationStatusAuthenticated);
    }
    return;
  }
  // Written before the call, so that a status the center sets while sending is not overwritten
  // afterwards.
  registration->setRegistrationStatus(HVXDRegistrationStatusWaitingForAuthenticationResponse);
  if (auto center = ::HVXVexloSMSRegistrationCenter::sharedInstance()) center->sendRegistration(registration);
  waiting = true;
}

// The last other tracked account record that holds region data gives it to this one; each
// match is saved, as the walk does not stop at the first.
void HVXVexloRegistrationController::repairRegionFromTrackedRegistrations(const Registration& registration) {
  QLLog(kRegistrationLog,
        "This registration is missing region information, despite being already authenticated, let's fix that: %@",
        registration);
  // The walk uses a copy, so a change to tracked_ while a record is being updated or saved cannot
  // invalidate the loop.
  const RegistrationList tracked = tracked_;
  for (const Registration& other : tracked) {
    if (!other || other == registration || other->registrationType() != kHVXRegistrationTypeAccount) continue;
    if (!other->regionID() || !other->regionBasePhoneNumber()) continue;
    QLLog(kRegistrationLog, "  => We found a good one we can pull from, let's fix ourselves using that: %@", other);
    // Both fields are taken from the same record even if just one was missing, so that region and
    // base number stay a matching pair.
    registration->setRegionID(other->regionID());
    registration->setRegionBasePhoneNumber(other->regionBasePhoneNumber());
    registration->saveToKeychain();
  }
}

// Gate in front of the device registration center. A record other than a phone number waits here
// until vetted e-mails and region are both present; the callbacks for the two answers call this
// again, so whichever comes last opens it. Presence counts, not content: an empty list or an empty
// region passes. True means the record was taken, or that a simple phone number authentication
// ends here.
bool HVXVexloRegistrationController::_sendHVXAuthenticationOrRegistrationIfNeeded(const Registration& registration) {
  if (!registration) return false;
  if (registration->registrationType() != kHVXRegistrationTypePhoneNumber) {
    // Missing e-mails do not return at once, so that a record lacking both answers gets both waits
    // logged.
    const bool noVettedEmails = !registration->vettedEmails();
    if (noVettedEmails) {
      QLLog(kRegistrationLog, "We still have no vetted email response for: %@   waiting....", registration);
    }
    if (!registration->regionID()) {
      QLLog(kRegistrationLog, "We still have no default profile response for: %@   waiting....", registration);
      return false;
    }
    if (noVettedEmails) return false;
  }
  // A repeated call finds the status already above Authenticating, so it neither throws back a
  // record that has moved on nor schedules a second notice.
  if (registration->registrationStatus() <= HVXDRegistrationStatusAuthenticating) {
    registration->setRegistrationStatus(HVXDRegistrationStatusAuthenticated);
    // The delayed block holds the controller weakly, so a pending notice does not keep it alive,
    // but holds the record strongly until it has run. The status is read again at that time: a
    // record that got past Authenticated in the meantime causes no updated notice.
    const std::weak_ptr<HVXVexloRegistrationController> weak = weak_from_this();
    ql_dispatch_after(
        [weak, registration] {
          std::shared_ptr<HVXVexloRegistrationController> self = weak.lock();
          if (self && registration->registrationStatus() <= HVXDRegistrationStatusAuthenticated) {
            self->_notifyRegistrationUpdated(registration);
          }
        },
        kRegistrationUpdatedDelaySeconds);
  }
  if (registration->registrationType() == kHVXRegistrationTypePhoneNumber &&
      registration->runningSimpleAuthentication()) {
    QLLog(kRegistrationLog, "This was just a simple auth, we're done here");
    return true;
  }
  QLLog(kRegistrationLog, "We already have a region ID, skipping query");
  // A certificate alone is not enough at this point, unlike in the registerInfo fallback, which
  // accepts either credential.
  if (registration->authenticationToken()) return HVXRegistrationSendAuthenticationOrRegistration(registration);
  QLLog(kRegistrationLog, "We were told that we're done authentication here, but we have no token... not doing anything");
  return false;
}

// False stands both for an absent center and for a record the center did not take.
// registerAccountRecord hands the result on as sent, so registerInfo then tries its fallback.
bool HVXVexloRegistrationController::_sendHVXAuthenticationForRegistration(const Registration& registration) {
  if (!registration) return false;
  QLLog(kRegistrationLog, "Registration Controller - sending HVX authentication: %@", registration);
  std::shared_ptr<::HVXVexloHVXRegistrationCenter> center = ::HVXVexloHVXRegistrationCenter::sharedInstance();
  return center && center->authenticateRegistration(registration);
}

// Starts the queries whose answers the gate above waits for, and tells whether one was due; only
// account records have them. The e-mail query needs a certificate, so a record without one is sent
// to HVX authentication first, and centerSucceededHVXAuthentication calls this again. The region
// query has no such condition, so both can start in one call.
bool HVXVexloRegistrationController::_ensureProfileQueriesAreReadyForRegistratration(const Registration& registration) {
  if (!registration) return false;
  const bool isAccount = registration->registrationType() == kHVXRegistrationTypeAccount;
  bool started = false;
  if (isAccount && !registration->vettedEmails()) {
    if (registration->authenticationCert()) {
      QLLog(kRegistrationLog, " * Empty vetted emails, sending off handles gathering");
      if (auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance()) {
        center->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(registration, true, {});
      }
    } else {
      QLLog(kRegistrationLog, " **** missing auth cert, can't send vetted email request");
      _sendHVXAuthenticationForRegistration(registration);
    }
    started = true;
  }
  // Empty counts as missing here, while the gate asks only for presence. A record whose region
  // answer was stored as an empty string therefore passes the gate, yet is queried again the next
  // time this runs.
  if (isAccount && isEmpty(registration->regionID())) {
    QLLog(kRegistrationLog, "Empty region ID, querying initial region");
    if (auto center = ::HVXVexloIDRegistrationCenter::sharedInstance()) {
      center->queryInitialInvitationContextForRegistration(registration);
    }
    return true;
  }
  QLLog(kRegistrationLog, "Non empty region ID: %@", registration->regionID());
  return started;
}

// Local cleanup comes first and does not depend on the certificates: keychain entry, status and
// simple authentication flag are reset even when the result is false. False means that no
// deregistration was requested, and the end of tracking and the notice are skipped with it.
bool HVXVexloRegistrationController::unregisterInfo(const Registration& registration) {
  if (!registration) return false;
  QLLog(kRegistrationLog, "Request to unregister: %@  (Environment: %@  Use Accounts: %@)", registration,
        QLGetEnvironmentName(), QLShouldUseSystemAuthentication());
  QLLog(kRegistrationLog, "Removing registration info from keychain");
  registration->removeFromKeychain();
  registration->setRegistrationStatus(HVXDRegistrationStatusUnregistered);
  registration->setRunningSimpleAuthentication(false);
  if (!registration->authenticationCert() || !registration->registrationCert()) {
    QLLog(kRegistrationLog, "Cannot deregister, invalid cert: %@", registration);
    return false;
  }
  // Dropped before the request, so that a second call for the same record stops at the certificate
  // check above instead of deregistering twice. The authentication certificate stays on the
  // record.
  registration->setRegistrationCert(std::nullopt);
  stopTrackingActiveRegistration(registration);
  if (auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance()) center->sendDeregistration(registration);
  _notifyDeregistrationStarting(registration);
  return true;
}

}  // namespace hvx::regcontroller
