// The answers of the account's profile requests: the response tables, each ending in an event.
#include <string>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/RequestUserInfo.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/messages/HVXProfileGetDefaultInvitationContext.h"
#include "HVXAgent/registration/api/messages/HVXProfileLinkHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileUnlinkHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileValidateHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileValidateInvitationContext.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/VZIDs.h"

namespace hvx::authentication {

namespace {

constexpr const char* kRegistrationDomain = "com.vexlo.registration";
// A switch and a number: the first key turns the override on, the second gives the code to use.
// Both are read from the registration domain above.
constexpr const char* kOverrideEmailValidationResponseCode = "overrideEmailValidationResponseCode";
constexpr const char* kEmailValidationCodeOverride = "emailValidationCodeOverride";

// Most answers are logged with the default 1073; the re-authentication line of the e-mail
// validation passes 0 instead.
void logRegistrationEvent(const std::string& message, int64_t sound = 1073) {
  HVXRegistrationLogEvent(false, "Registration", message, sound);
}

std::string describe(const std::optional<HVXError>& error) {
  return error ? error->description() : std::string("(null)");
}

// A message without alert info gives an empty value, so the failure events can be raised without a
// separate case for it.
hvx::Value alertInfo(const HVXBaseMessage& message) {
  return message.responseAlertInfo() ? hvx::Value(*message.responseAlertInfo()) : hvx::Value();
}

// The same rule for the extra info of a region answer: no dictionary becomes an empty value.
hvx::Value extraContext(const std::optional<hvx::ValueDictionary>& extra) {
  return extra ? hvx::Value(*extra) : hvx::Value();
}

// The handle as the events name it: the request's URI without its prefix.
std::string plainHandle(const std::optional<std::string>& uri) { return hvx::_stripVZIDPrefix(uri.value_or("")); }

// The alert the 5012 override shows in place of the server's.
hvx::ValueDictionary twoFactorAlert() {
  // Built from the inside out, as the action is a dictionary nested in the alert under "action".
  // It is moved in, so it must not be used after that line.
  hvx::ValueDictionary action;
  action.set("button", hvx::Value(std::string("More Info")));
  action.set("type", hvx::Value(int64_t{1}));
  action.set("url", hvx::Value(std::string("https://account.vexlo.invalid/")));
  hvx::ValueDictionary alert;
  alert.set("title", hvx::Value(std::string("Two factor Authentication Failure")));
  alert.set("body", hvx::Value(std::string(
                        "Please authenticate with your secondary password to use this e-mail address.")));
  alert.set("button", hvx::Value(std::string("Close")));
  alert.set("action", hvx::Value(std::move(action)));
  return alert;
}

}  // namespace

// Used when the server answers 5000. The token is cleared first, so for an account record
// _registrationNeedsAuthentication turns true, and a request repeated right after this call is
// parked until new credentials are there instead of going out with the refused token. Callers have
// already checked the record for null.
void HVXVexloIDRegistrationCenter::dropTokenAndRenew(const Registration& registration) {
  registration->setAuthenticationToken(std::nullopt);
  neighbours_->clearAuthenticationToken(registration);
  // A password store that can request tokens renews without a password; otherwise the password is
  // fetched.
  if (passwords_->supportsAuthTokenRequests()) {
    _renewTokenForRegistrationInfo(registration);
  } else {
    _fetchPasswordForRegistrationInfo(registration);
  }
}

// Returns the delivered code unless the override is on. The vetting status is left alone, so an
// answer with status 5052 still counts as a success whatever code is put in here.
int64_t HVXVexloIDRegistrationCenter::overriddenEmailValidationResponseCode(int64_t resultCode,
                                                                            HVXBaseMessage& message) {
  // The switch is read on first use and then kept in the member, so a later change of the setting
  // is not seen while the member holds a value. The replacement code below is read anew for each
  // answer.
  if (!overrideEmailValidationResponseCode_) {
    overrideEmailValidationResponseCode_ =
        hvx::trustedDomainBoolForKey(kRegistrationDomain, kOverrideEmailValidationResponseCode);
  }
  if (!*overrideEmailValidationResponseCode_) return resultCode;
  const int64_t code = hvx::trustedDomainIntForKey(kRegistrationDomain, kEmailValidationCodeOverride);
  QLWarn(kAuthenticationLog, "Overriding response code with: %d   remove %@: %@    to stop this", code,
         std::string(kRegistrationDomain), std::string(kOverrideEmailValidationResponseCode));
  // The alert is written into the message because the handler reads it from there later. With code
  // 5012 and no vetting status, the handler falls through to its last branch and reports a server
  // error with result code 5012 and this alert.
  if (code == 5012) message.setResponseAlertInfo(twoFactorAlert());
  return code;
}

void HVXVexloIDRegistrationCenter::_processDefaultInvitationContextMessage(const Request& message,
                                                                           const std::optional<HVXError>& error,
                                                                           int64_t resultCode) {
  platform::assertMainQueue();
  const auto* request = dynamic_cast<const HVXProfileGetDefaultInvitationContext*>(message.get());
  // The record comes from the user info that prepareProfileRequest stored. The message is tested
  // before it is dereferenced; a message of another type or one without a record ends the handler
  // with no event.
  const Registration registration = message ? recordOfRequest(*message) : nullptr;
  if (!request || !registration) return;
  QLLog(kAuthenticationLog,
        "  Received default invitation context with result: %d  error: %@  result dictionary: region %@ number %@",
        resultCode, describe(error), request->responseRegionID(), request->responseBasePhoneNumber());
  // The token is cleared here but no renewal is started, unlike in dropTokenAndRenew. The next
  // request for the account finds no token, is parked and starts the authentication itself.
  if (resultCode == 5000) {
    logRegistrationEvent("Need to re-authenticate");
    registration->setAuthenticationToken(std::nullopt);
    neighbours_->clearAuthenticationToken(registration);
  } else if (resultCode != 0) {
    logRegistrationEvent("Default context query failed");
  } else {
    // A missing region becomes an empty string, while a missing phone number is passed on as
    // missing. Whether the context counts as validated is taken from the answer; the region
    // validation handler passes true instead.
    _notifyRegionValidationSuccess(registration, request->responseRegionID().value_or(std::string()),
                                   request->responseBasePhoneNumber(), extraContext(request->responseExtraInfo()),
                                   request->responseValidated());
  }
  // Raised after each of the three outcomes, and after the success event if there is one. A 5000
  // or another failure raises no failure event here, so this is what tells of the end of the
  // query.
  _notifyInitialRegionQueryDone(registration);
}

void HVXVexloIDRegistrationCenter::_processRegionValidationMessage(const Request& message,
                                                                   const std::optional<HVXError>& error,
                                                                   int64_t resultCode) {
  platform::assertMainQueue();
  const auto* request = dynamic_cast<const HVXProfileValidateInvitationContext*>(message.get());
  const Registration registration = message ? recordOfRequest(*message) : nullptr;
  if (!request || !registration) return;
  QLLog(kAuthenticationLog, "  Received region validation response with result: %d  error: %@", resultCode,
        describe(error));
  struct Row {
    int64_t code;
    const char* event;
    const char* log;
  };
  // These codes share one registration error and differ in the text logged. To add a code of the
  // same kind, add a row; its log format must keep one %@ for the record.
  static constexpr Row kPhoneNumberRows[] = {
      {5059, "Phone number too short", "  Phone number is too short: %@"},
      {5060, "Phone number too long", "  Phone number is too long: %@"},
      {5061, "Phone number has bad country code", "  Phone number has bad country code: %@"},
      {5062, "Phone number context malformed", "  Phone number is malformed: %@"},
  };
  if (resultCode == 0) {
    _notifyRegionValidationSuccess(registration, request->responseRegionID().value_or(std::string()),
                                   request->responseBasePhoneNumber(), extraContext(request->responseExtraInfo()),
                                   true);
    return;
  }
  // The code has to match exactly. For example, 5060 passes over the first row, matches the
  // second, logs "Phone number too long" and raises the failure with the bad invitation context
  // error and 5060 as the response code.
  for (const Row& row : kPhoneNumberRows) {
    if (row.code != resultCode) continue;
    logRegistrationEvent(row.event);
    QLLog(kAuthenticationLog, row.log, registration);
    _notifyRegionValidationFailure(registration, resultCode, kRegistrationErrorBadInvitationContext,
                                   alertInfo(*message), error);
    return;
  }
  if (resultCode == 5000) {
    // New credentials are asked for; the validation itself is not repeated.
    logRegistrationEvent("Need to re-authenticate");
    // This handler raises neither a success nor a failure event on this path.
    dropTokenAndRenew(registration);
    return;
  }
  logRegistrationEvent("Region validation failed");
  // Any code that is not 0, 5000 or in the table ends here as a server error, with the code itself
  // passed along.
  _notifyRegionValidationFailure(registration, resultCode, kRegistrationErrorServerError, alertInfo(*message), error);
}

void HVXVexloIDRegistrationCenter::_processValidateHandleRequestMessage(const Request& message,
                                                                        const std::optional<HVXError>& error,
                                                                        int64_t deliveredCode) {
  platform::assertMainQueue();
  const auto* request = dynamic_cast<const HVXProfileValidateHandleMessage*>(message.get());
  const Registration registration = message ? recordOfRequest(*message) : nullptr;
  if (!request || !registration) return;
  // Replaced before anything else is decided, so the log line, the branches and the events below
  // see the overridden code. The alert has to be in the message by now too, since it is read from
  // there.
  const int64_t resultCode = overriddenEmailValidationResponseCode(deliveredCode, *message);
  // A missing status becomes 0, which matches none of the status values tested below, so the
  // result code then decides.
  const int64_t vettingStatus = request->responseVettingStatus().value_or(0);
  const std::string handle = plainHandle(request->URI());
  QLLog(kAuthenticationLog,
        "  Received validate handle response (URI: %@  ID: %@) with result: %d  (vetting status: %d) (error: %@) "
        "(response info: %@)",
        request->URI(), handle, resultCode, vettingStatus, describe(error), alertInfo(*message));
  // Ties the log entry to the failure event so that each failing branch gives just its error and
  // its text. It captures by reference and is used within this call alone.
  auto fail = [&](int64_t registrationError, const char* event) {
    logRegistrationEvent(event);
    _notifyEmailValidationFailure(registration, handle, resultCode, registrationError, alertInfo(*message), error);
  };
  // The order of the branches matters, as status and code are tested in turn. Status 5052 wins
  // over a result code of 5000, and statuses 5036, 5038, 5055 and 5088 are tested before code 0,
  // so an answer with code 0 and status 5036 is a failure, not a confirmation.
  if (vettingStatus == 5052) {
    _notifyEmailValidationSuccess(registration, handle);
    // The request was accepted but the address still has to be vetted. A watcher, if there is one,
    // looks for the mail and later calls centerFoundEmailVettingTokenForRegistrationInfo. The
    // success event has been raised by then and does not depend on the watcher.
    if (hvx::_VZBestGuessVZIDType(handle) == kVZIDTypeEmail) {
      if (emailWatcher_) {
        emailWatcher_->startMonitoringForEmailRegistrationInfo(handle, registration);
      } else {
        QLLog(kAuthenticationLog, "No vetting e-mail watcher to look for the mail to: %@", handle);
      }
    }
  } else if (resultCode == 5000) {
    logRegistrationEvent("Need to re-authenticate", 0);
    // Dropping the token has to come before the repeat: the new validation then finds the record
    // without a token and waits in its list. The other way round it would be sent with the token
    // just refused.
    dropTokenAndRenew(registration);
    validateEmailForRegistration(handle, registration);
  } else if (vettingStatus == 5036) {
    fail(kRegistrationErrorAliasNotAvailable, "Invalid Email");
  } else if (vettingStatus == 5038 || vettingStatus == 5055) {
    fail(kRegistrationErrorAliasInUse, "Email in use");
  } else if (vettingStatus == 5088) {
    fail(kRegistrationErrorAliasLegacyOrInactive, "Email Legacy Or Inactive Email");
  } else if (resultCode == 5051 || resultCode == 0) {
    // Code 5051 or 0 without one of the statuses above means that no mail step is needed, so the
    // handle is reported as confirmed instead of as waiting for vetting. An answer with code 0 and
    // no status takes this branch.
    _notifyLinkConfirmationSuccess(registration, handle);
  } else {
    fail(kRegistrationErrorServerError, "Validation request failed");
  }
}

void HVXVexloIDRegistrationCenter::_processLinkHandleMessage(const Request& message,
                                                             const std::optional<HVXError>& error,
                                                             int64_t resultCode) {
  platform::assertMainQueue();
  const auto* request = dynamic_cast<const HVXProfileLinkHandleMessage*>(message.get());
  const Registration registration = message ? recordOfRequest(*message) : nullptr;
  if (!request || !registration) return;
  QLLog(kAuthenticationLog, "  Received link handle response with result: %d  (error: %@)", resultCode,
        describe(error));
  const int64_t vettingStatus = request->responseVettingStatus().value_or(0);
  const std::string handle = plainHandle(request->URI());
  auto fail = [&](int64_t registrationError, const std::string& event) {
    logRegistrationEvent(event);
    _notifyLinkConfirmationFailure(registration, handle, resultCode, registrationError, alertInfo(*message), error);
  };
  // Success depends on the vetting status, not on the result code. An answer with code 0 but
  // without status 5051 does not count as confirmed; with no status at all it reaches the last
  // branch and is logged as "Email confirmation failed: 0".
  if (vettingStatus == 5051) {
    _notifyLinkConfirmationSuccess(registration, handle);
  } else if (resultCode == 5000) {
    logRegistrationEvent("Need to re-authenticate");
    // This is the token that proves the e-mail address, not the record's authentication token,
    // which dropTokenAndRenew clears. It is taken back from the answered request so that the
    // repeated link can carry it again; it stays unset if the entry is absent or not a string.
    std::optional<hvx::SensitiveString> token;
    if (request->authenticationData()) {
      if (const hvx::Value* value = request->authenticationData()->find("vetting-token")) {
        if (const std::string* text = value->stringValue()) token = hvx::SensitiveString(*text);
      }
    }
    dropTokenAndRenew(registration);
    // As in the validation handler, the repeat follows the dropped token, so an account's link
    // request waits for the new credentials.
    linkHandleVettingTokenForRegistration(handle, token, registration);
  } else if (vettingStatus == 5052) {
    fail(kRegistrationErrorUnconfirmedAlias, "Email not vetted");
  } else if (vettingStatus == 5036) {
    // Status 5036 is reported here as an unconfirmed alias, while the validation handler reports
    // the same status as an alias that is not available. Listeners can therefore get different
    // errors for it depending on the request.
    fail(kRegistrationErrorUnconfirmedAlias, "Invalid Email");
  } else if (vettingStatus == 5038 || vettingStatus == 5055) {
    fail(kRegistrationErrorAliasInUse, "Email in use");
  } else {
    fail(kRegistrationErrorServerError, "Email confirmation failed: " + std::to_string(resultCode));
  }
}

void HVXVexloIDRegistrationCenter::_processUnlinkHandleMessage(const Request& message,
                                                               const std::optional<HVXError>& error,
                                                               int64_t resultCode) {
  platform::assertMainQueue();
  const auto* request = dynamic_cast<const HVXProfileUnlinkHandleMessage*>(message.get());
  const Registration registration = message ? recordOfRequest(*message) : nullptr;
  if (!request || !registration) return;
  QLLog(kAuthenticationLog, "  Received unlink handle response with result: %d  (Error: %@)", resultCode,
        describe(error));
  const std::string handle = plainHandle(request->URI());
  // The result code alone decides, as no vetting status is read for an unlink. A 5000 has no
  // branch of its own: it is logged as "Handle unlink failed: 5000" and reported as a server
  // error, with the token kept and the request not repeated.
  if (resultCode == 0) {
    _notifyUnlinkSuccess(registration, handle);
    return;
  }
  logRegistrationEvent("Handle unlink failed: " + std::to_string(resultCode));
  _notifyUnlinkFailure(registration, handle, resultCode, kRegistrationErrorServerError, alertInfo(*message), error);
}

}  // namespace hvx::authentication
