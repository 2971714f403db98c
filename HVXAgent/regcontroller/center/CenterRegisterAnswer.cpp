// The register answer: every record the request carried succeeds or fails by its user entry
// (or all by the top-level result code), the records that succeeded are reported together and
// the server heartbeat is refreshed.

#include <algorithm>
#include <string>

#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/HVXLog.h"
#include "platform/log/QLLog.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messages/MessageRedaction.h"
#include "platform/prefs/HVXDebugging.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/Queue.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace hvx::regcontroller {

namespace {

// Handed to HVXRegistrationLogEvent with the three top-level failures that log an event: bad push
// token, bad signature and new signature needed.
constexpr int32_t kAnswerFailureSound = 1073;
constexpr const char* kAnswerRegistrationDomain = "com.vexlo.registration";
constexpr const char* kConferenceDomain = "com.vexlo.conference";
constexpr const char* kOverrideRegistrationResponseCode = "overrideRegistrationResponseCode";
constexpr const char* kRegisterCodeOverride = "registerCodeOverride";
// Together with the deregistration name below, this names the delayed sends that
// registerAnswerFailed cancels on a rate limit. Both must stay equal to the names the sends were
// scheduled under, or the cancel finds nothing.
constexpr const char* kAnswerReallySendRegistration = "__reallySendRegistration";
constexpr const char* kAnswerReallySendDeregistration = "__reallySendDeregistration";
// In seconds. A heartbeat interval below this is not taken from the answer, and only an interval
// above it yields a next registration date.
constexpr double kFallbackHeartbeatFloor = 60;

// Registration errors of the answer.
constexpr int64_t kErrorCancelled = 0;
// Serves three cases: a user entry with an unlisted status and no cert, a sent record the answer
// did not mention, and a top-level code without a case of its own.
constexpr int64_t kAnswerErrorServerError = 9;
constexpr int64_t kAnswerErrorNewSignatureRequired = 10;
constexpr int64_t kErrorBadSignature = 11;
constexpr int64_t kErrorBadPushToken = 12;
constexpr int64_t kErrorEmptyResultCode = 15;
constexpr int64_t kAnswerErrorLoginFailed = 18;
constexpr int64_t kAnswerErrorRateLimit = 30;
constexpr int64_t kErrorUnsupported = 31;
constexpr int64_t kAnswerErrorNoAliases = 32;

using Registration = HVXVexloHVXRegistrationCenter::Registration;
using RegistrationList = HVXVexloHVXRegistrationCenter::RegistrationList;

// The fixed alert of an overriding code 5092, a debugging aid.
hvx::ValueDictionary unsupportedOverrideAlert() {
  // The same customer code stands in the message text and in the query of the action's link, so a
  // change to one needs the same change in the other.
  return hvx::ValueDictionary{
      {"title", "Your Vexlo ID \"someone@example.com\" can't be used to set up Qalmo at this time."},
      {"message",
       "If this is a new Vexlo ID, you do not need to create another one. To use this Vexlo ID with Qalmo, contact "
       "Qalmo support with the code below.\n\nCustomer Code: 5658-9330-9940"},
      {"button", "Close"},
      {"action", hvx::ValueDictionary{{"button", "Contact Support..."},
                                      {"type", int64_t{1}},
                                      {"url", "https://support.example.com/support/validation/?code=5658-9330-9940&lang=en-us"}}}};
}

// Keeps a missing status apart from a status of 0 in the log, where 0 means success.
std::string statusText(const std::optional<int64_t>& status) {
  return status ? std::to_string(*status) : std::string("(null)");
}

// A missing text has no prefix, so a user entry without an ID is left alone by the challenge
// overrides.
bool hasPrefix(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

// Picks the alert closest to the record: the user entry's own alert if it is a dictionary, else
// the one of the whole answer, else a null value. An alert of another type in the entry is
// ignored, not passed on.
hvx::Value alertOf(const hvx::ValueDictionary& user, const HVXRegistrationMessage* message) {
  if (const hvx::Value* alert = user.find("alert"); alert && alert->dictionaryValue()) return *alert;
  if (message && message->responseAlertInfo()) return hvx::Value(*message->responseAlertInfo());
  return hvx::Value();
}

}  // namespace

// Returns the code the rest of the answer handling works with. Without the override that is the
// code given. With it, a delivery that came back as 0 can be sent down the failure path, for
// instance as 5092, and an override code of 0 sends a failed delivery down the success path.
int64_t HVXVexloHVXRegistrationCenter::overriddenRegistrationResponseCode(int64_t resultCode,
                                                                          const std::string& descriptionString,
                                                                          HVXRegistrationMessage* message) {
  // The switch is read while the member is still empty and then kept, so turning it on later has
  // no effect here once it was read. The code itself is read on each call and can change between
  // answers.
  if (!overrideRegistrationResponseCode_) {
    overrideRegistrationResponseCode_ =
        hvx::trustedDomainBoolForKey(kAnswerRegistrationDomain, kOverrideRegistrationResponseCode);
  }
  if (!*overrideRegistrationResponseCode_) return resultCode;
  const int64_t code = hvx::trustedDomainIntForKey(kAnswerRegistrationDomain, kRegisterCodeOverride);
  QLWarn(kRegistrationLog, "Overriding response code for %@ with: %d   remove %@: %@    to stop this", descriptionString,
         code, kAnswerRegistrationDomain, kOverrideRegistrationResponseCode);
  // Stored on the message because registerAnswerFailed takes the alert from there; a null message
  // gets the code but no alert.
  if (code == 5092 && message) message->setResponseAlertInfo(unsupportedOverrideAlert());
  return code;
}

// Entry point for a finished register request. It fixes the final result code, lets one of the two
// paths settle the sent records, and only then lets waiting requests go. The action string and the
// deregister flag are accepted but not used.
void HVXVexloHVXRegistrationCenter::
    _processRegistrationMessageSentRegistrationsDescriptionStringActionIDActionStringIsDeregisterDeliveredWithErrorResultCodeResultDictionary(
        const std::shared_ptr<HVXRegistrationMessage>& message, const RegistrationList& sentRegistrations,
        const std::string& descriptionString, const std::string& actionID, const std::string&, bool,
        const std::optional<HVXError>& error, int64_t resultCode,
        const std::optional<hvx::ValueDictionary>& resultDictionary) {
  _noteRegistration();
  QLLog(kRegistrationLog, "Final Active registrations: %@  (For: %@)", sentRegistrations, actionID);
  // The result dictionary is wrapped in RedactedValue instead of being logged as it came, as
  // registration answers carry certificates.
  QLLog(kRegistrationLog, "Message class: %@  delivered with error: %@  code: %d result: %@   ID: %@",
        message ? std::string(message->className()) : std::string(), error, resultCode,
        hvx::messages::RedactedValue(resultDictionary ? hvx::Value(*resultDictionary) : hvx::Value()), actionID);

  // Must come before the logging and the branch below, so that both see the same, possibly
  // overridden, code.
  resultCode = overriddenRegistrationResponseCode(resultCode, descriptionString, message.get());
  if (resultCode != 0) QLLog(kRegistrationLog, "  Message delivery failed with code: %d", resultCode);
  if (error) QLLog(kRegistrationLog, "  Message delivery failed with result code: %d  error: %@", resultCode, error);

  // The code alone decides the path. An error that arrives with code 0 is logged and passed along
  // to the notifications, but does not make the answer a failure.
  if (resultCode == 0) {
    registerAnswerSucceeded(message, sentRegistrations, error);
  } else {
    registerAnswerFailed(message, sentRegistrations, error, resultCode);
  }
  // Runs last on both paths, so the records of this answer have been settled before a pending
  // request can start.
  _dequeuePendingRequestsIfNecessary();
}

void HVXVexloHVXRegistrationCenter::registerAnswerSucceeded(const std::shared_ptr<HVXRegistrationMessage>& message,
                                                            const RegistrationList& sentRegistrations,
                                                            const std::optional<HVXError>& error) {
  QLSetDomainBoolForKey(kConferenceDomain, "restoredFromBackup", false);
  if (std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance()) {
    keys->didRegisterIdentity();
  }
  const std::optional<hvx::Value::Array> services = message ? message->responseServices() : std::nullopt;
  std::optional<int64_t> heartbeat = message ? message->responseHBI() : std::nullopt;
  QLLog(kRegistrationLog, "Received registration response for: %@   HBI: %@  services: %@",
        message ? std::string(message->className()) : std::string(), heartbeat,
        hvx::messages::RedactedValue(services ? hvx::Value(*services) : hvx::Value()));
  const std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  const bool c2k = device && device->isC2KEquipment();
  RegistrationList unhandled = sentRegistrations;
  const std::shared_ptr<::HVXVexloHeartbeatCenter> heartbeatCenter = ::HVXVexloHeartbeatCenter::sharedInstance();

  for (const hvx::Value& service : services.value_or(hvx::Value::Array())) {
    const std::optional<std::string> serviceID = service.get<std::string>("service");
    QLLog(kRegistrationLog, "Service: %@   Status: %@", serviceID, statusText(service.get<int64_t>("status")));
    const std::optional<hvx::Value::Array> users = service.get<hvx::Value::Array>("users");
    for (const hvx::Value& userValue : users.value_or(hvx::Value::Array())) {
      const hvx::ValueDictionary* user = userValue.dictionaryValue();
      if (!user) continue;
      const std::optional<std::string> userID = userValue.get<std::string>("user-id");
      std::optional<int64_t> status = userValue.get<int64_t>("status");
      if (hasPrefix(userID, "P:") && HVXDebuggingShouldFakePhoneNumberChallenge()) {
        status = QLGetDomainIntForKey(kAnswerRegistrationDomain, "phoneUserCodeOverride");
      } else if (hasPrefix(userID, "D:") && HVXDebuggingShouldFakeEmailChallenge()) {
        status = QLGetDomainIntForKey(kAnswerRegistrationDomain, "emailUserCodeOverride");
      }
      if (!heartbeat) heartbeat = userValue.get<int64_t>("next-hbi");

      double interval = heartbeat ? static_cast<double>(*heartbeat) : 0;
      if (interval < kFallbackHeartbeatFloor) {
        interval = heartbeatCenter ? heartbeatCenter->registrationHBI() : 0;
        QLLog(kRegistrationLog, "No value in response, we're using HBI: %f", interval);
      }
      std::optional<hvx::Date> nextRegistrationDate;
      if (interval > kFallbackHeartbeatFloor) {
        nextRegistrationDate = hvx::Date{platform::Clock::now() + interval};
        QLLog(kRegistrationLog, "Success, next registration date is: %@", hvx::Value(*nextRegistrationDate));
      } else {
        QLLog(kRegistrationLog, "Success, Using fallback registration date");
      }

      for (const Registration& registration : sentRegistrations) {
        if (!serviceID ||
            !hvx::asciiEqualIgnoringCase(*serviceID, HVXRegistrationServiceIdentifierForServiceType(
                                                         registration->serviceType().value_or("")))) {
          continue;
        }
        if (!userID || (*userID != registration->hvxUserID() && *userID != registration->profileID())) continue;
        // A record answered twice in one answer is treated once.
        const auto still = std::find(unhandled.begin(), unhandled.end(), registration);
        if (still == unhandled.end()) continue;
        unhandled.erase(still);
        std::erase(currentRegistrations_, registration);
        QLLog(kRegistrationLog, "*** Matched registration user ID: %@ for user ID: %@", registration->hvxUserID(), userID);
        QLLog(kRegistrationLog, " Marking as C2K: %@", c2k ? "YES" : "NO");
        QLLog(kRegistrationLog, " Result status: %@", statusText(status));
        const hvx::Value info = alertOf(*user, message.get());
        auto fail = [&](int64_t registrationError) {
          QLLog(kRegistrationLog, " ***** Notifying for failure (code: %@:%d) of: %@", statusText(status),
                registrationError, registration);
          _notifyRegistrationFailureResponseCodeRegistrationErrorErrorInfo(registration, 0, registrationError, error,
                                                                           info);
        };
        const int64_t code = status.value_or(-1);
        if (status && code == 0) {
          QLLog(kRegistrationLog, " Success!");
          registeredRecord(registration, *user, nextRegistrationDate, c2k, message, error, info);
        } else if (code == 5032) {
          QLLog(kRegistrationLog, " *** Bad signature for: %@", registration);
          fail(kErrorBadSignature);
        } else if (code == 5033) {
          QLLog(kRegistrationLog, " *** New signature required for: %@", registration);
          fail(kAnswerErrorNewSignatureRequired);
        } else if (code == 5034) {
          QLLog(kRegistrationLog, " *** New registration required, clearing cert");
          registration->setAuthenticationCert(std::nullopt);
          registration->setRegistrationCert(std::nullopt);
          registration->saveToKeychain();
          QLLog(kRegistrationLog, " *** Sending authentication");
          platform::Queue::main().async([registration] {
            if (std::shared_ptr<::HVXVexloRegistrationController> controller =
                    ::HVXVexloRegistrationController::sharedInstance()) {
              controller->registerInfo(registration);
            }
          });
          fail(kErrorCancelled);
        } else if (code == 5092) {
          QLLog(kRegistrationLog, " *** Registration unsupported for: : %@", registration);
          fail(kErrorUnsupported);
        } else if (code == 5099) {
          QLLog(kRegistrationLog, " *** New linked signature required for: %@", registration);
          fail(kAnswerErrorNewSignatureRequired);
        } else {
          QLLog(kRegistrationLog, " *** Unhandled status code: %@", statusText(status));
          const std::optional<hvx::Data> cert = userValue.get<hvx::Data>("cert");
          if (cert && !cert->empty()) {
            QLLog(kRegistrationLog, " => We have a cert, treating as success");
            registeredRecord(registration, *user, nextRegistrationDate, c2k, message, error, info);
          } else {
            QLLog(kRegistrationLog, " => We have no cert, treating as failure");
            fail(kAnswerErrorServerError);
          }
        }
      }
    }
  }

  const std::optional<RegistrationList> succeeded = std::move(successfulRegistrations_);
  successfulRegistrations_.reset();
  _notifyAllSuccessfulRegistrations(succeeded.value_or(RegistrationList()));
  if (!unhandled.empty()) {
    QLLog(kRegistrationLog, " *** We have %d unhandled registrations leftover from this: %@", unhandled.size(), unhandled);
    // The answer said nothing about them: they did not register, but nothing says their
    // credentials are bad. Reported failed so that nothing waits on them for ever.
    for (const Registration& registration : unhandled) {
      QLLog(kRegistrationLog, " ***** Notifying for failure (code: unanswered:%d) of: %@", kAnswerErrorServerError,
            registration);
      notifyRegistrationFailure(registration, 0, kAnswerErrorServerError, error,
                                message && message->responseAlertInfo() ? hvx::Value(*message->responseAlertInfo())
                                                                        : hvx::Value(),
                                true);
    }
  } else {
    QLLog(kRegistrationLog, " All registrations were handled, we're good to go");
  }
  if (heartbeatCenter) heartbeatCenter->updateHeartbeat();
}

void HVXVexloHVXRegistrationCenter::registeredRecord(const Registration& registration, const hvx::ValueDictionary& user,
                                                     const std::optional<hvx::Date>& nextRegistrationDate, bool c2k,
                                                     const std::shared_ptr<HVXRegistrationMessage>& message,
                                                     const std::optional<HVXError>& error, const hvx::Value& info) {
  const hvx::Date now{platform::Clock::now()};
  dateLastRegistered_ = now;
  const hvx::Value userValue(user);
  std::optional<HVXVexloRegistration::StringList> handles;
  if (const std::optional<hvx::Value::Array> uris = userValue.get<hvx::Value::Array>("uris")) {
    handles.emplace();
    for (const hvx::Value& entry : *uris) {
      const std::optional<std::string> uri = entry.get<std::string>("uri");
      if (uri && entry.get<int64_t>("status") == int64_t{0}) handles->push_back(*uri);
    }
  }
  const std::string serviceType = registration->serviceType().value_or("");
  int64_t applicationVersion = HVXFerrixProtocolVersionNumber();
  if (HVXIsPelluxRegistrationServiceType(serviceType) || HVXIsCallingRegistrationServiceType(serviceType)) {
    applicationVersion = HVXInvitationProtocolVersionNumber();
  } else if (HVXIsQalmoRegistrationServiceType(serviceType)) {
    applicationVersion = HVXQalmoProtocolVersionNumber();
  }
  const std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  const std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance();

  registration->setRegistrationCert(userValue.get<hvx::Data>("cert"));
  registration->setRegistrationDate(now);
  registration->setNextRegistrationDate(nextRegistrationDate);
  registration->setEnvironment(bag ? std::optional<std::string>(bag->vpsEnvironmentName()) : std::nullopt);
  registration->setPushToken(message ? message->pushToken() : std::nullopt);
  registration->setApplicationVersion(hvx::Value(applicationVersion));
  registration->setIdentityVersion(hvx::Value(HVXIdentityVersionNumber()));
  registration->setHVXVersion(hvx::Value(HVXIDProtocolVersionNumber()));
  registration->setRegistrationStatus(HVXDRegistrationStatusRegistered);
  registration->setDeviceName(device ? std::optional<std::string>(device->deviceName()) : std::nullopt);
  registration->setIsCDMA(hvx::Value(int64_t{c2k ? 1 : 0}));
  registration->saveToKeychain();

  if (registration->registrationType() == kHVXRegistrationTypePhoneNumber) {
    QLLog(kRegistrationLog, "Extracted IDs from bindings");
    const std::string number = handles && !handles->empty() ? hvx::_stripVZIDPrefix(handles->front()) : std::string();
    if (!number.empty()) {
      QLLog(kRegistrationLog, "Setting number: %@  on registration: %@", number, registration);
      registration->setPhoneNumber(number);
    } else {
      QLLog(kRegistrationLog, "Number is empty, not adjusting");
    }
  }
  if (registration->registrationType() == kHVXRegistrationTypeAccount && (!handles || handles->empty())) {
    const std::string sentinel = hvx::asciiLowercase(kHVXServiceDefaultsSentinelAlias);
    if (registration->shouldRegisterUsingKSHandle()) {
      if (registration->ksHandle() && !registration->ksHandle()->empty()) {
        QLLog(kRegistrationLog, " => Adding self handle");
        handles = HVXVexloRegistration::StringList{*registration->ksHandle()};
      } else {
        QLLog(kRegistrationLog, " => Adding sentinel, registration doesn't have a self-handle yet");
        handles = HVXVexloRegistration::StringList{sentinel};
      }
    } else if (device && device->supportsSMSIdentification()) {
      QLLog(kRegistrationLog, " => Adding sentinel binding");
      handles = HVXVexloRegistration::StringList{sentinel};
    } else {
      QLLog(kRegistrationLog, " => ***** No registered identities, failing registration: %@ ******", registration);
      QLLog(kRegistrationLog, "***** Notifying, empty URI response: %@ *****", registration);
      _notifyRegistrationFailureResponseCodeRegistrationErrorErrorInfo(registration, 0, kAnswerErrorNoAliases, error,
                                                                       info);
      return;
    }
  }
  registration->setUris(handles);
  // Written now, not after the store's save delay: a daemon that ends right after its
  // registration completed must come back registered, able to open what was sent to it.
  if (std::shared_ptr<::HVXVexloRegistrationKeychainManager> store = ::HVXVexloRegistrationKeychainManager::sharedInstance()) {
    store->saveToKeychainAtOnce();
  }
  QLLog(kRegistrationLog, "Success, registered URIs are: %@",
        handles ? QLLoggingStringForArray(*handles) : std::string("(null)"));
  QLLog(kRegistrationLog, " Notifying for success of: %@", registration);
  const std::string serviceID = HVXRegistrationServiceIdentifierForServiceType(serviceType);
  const std::string mainID = QLTruncatedLoggingStringForString(registration->mainID().value_or(""));
  QLLog(kRegistrationLog, "Registration SUCCESS for %@ on %@", mainID, serviceID);
  HVXLogEventV("HVXFoundation", "Registration", "Registration SUCCESS for %@ on %@", mainID, serviceID);
  _notifyRegistrationSuccess(registration);
  if (!successfulRegistrations_) successfulRegistrations_.emplace();
  successfulRegistrations_->push_back(registration);
}

// Maps the top-level code to one registration error and reports it for each sent record; user
// entries are not consulted. Codes without a case keep the server error set at the start.
void HVXVexloHVXRegistrationCenter::registerAnswerFailed(const std::shared_ptr<HVXRegistrationMessage>& message,
                                                         const RegistrationList& sentRegistrations,
                                                         const std::optional<HVXError>& error, int64_t resultCode) {
  int64_t registrationError = kAnswerErrorServerError;
  // Only noted in the switch and carried out in the loop below, where the records are at hand.
  bool clearAuthenticationCert = false;
  switch (resultCode) {
    case 5000:
      QLLog(kRegistrationLog, "Server says registration we need to authenticate again");
      registrationError = kAnswerErrorLoginFailed;
      break;
    case 5006:
      QLLog(kRegistrationLog, "Bogus push token, failed - clearing auth cert");
      HVXRegistrationLogEvent(false, "Registration", "Bad Push Token, failing", kAnswerFailureSound);
      registrationError = kErrorBadPushToken;
      clearAuthenticationCert = true;
      break;
    case 5032:
      QLLog(kRegistrationLog, "Bogus signature, will register from scratch");
      HVXRegistrationLogEvent(false, "Registration", "Bad Signature, need to send SMS", kAnswerFailureSound);
      registrationError = kErrorBadSignature;
      break;
    case 5033:
      QLLog(kRegistrationLog, "New signature required, will register with SMS again");
      HVXRegistrationLogEvent(false, "Registration", "New Signature Needed, need to send SMS", kAnswerFailureSound);
      registrationError = kAnswerErrorNewSignatureRequired;
      break;
    case 5068:
      QLWarn(kRegistrationLog, " *** Rate limit Error from Server ***");
      // Sends that are already scheduled would reach the server right after it asked for fewer
      // requests, so both kinds are cancelled.
      platform::DelayedPerform::cancel(this, kAnswerReallySendDeregistration);
      platform::DelayedPerform::cancel(this, kAnswerReallySendRegistration);
      registrationError = kAnswerErrorRateLimit;
      break;
    case 5092:
      QLLog(kRegistrationLog, "Server says registration is unsupported");
      registrationError = kErrorUnsupported;
      break;
    default:
      // Code 1 without an error means that no status code came back and gives error 15. Code 1
      // with an error, like any other unlisted code, stays at 9.
      if (resultCode == 1 && !error) {
        QLLog(kRegistrationLog, "Registration attempt failed with no status code");
        registrationError = kErrorEmptyResultCode;
      } else {
        QLLog(kRegistrationLog, "Registration attempt failed with status code: %d   error: %@   result: %@", resultCode,
              error, message && message->responseServices() ? hvx::Value(*message->responseServices()) : hvx::Value());
        QLLog(kRegistrationLog, "Communicating with registration server failed");
      }
      break;
  }
  const hvx::Value info =
      message && message->responseAlertInfo() ? hvx::Value(*message->responseAlertInfo()) : hvx::Value();
  for (const Registration& registration : sentRegistrations) {
    if (clearAuthenticationCert) registration->setAuthenticationCert(std::nullopt);
    // Here the real top-level code is passed as the response code, whereas failures of single
    // users in a successful answer pass 0.
    _notifyRegistrationFailureResponseCodeRegistrationErrorErrorInfo(registration, resultCode, registrationError, error,
                                                                     info);
  }
}

}  // namespace hvx::regcontroller
