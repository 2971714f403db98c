// The profile authenticate request and its answer, and the profile requests that wait for an
// authentication.
#include <utility>

#include "HVXAgent/authentication/AccountAuthenticationAlerts.h"
#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/RequestUserInfo.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/log/QLLog.h"
#include "platform/messages/HVXBaseMessage.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace hvx::authentication {

namespace {

// Sends the profile authenticate request, applies its answer to the registration record and
// releases the requests that waited for it. The completion block leads to the answer handler,
// which turns the result code into a table row and, by that row, updates or clears the record's
// credentials. A success then notifies the listeners and services the queues listed here, in this
// order; a failure notifies the listeners and leaves the queues waiting. The record must hold its
// new credentials before the queues are serviced, because waiting requests are checked against it
// and filled from it.
constexpr const char* kRequestWaitingQueues[] = {
    HVXVexloIDRegistrationCenter::kInitialContextQueue, HVXVexloIDRegistrationCenter::kValidationQueue,
    HVXVexloIDRegistrationCenter::kConfirmQueue, HVXVexloIDRegistrationCenter::kUnlinkQueue,
    HVXVexloIDRegistrationCenter::kProfileValidationQueue};

void logRequestRegistrationEvent(const std::string& message) {
  HVXRegistrationLogEvent(false, "Registration", message, 1073);
}

// One row of the authenticate answer's table.
struct AnswerRow {
  const char* event;      // the registration event; null for none
  bool keepCredentials;   // profile ID, own handle and token taken from the answer, else cleared
  // Read only inside the keepCredentials branch, so setting it in a row that clears the
  // credentials has no effect.
  bool storeToken;        // the answer's values stored with the password manager
  int64_t error;          // the registration error of the failure; -1 for a success
};

// Only code 0 counts as a success. 5029 is a failure that still keeps the answer's credentials on
// the record, but does not store them with the password manager. A code without its own row, say
// 5001, clears the credentials, becomes a server error and is logged by the caller as "Auth
// failed: 5001".
AnswerRow rowForResultCode(int64_t resultCode) {
  switch (resultCode) {
    case 0: return {nullptr, true, true, -1};
    case 5000: return {"Unauthenticated", false, false, kRegistrationErrorLoginFailed};
    case 5012: return {"Invalid name or password", false, false, kRegistrationErrorLoginFailed};
    case 5029: return {"Not authorized", true, false, kRegistrationErrorNotAuthorized};
    case 5046: return {"Account disabled for security reasons", false, false, kRegistrationErrorPermanentlyBlocked};
    case 5047: return {"Password change required", false, false, kRegistrationErrorNewPasswordNeeded};
    case 5048: return {"Profile Blacklsited", false, false, kRegistrationErrorPermanentlyBlocked};
    default: return {nullptr, false, false, kRegistrationErrorServerError};
  }
}

// Used for the log line alone; without a device object it gives an empty string.
std::string environmentName() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device ? device->deviceInformationString() : std::string();
}

}  // namespace

// Returns true on every path, also when nothing was sent, so callers learn the outcome from the
// listeners and not from the result.
bool HVXVexloIDRegistrationCenter::reallySendAuthenticationPassword(const Registration& registration,
                                                                    const std::optional<hvx::SensitiveString>& password) {
  if (!registration) {
    // No record, no one to tell: listeners are never handed a null record.
    logRequestRegistrationEvent("Missing registration info");
    QLWarn(kAuthenticationLog, "No registration info for the authorization request, nothing sent");
    return true;
  }
  // Fails at once without a round trip. Listeners get the invalid-password error through the same
  // notification as a failure from the server, here with response code 1 and an empty info value.
  if (!password || password->empty()) {
    QLLog(kAuthenticationLog, "No password present for registration: %@", registration);
    _notifyAuthenticationFailureResponseCodeErrorInfo(registration, 1, kRegistrationErrorInvalidPassword, hvx::Value());
    return true;
  }
  Request message = neighbours_->makeProfileAuthenticationMessage(registration->email().value_or(std::string()), *password);
  message->setKsAuthID(neighbours_->authIDForRegistration(registration));
  message->setPushToken(registration->pushToken());
  // The record travels with the message, since the completion block captures nothing but the
  // center.
  message->setUserInfo(HVXMessageUserInfo{{kRequestInfoKey, registration}});
  // A strong pointer in the block would keep the center alive for as long as the message holds it.
  // With the weak one, an answer that arrives after the center is gone is dropped.
  std::weak_ptr<HVXVexloIDRegistrationCenter> weak = weakSelf();
  message->setCompletionBlock([weak](const std::shared_ptr<HVXBaseMessage>& sent, const std::optional<HVXError>& error,
                                     int64_t resultCode, const std::optional<hvx::ValueDictionary>&) {
    if (auto self = weak.lock()) {
      self->_processAuthenticationMessageDeliveredWithErrorResultCodeResultDictionary(sent, error, resultCode);
    }
  });
  QLLog(kAuthenticationLog, "Sending authorization request: %@", message->description());
  messageDelivery_->sendMessage(message);
  return true;
}

// Must run on the main queue. An answer without its message or record ends here with no listener
// called, as there is no record to report on.
void HVXVexloIDRegistrationCenter::_processAuthenticationMessageDeliveredWithErrorResultCodeResultDictionary(
    const Request& message, const std::optional<HVXError>& error, int64_t resultCode) {
  platform::assertMainQueue();
  QLLog(kAuthenticationLog, "  Received auth response with result: %d   error: %@  Environment: %@)", resultCode,
        error ? error->description() : std::string("(null)"), environmentName());
  if (!message) return;
  const Registration registration = recordOfRequest(*message);
  if (!registration) {
    QLWarn(kAuthenticationLog, "Auth response without its registration info, ignoring");
    return;
  }
  const AnswerRow row = rowForResultCode(resultCode);
  // A success has neither an event nor an error, so it writes no registration event at all.
  if (row.event) {
    logRequestRegistrationEvent(row.event);
  } else if (row.error != -1) {
    logRequestRegistrationEvent("Auth failed: " + std::to_string(resultCode));
  }

  if (row.keepCredentials) {
    const ProfileAuthenticationAnswer answer = neighbours_->profileAuthenticationAnswer(*message);
    // An ID or handle missing from the answer leaves the record's value standing, and an equal one
    // does not call the setter. The token below is treated the same way.
    if (answer.profileID && registration->profileID() != answer.profileID) registration->setProfileID(answer.profileID);
    if (answer.selfHandle && registration->ksHandle() != answer.selfHandle) registration->setKSHandle(answer.selfHandle);
    if (row.storeToken) {
      const std::string login = hvx::asciiLowercase(QLStripLoginID(registration->email().value_or(std::string())));
      // The callback captures nothing, so it does not depend on the center still existing. The
      // handler does not wait for it: a failed store is only logged, and the authentication still
      // counts as a success.
      passwords_->setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
          answer.profileID, login, registration->serviceType().value_or(std::string()), answer.token,
          answer.selfHandle, 0, [](const bool& stored) {
            QLLog(kAuthenticationLog, "Stored the account token with the password manager: %@", stored ? "YES" : "NO");
          });
    }
    if (answer.token) {
      const std::optional<hvx::SensitiveString> current = registration->authenticationToken();
      if (!current || *current != *answer.token) registration->setAuthenticationToken(answer.token);
    }
  } else {
    // The token has to go from both the record and the neighbours' side; clearing just one would
    // leave the rejected token behind in the other.
    registration->setProfileID(std::nullopt);
    registration->setKSHandle(std::nullopt);
    registration->setAuthenticationToken(std::nullopt);
    neighbours_->clearAuthenticationToken(registration);
  }

  if (row.error == -1) {
    // Listeners hear of the success before any waiting request is sent.
    _notifyAuthenticationSuccess(registration);
    serviceWaitingQueues();
    return;
  }
  // Runs ahead of the failure notification, with the raw result code and not the row's error.
  _handleServerResponseRegistration(resultCode, registration);
  const hvx::Value info = message->responseAlertInfo() ? hvx::Value(*message->responseAlertInfo()) : hvx::Value();
  _notifyAuthenticationFailureResponseCodeErrorInfo(registration, resultCode, row.error, info, error);
}

void HVXVexloIDRegistrationCenter::serviceWaitingQueues() {
  for (const char* key : kRequestWaitingQueues) _serviceQueueForKey(key);
}

// Sends what the list holds for authenticated records and puts the rest back. For a list of A and
// B where B's record still lacks credentials, and C is queued during the loop, A is sent and the
// list ends as B, C.
void HVXVexloIDRegistrationCenter::_serviceQueueForKey(const std::string& key) {
  const RequestList waiting = _queueForKey(key);
  // Emptied before the loop, so that a request queued while sending lands in a fresh list and is
  // neither lost nor visited by this pass.
  _setQueueForKey({}, key);
  RequestList stillWaiting;
  for (const Request& request : waiting) {
    if (!request) continue;
    const Registration record = recordOfRequest(*request);
    // Another record's success serves every list: a request whose own record still lacks its
    // credentials would only earn a 5000 and a new round of authentication, so it waits on.
    if (record && _registrationNeedsAuthentication(record)) {
      QLLog(kAuthenticationLog, "Keeping waiting %@ request, its registration is not authenticated yet: %@", key,
            record);
      stillWaiting.push_back(request);
      continue;
    }
    // Credentials, push token and auth ID are read from the record now, since those from the time
    // of queuing may be out of date. A request without a record is sent unchanged.
    if (record) {
      neighbours_->setProfileCredentials(*request, record->profileID(), record->authenticationToken());
      request->setPushToken(record->pushToken());
      request->setKsAuthID(neighbours_->authIDForRegistration(record));
    }
    QLLog(kAuthenticationLog, "Sending waiting %@ request: %@", key, request->description());
    messageDelivery_->sendMessage(request);
  }
  if (stillWaiting.empty()) return;
  // Read again because the list may have grown during the loop. The kept requests go in front of
  // the new ones, which preserves their order.
  RequestList added = _queueForKey(key);
  stillWaiting.insert(stillWaiting.end(), added.begin(), added.end());
  _setQueueForKey(std::move(stillWaiting), key);
}

// Removes every request whose record is the same object as the given one or equal to it. Null
// entries and requests without a record stay in the list.
void HVXVexloIDRegistrationCenter::_removeMessageForRegistrationFromQueueForKey(const Registration& registration,
                                                                              const std::string& key) {
  RequestList list = _queueForKey(key);
  std::erase_if(list, [&registration](const Request& request) {
    const Registration record = request ? recordOfRequest(*request) : nullptr;
    return record && (record == registration || record->isEqual(registration));
  });
  _setQueueForKey(std::move(list), key);
}

}  // namespace hvx::authentication
