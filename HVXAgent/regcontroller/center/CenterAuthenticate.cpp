// The HVX authentication request (id-authenticate-<realm>), its answer, and the later retry of
// an authentication whose credential was kept.

#include <algorithm>
#include <any>
#include <cstdio>
#include <string>

#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/center/AuthenticationData.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/api/messages/HVXAuthenticateMessage.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/foundation/QLEnvironment.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messages/MessageRedaction.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/strings/VZIDs.h"

namespace hvx::regcontroller {

namespace {

constexpr int32_t kFailureSound = 1073;
constexpr const char* kRegistrationDomain = "com.vexlo.registration";
constexpr const char* kOverrideProvisionResponseCode = "overrideProvisionResponseCode";
constexpr const char* kProvisionCodeOverride = "provisionCodeOverride";
// Prefix of the delayed operation's name; the record's guid is appended, so each record has a
// retry timer of its own that can be replaced or cancelled alone.
constexpr const char* kRetryOperation = "retryAuthentication:";
// The heartbeat interval used when there is no heartbeat center.
constexpr double kDefaultMaxRetryDelay = 2592000;

// Directory-server result codes of the authentication answer.
constexpr int64_t kResultSuccess = 0;
constexpr int64_t kResultUnauthenticated = 5000;
constexpr int64_t kResultBadRequest = 5003;
constexpr int64_t kResultRateLimited = 5068;

// Registration errors the answer reports.
constexpr int64_t kErrorServerNotAvailable = 8;
constexpr int64_t kErrorServerError = 9;
constexpr int64_t kErrorNewSignatureRequired = 10;
constexpr int64_t kErrorLoginFailed = 18;
constexpr int64_t kErrorRateLimit = 30;

// Drops the token through the registration helper and on the record itself, so that a later
// request built from this record does not send the refused token again.
void clearCredential(const std::shared_ptr<HVXVexloRegistration>& registration) {
  HVXRegistrationClearAuthenticationToken(registration);
  registration->setAuthenticationToken(std::nullopt);
}

// The user ID sent in the request, derived from the profile ID for an account and from the phone
// number for a phone-number record. It is absent when that field is missing or the type is another
// one.
std::optional<std::string> realmUserID(const HVXVexloRegistration& registration) {
  switch (registration.registrationType()) {
    case kHVXRegistrationTypeAccount:
      if (!registration.profileID()) return std::nullopt;
      return _IDFromVZIDType(*registration.profileID(), 2);
    case kHVXRegistrationTypePhoneNumber:
      if (!registration.phoneNumber()) return std::nullopt;
      return _IDFromVZIDType(*registration.phoneNumber(), 0);
    default:
      return std::nullopt;
  }
}

// Wraps an answer for the log so that it is printed through the redaction type; an absent answer
// becomes a null value.
hvx::messages::RedactedValue redacted(const std::optional<hvx::ValueDictionary>& response) {
  return hvx::messages::RedactedValue(response ? hvx::Value(*response) : hvx::Value());
}

}  // namespace

// ---- the request ----

void HVXVexloHVXRegistrationCenter::_sendAuthenticateRegistration(const Registration& registration) {
  // One authentication is in flight at a time. A record that arrives meanwhile is not added to
  // currentAuthentications_ here, so the deferral does not count as a request in flight.
  if (!currentAuthentications_.empty()) {
    QLLog(kRegistrationLog, "*** We have current HVX Authentications, deferring (%@)", currentAuthentications_);
    _dequeuePendingRequestsIfNecessary();
    return;
  }
  // The push token is part of the authentication data, so nothing is sent until there is one; an
  // empty token counts as none.
  const std::optional<hvx::Data> pushToken = pushHandler_->pushToken();
  if (!pushToken || pushToken->empty()) {
    QLLog(kRegistrationLog, "Push handler returned push token: %@, deferring (%@)", pushToken, registration);
    _dequeuePendingRequestsIfNecessary();
    return;
  }
  // The two deferrals above only log the record; from here on it is dereferenced.
  if (!registration) return;

  const bool isAccount = registration->registrationType() == kHVXRegistrationTypeAccount;
  const std::string service = HVXRegistrationServiceIdentifierForServiceType(registration->serviceType().value_or(""));
  const std::optional<std::string> realm = HVXRegistrationRealmForRegistrationType(registration->registrationType());
  std::optional<hvx::Data> csr;
  // The certificate signing request is optional at this point: without a key manager, or when it
  // returns none, csr stays empty and the message is still sent.
  if (std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance()) {
    if (std::optional<std::vector<uint8_t>> request = keys->generateCSRForUserID(registration->mainID())) {
      csr = hvx::Data(request->begin(), request->end());
    }
  }
  const std::optional<std::string> userID = realmUserID(*registration);
  const std::optional<hvx::SensitiveString> token = registration->authenticationToken();
  // This dictionary holds the token in clear, which is why the log lines below print the other
  // parts of the request but not this one.
  hvx::ValueDictionary authenticationInfo = hvx::_AuthenticationDictionaryFromParameters(isAccount, token, pushToken);

  QLLog(kRegistrationLog, "HVX authenticating registration info: %@", registration);
  QLLog(kRegistrationLog, "    Push handler returned push token: %@", pushToken);
  QLLog(kRegistrationLog, "      User ID: %@", userID ? QLTruncatedLoggingStringForString(*userID) : std::string());
  QLLog(kRegistrationLog, "      Service: %@", service);
  QLLog(kRegistrationLog, "        Realm: %@", realm);
  QLLog(kRegistrationLog, "  Environment: %@", QLGetEnvironmentName());
  QLLog(kRegistrationLog, " Use accounts: %@", QLShouldUseSystemAuthentication() ? "YES" : "NO");

  // Marks the record as in flight before the message goes out, so that further calls defer.
  // handleAuthenticationAnswer removes it again, and takes its presence as the sign that nobody
  // cancelled it meanwhile.
  currentAuthentications_.push_back(registration);
  auto message = std::make_shared<HVXAuthenticateMessage>();
  message->setUserID(userID);
  message->setRealm(realm);
  message->setCsr(std::move(csr));
  message->setAuthenticationInfo(std::move(authenticationInfo));
  message->setProtocolVersion(std::to_string(HVXIDProtocolVersionNumber()));
  message->setKsAuthID(HVXRegistrationCopyAuthID(registration));
  message->setUserInfo(HVXMessageUserInfo{{"info", std::any(registration)}});
  message->setTimeout(kRequestTimeout);
  // The completion block holds the center weakly, so a pending message does not keep it alive and
  // an answer that arrives after its end is dropped. The record is held strongly and is still
  // there when the answer comes.
  const std::weak_ptr<HVXVexloHVXRegistrationCenter> weak = weak_from_this();
  message->setCompletionBlock([weak, registration](const std::shared_ptr<HVXBaseMessage>& sent,
                                                   const std::optional<HVXError>& error, int64_t resultCode,
                                                   const std::optional<hvx::ValueDictionary>& response) {
    if (std::shared_ptr<HVXVexloHVXRegistrationCenter> center = weak.lock()) {
      center->handleAuthenticationAnswer(registration, sent, error, resultCode, response);
    }
  });

  HVXRegistrationLogEvent(false, "Registration", "Sending HVX Authentication request", 0);
  const std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  QLLog(kRegistrationLog, "Sending HVX Authentication request: %@   (Environment: %@)", registration,
        device ? device->deviceInformationString() : std::string());
  sendMessage(message);
  cancelRegisterActionsForRegistrationInfo(registration);
}

// ---- the answer ----

int64_t HVXVexloHVXRegistrationCenter::overriddenProvisionResponseCode(int64_t resultCode) {
  // The switch is read once and then remembered by this center, so changing it later has no effect
  // on the same object. The replacement code below is read again for each answer.
  if (!overrideProvisionResponseCode_) {
    overrideProvisionResponseCode_ = hvx::trustedDomainBoolForKey(kRegistrationDomain, kOverrideProvisionResponseCode);
  }
  // With the switch on, the real code is ignored altogether: if the override is 5068, an answer of
  // 0 is handled as rate limited.
  if (!*overrideProvisionResponseCode_) return resultCode;
  const int64_t code = hvx::trustedDomainIntForKey(kRegistrationDomain, kProvisionCodeOverride);
  QLWarn(kRegistrationLog, "Overriding response code for registration with: %d   remove %@: %@    to stop this", code,
         kRegistrationDomain, kOverrideProvisionResponseCode);
  return code;
}

// Handles one answer from start to end: frees the in-flight slot, unpacks the message, applies the
// code override, then picks one outcome and lets waiting requests proceed. Failures map to
// registration errors as follows: 5000 gives 18, 5068 gives 30, an error without a response gives
// 8, 5003 gives 9 and other codes give 10. Only 5068 and the missing response lead to a later
// retry.
void HVXVexloHVXRegistrationCenter::handleAuthenticationAnswer(const Registration& registration,
                                                               const std::shared_ptr<HVXBaseMessage>& sent,
                                                               const std::optional<HVXError>& error,
                                                               int64_t resultCode,
                                                               const std::optional<hvx::ValueDictionary>& response) {
  // A record cancelled while its request was in flight is no longer in flight: its answer is
  // still processed, but it is not authenticated again later.
  const bool wasInFlight = std::erase(currentAuthentications_, registration) > 0;
  // The record may also be waiting in the queue, a list that need not exist; this answer settles
  // that entry too.
  if (queuedAuthentications_) std::erase(*queuedAuthentications_, registration);
  QLLog(kRegistrationLog, "Message class: %@  delivered with error: %@  code: %d result: %@",
        sent ? std::string(sent->className()) : std::string(), error, resultCode, redacted(response));

  // A null message or one of another class leaves certificate and user ID empty, so even a result
  // code of 0 then ends in the failure branch below.
  const auto* message = dynamic_cast<const HVXAuthenticateMessage*>(sent.get());
  const std::optional<hvx::Data> certificate = message ? message->responseCertificate() : std::nullopt;
  std::optional<std::string> userID = message ? message->responseUserID() : std::nullopt;
  QLLog(kRegistrationLog, "   Response user ID: %@", userID ? QLTruncatedLoggingStringForString(*userID) : std::string());
  QLLog(kRegistrationLog, "      Response cert: %@", certificate);

  // Applied before the first decision on the code, so everything below follows the overridden one.
  // The certificate and user ID stay those of the real answer: an override to 0 does not turn an
  // answer without them into a success.
  resultCode = overriddenProvisionResponseCode(resultCode);

  if (resultCode == kResultUnauthenticated) {
    const hvx::ValueDictionary shown =
        message && message->authenticationInfo() ? maskedAuthenticationData(*message->authenticationInfo())
                                                 : hvx::ValueDictionary();
    QLLog(kRegistrationLog, " *** Unauthenticated, need new auth token (auth info :%@) ***",
          hvx::messages::RedactedValue(hvx::Value(shown)));
    // Only an account loses its token here; a phone-number record keeps its signature on this
    // code. The clearing comes before saveToKeychain below, so the record is saved without the
    // token. Listeners are told further down.
    if (registration->registrationType() == kHVXRegistrationTypeAccount) clearCredential(registration);
  } else if (resultCode == kResultBadRequest) {
    QLWarn(kRegistrationLog, " *** Bad Request From Server ***");
  } else if (resultCode == kResultRateLimited) {
    QLWarn(kRegistrationLog, " *** Rate limit Error from Server ***");
  }

  QLLog(kRegistrationLog, " received HVX authentication response for message: %@", sent);
  QLLog(kRegistrationLog, "       response dict: %@", redacted(response));
  QLLog(kRegistrationLog, "     response userID: %@", userID ? QLTruncatedLoggingStringForString(*userID) : std::string());
  QLLog(kRegistrationLog, "        reponse cert: %@", certificate);
  // Cuts a trailing "-1" from the user ID: "abc-1" becomes "abc". An ID that is just "-1" becomes
  // empty, which isStorableServerUserID then refuses. This must happen before the ID is used as
  // the key of the certificate.
  if (userID && userID->size() >= 2 && userID->ends_with("-1")) {
    userID->resize(userID->size() - 2);
    QLLog(kRegistrationLog, "     ** fixed response userID: %@", QLTruncatedLoggingStringForString(*userID));
  }

  if (resultCode == kResultSuccess) {
    // A success needs what it promises: a certificate and a user ID the store can file it under.
    if (certificate && !certificate->empty() && userID && isStorableServerUserID(*userID)) {
      authenticationSucceeded(registration, *certificate, *userID);
    } else {
      QLWarn(kRegistrationLog, "HVX authentication answer without a usable certificate and user ID: %@", registration);
      HVXRegistrationLogEvent(false, "Registration", "HVX Authentication failed: 0", kFailureSound);
      registration->saveToKeychain();
      // Reported as a server error and not as fatal, with the response code still 0. The
      // credential is kept, and no retry is scheduled.
      _notifyProvisionFailureResponseCodeRegistrationErrorErrorFatalInfo(registration, resultCode, kErrorServerError,
                                                                         error, false, hvx::Value());
    }
    // The in-flight slot was freed at the top, so requests that were deferred behind this one get
    // their chance now. Both ways out of this method must do this.
    _dequeuePendingRequestsIfNecessary();
    return;
  }

  // The text needs at most 48 bytes: 27 for the words, 20 for the longest 64-bit number with its
  // sign, and the final null.
  char event[64];
  std::snprintf(event, sizeof event, "HVX Authentication failed: %lld", static_cast<long long>(resultCode));
  HVXRegistrationLogEvent(false, "Registration", event, kFailureSound);
  registration->saveToKeychain();

  // Tested before the branch for a missing response, so a 5000 that arrives with an error and no
  // response still counts as a failed login and is not retried.
  if (resultCode == kResultUnauthenticated) {
    _notifyProvisionFailureResponseCodeRegistrationErrorErrorFatalInfo(registration, resultCode, kErrorLoginFailed,
                                                                       error, false, hvx::Value());
  } else if (resultCode == kResultRateLimited || (error && !response)) {
    // The server asked us to wait, or never answered: the credential still holds (a phone
    // number's signature cost a paid SMS), so keep it and try again later.
    const int64_t registrationError = resultCode == kResultRateLimited ? kErrorRateLimit : kErrorServerNotAvailable;
    // The rate limit code wins over the missing response when both apply. An error that came
    // together with a response, under another code, does not land here but in the last branch.
    _notifyProvisionFailureResponseCodeRegistrationErrorErrorFatalInfo(registration, resultCode, registrationError,
                                                                       error, false, hvx::Value());
    // A record cancelled while its request was in flight still has its failure reported, but must
    // not come back through a timer.
    if (wasInFlight) scheduleAuthenticationRetry(registration);
  } else {
    // The server answered and refused, so the credential is dropped for accounts and phone numbers
    // alike. This is the one failure reported as fatal.
    clearCredential(registration);
    const int64_t registrationError = resultCode == kResultBadRequest ? kErrorServerError : kErrorNewSignatureRequired;
    _notifyProvisionFailureResponseCodeRegistrationErrorErrorFatalInfo(registration, resultCode, registrationError,
                                                                       error, true, hvx::Value());
  }
  _dequeuePendingRequestsIfNecessary();
}

// Files the new certificate and spreads the result over the records that share it: for an account,
// the active records with the same main ID; for a phone number, every active phone-number record.
// All of them take the same user ID, but only those that were waiting for an authentication are
// announced.
void HVXVexloHVXRegistrationCenter::authenticationSucceeded(const Registration& registration,
                                                            const hvx::Data& certificate, const std::string& userID) {
  const std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  const bool c2k = device && device->isC2KEquipment();
  QLLog(kRegistrationLog, " Marking as C2K: %@", c2k ? "YES" : "NO");

  RegistrationList toUpdate;
  if (std::shared_ptr<::HVXVexloRegistrationController> controller = ::HVXVexloRegistrationController::sharedInstance()) {
    toUpdate = registration->registrationType() == kHVXRegistrationTypeAccount
                   ? controller->activeRegistrationsMatchingUserID(registration->mainID().value_or(""))
                   : controller->activeRegistrationsOfType(kHVXRegistrationTypePhoneNumber);
  }
  // The answered record is updated even when the controller is absent or does not list it as
  // active. The search is by identity, so an equal but distinct record does not stand in for it.
  if (std::find(toUpdate.begin(), toUpdate.end(), registration) == toUpdate.end()) toUpdate.push_back(registration);

  QLLog(kRegistrationLog, "Setting auth cert for user ID: %@", QLTruncatedLoggingStringForString(userID));
  if (std::shared_ptr<::HVXVexloRegistrationKeychainManager> store = ::HVXVexloRegistrationKeychainManager::sharedInstance()) {
    // The certificate is stored before any record names its user ID and before listeners hear of
    // the success, so one that acts at once can find it.
    store->setAuthenticationCertForID(certificate, userID);
  }
  QLLog(kRegistrationLog, "Found existing registrations to authenticate: %@", toUpdate);

  const std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  // Fetched once, so all the records carry the same signature; without a key manager each record's
  // signature is set to none.
  const std::optional<std::string> signature = keys ? keys->keyPairSignature() : std::nullopt;
  for (const Registration& each : toUpdate) {
    each->setHvxUserID(userID);
    each->setIsCDMA(hvx::Value(int64_t{c2k ? 1 : 0}));
    each->setKeyPairSignature(signature);
    // Saved before the notification below, so listeners react to a record whose new state has
    // already been handed to the keychain.
    each->saveToKeychain();
    // The answered record was already taken out of both lists by handleAuthenticationAnswer, hence
    // the separate identity test. A record in neither list is updated silently, since its owner
    // did not ask for an authentication.
    const bool waiting =
        each == registration ||
        std::find(currentAuthentications_.begin(), currentAuthentications_.end(), each) != currentAuthentications_.end() ||
        (queuedAuthentications_ &&
         std::find(queuedAuthentications_->begin(), queuedAuthentications_->end(), each) != queuedAuthentications_->end());
    if (waiting) {
      QLLog(kRegistrationLog, "Notifying of authentication success: %@", each);
      _notifyHVXAuthenticationSuccess(each);
    }
  }
}

// ---- retry of a kept credential ----

double HVXVexloHVXRegistrationCenter::maxAuthenticationRetryDelay() const {
  // The back-off is capped at the registration heartbeat interval, or at 2592000 seconds (30 days)
  // without a heartbeat center.
  const std::shared_ptr<::HVXVexloHeartbeatCenter> heartbeat = ::HVXVexloHeartbeatCenter::sharedInstance();
  const double interval = heartbeat ? heartbeat->registrationHBI() : kDefaultMaxRetryDelay;
  // Keeps the cap from falling below the first delay; with a shorter heartbeat interval the second
  // wait would otherwise be shorter than the first.
  return std::max(interval, kAuthenticationRetryDelay);
}

// Plans the next attempt with a delay that doubles up to the cap. If the first delay were 60 and
// the cap 200, the waits would be 60, 120, 200 and 200 seconds, since nextDelay is worked out one
// step ahead.
void HVXVexloHVXRegistrationCenter::scheduleAuthenticationRetry(const Registration& registration) {
  AuthenticationRetry& retry = authenticationRetries_[registration->guid()];
  retry.registration = registration;
  retry.delay = retry.nextDelay > 0 ? retry.nextDelay : kAuthenticationRetryDelay;
  retry.nextDelay = std::min(retry.delay * 2, maxAuthenticationRetryDelay());
  QLLog(kRegistrationLog, "Authenticating again in %d seconds: %@", static_cast<int64_t>(retry.delay), registration);
  const std::string guid = registration->guid();
  // The name contains the guid, so a new schedule replaces the record's earlier timer instead of
  // adding one. The block carries only the guid and looks the entry up again when it runs.
  platform::DelayedPerform::reschedule(shared_from_this(), kRetryOperation + guid, retry.delay,
                                       [guid](HVXVexloHVXRegistrationCenter& center) { center.retryAuthentication(guid); });
}

void HVXVexloHVXRegistrationCenter::retryAuthentication(const std::string& guid) {
  const auto found = authenticationRetries_.find(guid);
  // No entry means the retry was forgotten in the meantime, so there is nothing to do.
  if (found == authenticationRetries_.end()) return;
  // The back-off stays until the record authenticates or is cancelled.
  const Registration registration = found->second.registration;
  // Zero marks that no timer is pending any more, while nextDelay keeps the back-off for the next
  // failure. The record was copied out first, so it stays valid whatever the call below does to
  // the map.
  found->second.delay = 0;
  authenticateRegistration(registration);
}

std::optional<double> HVXVexloHVXRegistrationCenter::pendingAuthenticationRetryDelay(
    const Registration& registration) const {
  if (!registration) return std::nullopt;
  const auto found = authenticationRetries_.find(registration->guid());
  // An entry alone does not mean a pending retry: after the timer has fired it remains with a
  // delay of 0.
  if (found == authenticationRetries_.end() || found->second.delay <= 0) return std::nullopt;
  // This is the whole delay as it was scheduled, not the time still left.
  return found->second.delay;
}

void HVXVexloHVXRegistrationCenter::forgetAuthenticationRetry(const std::string& guid) {
  // Erasing the entry also resets the back-off: a later failure of the same record starts again
  // from kAuthenticationRetryDelay.
  if (authenticationRetries_.erase(guid) > 0) platform::DelayedPerform::cancel(this, kRetryOperation + guid);
}

void HVXVexloHVXRegistrationCenter::cancelAuthenticationRetries(const Registration& registration) {
  // The guids are collected first because forgetAuthenticationRetry erases from the map, which
  // would invalidate the iterator of the loop over it.
  std::vector<std::string> cancelled;
  for (const auto& [guid, retry] : authenticationRetries_) {
    // Equal records count as well as the same object, so a retry filed under another guid is
    // cancelled too.
    if (retry.registration == registration || retry.registration->isEqual(registration)) cancelled.push_back(guid);
  }
  for (const std::string& guid : cancelled) forgetAuthenticationRetry(guid);
}

}  // namespace hvx::regcontroller
