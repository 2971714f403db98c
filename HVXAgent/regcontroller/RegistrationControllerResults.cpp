// What the controller does with every result of the three registration centers: the record's
// next request, a retry with a fresh account token (bounded by the record's retries counter), a
// notice to the accounts, or an unregistration. The controller hears each event before the
// accounts do.
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationClearAuthenticationToken.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/LogFormatter.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messages/MessageRedaction.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::regcontroller {
namespace {

// Registration errors the results are told apart by.
constexpr int64_t kErrorServerNotAvailable = 8;
// Codes 10 and 11 share one branch after a failed HVX authentication; the difference is that 10
// also puts the confirmed e-mails back as candidates.
constexpr int64_t kErrorNewSignatureRequired = 10;
constexpr int64_t kErrorBadSignature = 11;
// The one code that leads to a fresh account token from both sides: after a failed HVX
// authentication and after a failed account authentication.
constexpr int64_t kErrorLoginFailed = 18;
constexpr int64_t kErrorRateLimit = 30;

// Forced re-authentications before a failure is reported: after an HVX authentication failure
// while the counter is below 3, after an account authentication failure while it is 3 or below.
constexpr int32_t kHVXAuthenticationRetries = 3;
// Both limits are held against the same retries counter on the record, so failures of the two
// kinds add up. They are compared differently, >= for the first and <= for this one, which allows
// one attempt more here although the numbers are equal.
constexpr int32_t kAccountAuthenticationRetries = 3;

using Registration = std::shared_ptr<HVXVexloRegistration>;

// The always-on line each result starts with: the operation and what it is about.
template <class... Args>
void announce(const char* operation, std::string_view format, const Args&... args) {
  // The callbacks call this before they look at the record, so a result that is then ignored still
  // leaves its line.
  QLAlwaysLog(kRegistrationLog, "%s (%@)", operation, hvx::formatLog(format, args...));
}

// True (after the ignore line) for a record whose registration is disabled.
bool ignoredAsDisabled(const Registration& registration, const char* line) {
  // A null record returns false, the same as an enabled one. Callers that go on to use the record
  // must therefore test it for null first.
  if (!registration || !registration->isDisabled()) return false;
  QLLog(kRegistrationLog, line, registration);
  return true;
}

// Without a system monitor the device counts as not set up, and
// centerFailedAuthenticationErrorInfo then drops the failure.
bool resultsDeviceIsSetUp() {
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  return monitor && monitor->isSetup();
}

// A new account token for the record, asked of the account authentication center.
void authenticateWithNewToken(const Registration& registration) {
  // The status goes back to waiting before the request is made, so that nothing the center writes
  // during the call is overwritten. The retries counter is not touched here: callers raise it
  // before they come.
  registration->setRegistrationStatus(HVXDRegistrationStatusWaitingForAuthentication);
  if (std::shared_ptr<::HVXVexloIDRegistrationCenter> center = ::HVXVexloIDRegistrationCenter::sharedInstance()) {
    center->authenticateRegistrationForceNewToken(registration, true);
  }
}

// The answer returns through centerSucceededIdentificationPhoneNumberToken, which sends the record
// on, or through centerFailedIdentificationError, which reports it.
void identifyAgain(const Registration& registration) {
  if (std::shared_ptr<::HVXVexloSMSRegistrationCenter> center = ::HVXVexloSMSRegistrationCenter::sharedInstance()) {
    center->sendRegistration(registration);
  }
}

// The logging helper is handed a plain string, so an absent value needs a text of its own.
std::string truncated(const std::optional<std::string>& text) {
  return text ? QLTruncatedLoggingStringForString(*text) : std::string("(null)");
}

}  // namespace

// ---- device registration center ----

void HVXVexloRegistrationController::centerSucceededHVXAuthentication(HVXVexloHVXRegistrationCenter& center,
                                                                      const Registration& registration) {
  announce("center:succeededHVXAuthentication:", "Succeeded HVX Authentication with info: %@", registration);
  if (!registration || ignoredAsDisabled(registration, "Ignoring succeeded HVX Authentication, registration is disabled: %@")) {
    return;
  }
  // Queries first, then the send. An account record still lacking e-mails or region is held back
  // by the second call and comes through once the answers call it again; one that has both goes on
  // at once. A phone number record has no queries to wait for.
  _ensureProfileQueriesAreReadyForRegistratration(registration);
  _sendHVXAuthenticationOrRegistrationIfNeeded(registration);
  // The center replaces a record already queued, so this never sends twice.
  if (registration->registrationType() == kHVXRegistrationTypePhoneNumber) center.sendRegistration(registration);
}

// Sorts the failure by its code: 8 and 30 are left to the center, 10, 11 and 18 may lead to
// another attempt, and the rest is reported at once. Within 10, 11 and 18 the type decides: a
// phone number is identified again, an account retries until its counter reaches the limit, any
// other type is reported. The info received goes only to the log; the notices carry a default
// value instead.
void HVXVexloRegistrationController::centerFailedHVXAuthenticationErrorInfo(HVXVexloHVXRegistrationCenter&,
                                                                            const Registration& registration,
                                                                            int64_t error, const hvx::Value& info) {
  announce("center:failedHVXAuthentication:error:info:", "Failed HVX Authentication with info: %@ error: %d info: %@",
           registration, error, info);
  if (!registration || ignoredAsDisabled(registration, "Ignoring failed HVX Authentication, registration is disabled: %@")) {
    return;
  }
  if (error == kErrorRateLimit || error == kErrorServerNotAvailable) {
    // The center kept the credential and authenticates again later: nothing is lost, so no
    // failure notice and no new identification (a paid SMS) for a phone number.
    QLLog(kRegistrationLog, "HVX Authentication will be retried by the center (error %d): %@", error, registration);
    return;
  }
  const int64_t type = registration->registrationType();
  if (error == kErrorNewSignatureRequired || error == kErrorBadSignature) {
    if (type == kHVXRegistrationTypePhoneNumber) {
      identifyAgain(registration);
      return;
    }
    if (type != kHVXRegistrationTypeAccount) {
      _notifyRegistrationFailureErrorInfo(registration, error, hvx::Value());
      return;
    }
    QLLog(kRegistrationLog, "Failed, retry %d", registration->retries());
    if (registration->retries() >= kHVXAuthenticationRetries) {
      // Reset before the notice, so that a later registration of this record, even one a listener
      // starts from the notice, has its full number of attempts again.
      registration->setRetries(0);
      _notifyRegistrationFailureErrorInfo(registration, error, hvx::Value());
      return;
    }
    registration->setRetries(registration->retries() + 1);
    // Copied before the URIs are cleared, so the loop below does not depend on what that leaves on
    // the record.
    const std::optional<HVXVexloRegistration::StringList> confirmed = registration->confirmedEmails();
    registration->setUris(std::nullopt);
    if (error == kErrorNewSignatureRequired && confirmed) {
      for (const std::string& email : *confirmed) {
        registration->addCandidateEmail(email);
        QLLog(kRegistrationLog, " => Added confirmed emails: %@", QLTruncatedLoggingStringForString(email));
      }
    }
    // A token still held is used again rather than replaced. With code 11, a counter of 1, a token
    // and status Authenticated, the counter becomes 2 and the record goes out with the same token.
    // A record with a token but a status no higher than Authenticating is reported instead, and
    // only a record without a token asks for a new one.
    if (registration->authenticationToken()) {
      if (registration->registrationStatus() <= HVXDRegistrationStatusAuthenticating) {
        _notifyRegistrationFailureErrorInfo(registration, error, hvx::Value());
      } else {
        HVXRegistrationSendAuthenticationOrRegistration(registration);
      }
    } else {
      authenticateWithNewToken(registration);
    }
    return;
  }
  if (error == kErrorLoginFailed) {
    QLLog(kRegistrationLog, "HVX Authentication failed - Login failed");
    if (type == kHVXRegistrationTypePhoneNumber) {
      QLLog(kRegistrationLog, "  This was an SMS reg");
      identifyAgain(registration);
      return;
    }
    if (type != kHVXRegistrationTypeAccount) {
      _notifyRegistrationFailureErrorInfo(registration, error, hvx::Value());
      return;
    }
    QLLog(kRegistrationLog, "This was an vexlo ID reg");
    // Starting from 0, the first three login failures find 0, 1 and 2 and each leads to a new
    // token. The fourth finds 3, resets the counter and is reported.
    if (registration->retries() >= kHVXAuthenticationRetries) {
      QLLog(kRegistrationLog, "Too many retries, failing");
      registration->setRetries(0);
      _notifyRegistrationFailureErrorInfo(registration, error, hvx::Value());
      return;
    }
    // The token that failed is dropped before a new one is requested, unlike with codes 10 and 11,
    // where a held token is reused. Left on the record, it would be picked up by
    // registerAccountRecord on the next registerInfo, which authenticates with the token it finds.
    registration->setAuthenticationToken(std::nullopt);
    HVXRegistrationClearAuthenticationToken(registration);
    registration->setRetries(registration->retries() + 1);
    QLLog(kRegistrationLog, "Let's re-auth, retry %d", registration->retries());
    authenticateWithNewToken(registration);
    return;
  }
  // Codes without a branch of their own end here, with no new attempt and the counter left as it
  // is.
  _notifyRegistrationFailureErrorInfo(registration, error, hvx::Value());
}

// Success is announced even while the vetted e-mails are outstanding: the query is a follow-up and
// does not hold the notice back. It is made for an account record without an e-mail answer, or for
// one that should register using its KS handle while that handle is absent or empty.
void HVXVexloRegistrationController::centerSucceededRegistration(HVXVexloHVXRegistrationCenter& center,
                                                                 const Registration& registration) {
  announce("center:succeededRegistration:", "Succeeded HTTP registration with info: %@", registration);
  if (!registration || ignoredAsDisabled(registration, "Ignoring succeeded registration, registration is disabled: %@")) {
    return;
  }
  const std::optional<std::string>& ownHandle = registration->ksHandle();
  if (registration->registrationType() == kHVXRegistrationTypeAccount &&
      (!registration->vettedEmails() ||
       (registration->shouldRegisterUsingKSHandle() && (!ownHandle || ownHandle->empty())))) {
    QLLog(kRegistrationLog, "** Empty vetted emails, we should make sure to query them");
    center.queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(registration, false, {});
  }
  _notifyRegistrationSuccess(registration);
}

// A failed registration is passed on without a new attempt, and unlike a failed HVX authentication
// it takes the received info along to the listeners.
void HVXVexloRegistrationController::centerFailedRegistrationErrorInfo(HVXVexloHVXRegistrationCenter&,
                                                                       const Registration& registration, int64_t error,
                                                                       const hvx::Value& info) {
  announce("center:failedRegistration:error:info:", "Failed HTTP registration with info: %@       error: %d",
           registration, error);
  _notifyRegistrationFailureErrorInfo(registration, error, info);
}

// Gives just the notice for the whole batch. The e-mail follow-up and the success notice for a
// single record belong to centerSucceededRegistration.
void HVXVexloRegistrationController::centerAllSucceededRegistrations(HVXVexloHVXRegistrationCenter&,
                                                                     const std::vector<Registration>& registrations) {
  announce("center:allSucceededRegistrations:", "All succeeded HTTP registrations: %@", registrations);
  _notifyAllRegistrationSuccess(registrations);
}

void HVXVexloRegistrationController::centerSucceededCurrentEmailsRequestEmailInfo(HVXVexloHVXRegistrationCenter&,
                                                                                  const Registration& registration,
                                                                                  const hvx::Value::Array& emailInfo) {
  announce("center:succeededCurrentEmailsRequest:emailInfo:", "Succeeded Validated Email Query info: %@    Emails: %@",
           registration, hvx::messages::RedactedValue(hvx::Value(emailInfo)));
  if (!registration ||
      ignoredAsDisabled(registration, "Ignoring succeeded current emails request, registration is disabled: %@")) {
    return;
  }
  // An empty list: the record no longer waits for its vetted e-mails.
  if (!registration->vettedEmails()) registration->setVettedEmails(HVXVexloRegistration::StringList());
  const int64_t status = registration->registrationStatus();
  if (status < HVXDRegistrationStatusRegistered ||
      (status == HVXDRegistrationStatusRegistered && !registration->authenticationCert())) {
    _sendHVXAuthenticationOrRegistrationIfNeeded(registration);
  }
}

// Neither a retry nor a notice follows. The vetted e-mails stay absent if they were, so the gate
// keeps holding an account record until a later query is answered.
void HVXVexloRegistrationController::centerFailedCurrentEmailsRequestErrorInfo(HVXVexloHVXRegistrationCenter&,
                                                                               const Registration& registration,
                                                                               int64_t error, const hvx::Value& info) {
  announce("center:failedCurrentEmailsRequest:error:info:", "Failed Validated Email Query info: %@  Info: %@",
           registration, info);
  QLLog(kRegistrationLog, "  error: %d", error);
}

// ---- identification center ----

void HVXVexloRegistrationController::centerSucceededIdentificationPhoneNumberToken(HVXVexloSMSRegistrationCenter&,
                                                                                   const Registration& registration,
                                                                                   const std::string&,
                                                                                   const hvx::SensitiveString&) {
  announce("center:succeededIdentification:phoneNumber:token:", "Succeeded SMS identification with info: %@",
           registration);
  if (!registration ||
      ignoredAsDisabled(registration, "Ignoring need for new identification, registration is disabled: %@")) {
    return;
  }
  // The center wrote the number and the signature on the record before it told anyone.
  HVXRegistrationSendAuthenticationOrRegistration(registration);
}

// Reported without another try at this point. A new identification comes from registerInfo, or
// from identifyAgain after a failed HVX authentication.
void HVXVexloRegistrationController::centerFailedIdentificationError(HVXVexloSMSRegistrationCenter&,
                                                                     const Registration& registration, int64_t error) {
  announce("center:failedIdentification:error:", "Failed SMS identification with info: %@ error: %d", registration,
           error);
  if (!registration || ignoredAsDisabled(registration, "Ignoring failed identification, registration is disabled: %@")) {
    return;
  }
  _notifyRegistrationFailureErrorInfo(registration, error, hvx::Value());
}

// This request concerns no particular record, so there is nothing to check or to send on, and it
// becomes a general notice.
void HVXVexloRegistrationController::centerNeedsNewIdentification(HVXVexloSMSRegistrationCenter&) {
  announce("centerNeedsNewIdentification:", "SMS agent requested new identification");
  _notifyNeedsNewRegistration();
}

// ---- account authentication center ----

void HVXVexloRegistrationController::centerSucceededAuthentication(HVXVexloIDRegistrationCenter&,
                                                                   const Registration& registration) {
  announce("center:succeededAuthentication:", "Registration Controller - succeeded authentication: %@", registration);
  if (!registration ||
      ignoredAsDisabled(registration, "Ignoring succeeded authentication, registration is disabled: %@")) {
    return;
  }
  // Goes directly to HVX authentication, past the gate for e-mails and region. The e-mail query
  // needs the authentication certificate, so both queries are looked at only once
  // centerSucceededHVXAuthentication reports back.
  _sendHVXAuthenticationForRegistration(registration);
}

void HVXVexloRegistrationController::centerSucceededInitialRegionQuery(HVXVexloIDRegistrationCenter&,
                                                                       const Registration& registration) {
  announce("center:succeededInitialRegionQuery:", "Succeeded Initial Region Query info: %@", registration);
  if (!registration ||
      ignoredAsDisabled(registration, "Ignoring succeeded initial region query, registration is disabled: %@")) {
    return;
  }
  // An empty region: the record no longer waits, and the readiness checks refuse it later.
  if (!registration->regionID()) registration->setRegionID(std::string());
  // A late answer must not send a record again that is already past HTTPRegistering; the region is
  // still stored for it.
  if (registration->registrationStatus() <= HVXDRegistrationStatusHTTPRegistering) {
    _sendHVXAuthenticationOrRegistrationIfNeeded(registration);
  }
}

void HVXVexloRegistrationController::centerNoteRegistrationRequired(HVXVexloIDRegistrationCenter&,
                                                                    const Registration& registration) {
  announce("center:noteRegistrationRequired:", "noteRegistrationRequired: %@", registration);
  if (!registration ||
      ignoredAsDisabled(registration, "Ignoring note registration required, registration is disabled: %@")) {
    return;
  }
  // Uses the sending helper directly, so this controller checks neither e-mails nor region first,
  // and no status is raised here.
  HVXRegistrationSendAuthenticationOrRegistration(registration);
}

void HVXVexloRegistrationController::centerSucceededLinkHandlesConfirmationEmailAddress(
    HVXVexloIDRegistrationCenter&, const Registration& registration, const std::string& emailAddress) {
  announce("center:succeededLinkHandlesConfirmation:emailAddress:", "succeeded email confirmation: %@",
           QLTruncatedLoggingStringForString(emailAddress));
  if (!registration ||
      ignoredAsDisabled(registration, "Ignoring succeeded link handles confirmation, registration is disabled: %@")) {
    return;
  }
  // The confirmed address itself goes only to the log. What follows from it is that the record is
  // sent again, whatever its status.
  HVXRegistrationSendAuthenticationOrRegistration(registration);
}

void HVXVexloRegistrationController::centerSucceededRegionValidationRegionIDPhoneNumberExtraContextVerified(
    HVXVexloIDRegistrationCenter&, const Registration& registration, const std::optional<std::string>& regionID,
    const std::optional<std::string>& phoneNumber, const hvx::Value& extraContext, bool verified) {
  announce("center:succeededRegionValidation:regionID:phoneNumber:extraContext:verified:",
           "Registration Controller - succeeded region validation - registration info: %@   regionID: %@  "
           "phoneNumber: %@  extraContext: %@  verified: %@",
           registration, regionID, truncated(phoneNumber), extraContext, verified ? "YES" : "NO");
  // The validated region and number are logged and not stored on the record. Nothing follows the
  // check, so its result is not needed.
  ignoredAsDisabled(registration, "Ignoring succeeded region validation, registration is disabled: %@");
}

// Retries an account login failure, code 18, with a new token unless the record runs a simple
// authentication. Other failures, and a login failure past the limit, are reported with the info
// received, and the record is unregistered if its status then stands at HTTPRegistering or beyond.
void HVXVexloRegistrationController::centerFailedAuthenticationErrorInfo(HVXVexloIDRegistrationCenter&,
                                                                         const Registration& registration,
                                                                         int64_t error, const hvx::Value& info) {
  announce("center:failedAuthentication:error:info:", "registration info: %@   error: %d  info: %@", registration,
           error, info);
  if (!registration || ignoredAsDisabled(registration, "Ignoring failed authentication, registration is disabled: %@")) {
    return;
  }
  // Checked before the counter and the notice, so failures on a device that is not set up neither
  // use up attempts nor reach the listeners.
  if (!resultsDeviceIsSetUp()) {
    QLLog(kRegistrationLog, "System not setup, ignoring auth failure and not proceeding");
    return;
  }
  if (error == kErrorLoginFailed && registration->registrationType() == kHVXRegistrationTypeAccount &&
      !registration->runningSimpleAuthentication()) {
    // The comparison comes before the increment: counters 0 to 3 each lead to a new token, and 3
    // leaves 4 behind. The next failure finds 4, resets the counter to 0 and is reported, which
    // makes four attempts against three after an HVX login failure.
    if (registration->retries() <= kAccountAuthenticationRetries) {
      registration->setRetries(registration->retries() + 1);
      // With this certificate gone, an unregisterInfo that comes before the next registration does
      // the local cleanup only and requests no deregistration.
      registration->setRegistrationCert(std::nullopt);
      registration->setUris(std::nullopt);
      authenticateWithNewToken(registration);
      return;
    }
    registration->setRetries(0);
  }
  QLLog(kRegistrationLog, "Authentication failed. Notifying, and unregistering %@", registration);
  _notifyRegistrationFailureErrorInfo(registration, error, info);
  // Only when a listener moved the record on into server registration meanwhile.
  if (registration->registrationStatus() >= HVXDRegistrationStatusHTTPRegistering) unregisterInfo(registration);
}

}  // namespace hvx::regcontroller
