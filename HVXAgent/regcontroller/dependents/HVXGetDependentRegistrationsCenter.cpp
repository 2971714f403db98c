/*
 * Fetches the dependent registrations of a user with one request at a time per user ID and shares
 * the answer among everyone who asked meanwhile. A caller's record and completion are queued
 * first; then, unless a request for that user is already out, makeRequest builds a message whose
 * completion block leads to handleResponse. That method finds the waiting records through the user
 * IDs the message was signed for, takes them and their completions off the queues, and only then
 * calls the completions. A request that could not be sent takes the same way through
 * handleResponse, so the queues are emptied in one place.
 */
#include "HVXAgent/regcontroller/dependents/HVXGetDependentRegistrationsCenter.h"

#include <algorithm>
#include <any>
#include <utility>

#include "HVXAgent/delivery/api/HVXQMTCodeMaps.h"
#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/api/messages/HVXGetDependentRegistrationMessage.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/log/QLLog.h"
#include "platform/metrics/PXQMTRegistration.h"
#include "platform/prefs/HVXDebugging.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/push/VPSConnection.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::regcontroller {
namespace {

// The result code of an unusable record and of a record that can no longer be answered.
constexpr int64_t kFailedResultCode = 1;

// A missing ID matches nothing, not even another missing ID. Only the case of ASCII letters is
// ignored, so "User-A" and "user-a" are the same user.
bool sameUserID(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && hvx::asciiEqualIgnoringCase(*a, *b);
}

// The user IDs the request was signed for, in order.
std::vector<std::string> userIDArray(const HVXBaseMessage& message) {
  // A message of another type gives an empty list, and handleResponse then matches no waiting
  // record.
  std::vector<std::string> userIDs;
  if (const auto* signedMessage = dynamic_cast<const PXHVXMessage*>(&message)) {
    for (const PXHVXMessage::AuthUser& user : signedMessage->authUsers()) userIDs.push_back(user.userID);
  }
  return userIDs;
}

}  // namespace

std::shared_ptr<HVXGetDependentRegistrationsCenter>
HVXGetDependentRegistrationsCenter::initWithPushHandlerHeartbeatCenterNetworkSupportSendMessageHandlerBlockMessageResponseHandlerBlock(
    std::shared_ptr<HVXPushHandler> pushHandler, std::shared_ptr<::HVXDeviceHeartbeatCenter> heartbeatCenter,
    std::shared_ptr<PXNetworkSupport> networkSupport, SendMessageHandler sendMessageHandler,
    MessageResponseHandler messageResponseHandler) {
  // The constructor is private, so std::make_shared cannot reach it. The object has to be owned by
  // a shared_ptr because makeRequest calls shared_from_this.
  return std::shared_ptr<HVXGetDependentRegistrationsCenter>(new HVXGetDependentRegistrationsCenter(
      std::move(pushHandler), std::move(heartbeatCenter), std::move(networkSupport), std::move(sendMessageHandler),
      std::move(messageResponseHandler)));
}

HVXGetDependentRegistrationsCenter::HVXGetDependentRegistrationsCenter(
    std::shared_ptr<HVXPushHandler> pushHandler, std::shared_ptr<::HVXDeviceHeartbeatCenter> heartbeatCenter,
    std::shared_ptr<PXNetworkSupport> networkSupport, SendMessageHandler sendMessageHandler,
    MessageResponseHandler messageResponseHandler)
    : pushHandler_(std::move(pushHandler)),
      heartbeatCenter_(std::move(heartbeatCenter)),
      networkSupport_(std::move(networkSupport)),
      sendMessageHandler_(std::move(sendMessageHandler)),
      messageResponseHandler_(std::move(messageResponseHandler)) {}

// Counts by GUID, not by user: two records of one user with different GUIDs have separate counts,
// although one answer serves both.
size_t HVXGetDependentRegistrationsCenter::waitingCompletionCount(const std::string& guid) const {
  if (!currentGetDependentRegistrationBlocks_) return 0;
  auto found = currentGetDependentRegistrationBlocks_->find(guid);
  return found == currentGetDependentRegistrationBlocks_->end() ? 0 : found->second.size();
}

// Returns false when the record is unusable: the completion has then already run and nothing was
// queued. Returns true once the record is queued, even if the send then fails, in which case the
// completion has run before the return.
bool HVXGetDependentRegistrationsCenter::getDependentRegistrationsCompletionBlock(const Registration& registration,
                                                                                Completion completion) {
  platform::assertMainQueue();
  if (!registration) {
    QLLog(kRegistrationLog, "Not getting dependent registrations, we don't have a registration");
    if (completion) completion(nullptr, kFailedResultCode, false, std::nullopt);
    return false;
  }
  // The request is signed with this certificate, so without one there is nothing to send. Leaving
  // the queues untouched matters: a queued record without a request would make later calls for the
  // same user wait for an answer that never comes.
  if (!registration->authenticationCert()) {
    QLLog(kRegistrationLog, "Not getting dependent registrations, we're not authenticated for: %@", registration);
    if (completion) completion(registration, kFailedResultCode, false, std::nullopt);
    return false;
  }

  // Must be worked out before the record is added below. Otherwise the record would match itself,
  // each call would look like a repeat and no request would ever go out.
  bool outstanding = false;
  if (currentGetDependentRegistrations_) {
    outstanding = std::any_of(currentGetDependentRegistrations_->begin(), currentGetDependentRegistrations_->end(),
                              [&registration](const Registration& waiting) {
                                return sameUserID(waiting->hvxUserID(), registration->hvxUserID());
                              });
  }

  if (!currentGetDependentRegistrations_) currentGetDependentRegistrations_.emplace();
  // Completions are found through the waiting record's GUID: an equal record under another GUID
  // waits too, or its callers would never hear the answer.
  const bool alreadyWaiting =
      std::any_of(currentGetDependentRegistrations_->begin(), currentGetDependentRegistrations_->end(),
                  [&registration](const Registration& waiting) {
                    return waiting->guid() == registration->guid() && waiting->isEqual(registration);
                  });
  // A record that asks twice is listed once but keeps both completions under its GUID; one answer
  // then calls both.
  if (!alreadyWaiting) currentGetDependentRegistrations_->push_back(registration);
  QLLog(kRegistrationLog, "Adding registration %p to getDependent queue", static_cast<const void*>(registration.get()));

  // Stored before the send, because a failed send runs handleResponse within this call and it must
  // find the completion. Without a completion the record still waits, so it still holds back a
  // second request for its user.
  if (completion) {
    if (!currentGetDependentRegistrationBlocks_) currentGetDependentRegistrationBlocks_.emplace();
    std::vector<Completion>& blocks = (*currentGetDependentRegistrationBlocks_)[registration->guid()];
    QLLog(kRegistrationLog, "Adding completion block %p to getDependent queue", static_cast<const void*>(&completion));
    blocks.push_back(std::move(completion));
  }

  // The request already out serves this record too, since handleResponse matches by user ID and
  // not by the record that started the request.
  if (outstanding) {
    QLLog(kRegistrationLog, "We have an outstanding getDependentRegistrations request for userID: %@",
          registration->hvxUserID());
    return true;
  }

  QLLog(kRegistrationLog, "Requesting dependant device info for registration: %@", registration);
  std::shared_ptr<HVXBaseMessage> message = makeRequest(registration);
  const std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  QLLog(kRegistrationLog, "Sending get dependant registration request: %@  (Environment: %@)", registration,
        device ? device->deviceInformationString() : std::string());
  // An empty handler counts as not sent; calling an empty std::function would throw.
  const bool sent = sendMessageHandler_ && sendMessageHandler_(message);
  if (!sent) {
    // Nothing will answer this request: its callers hear a failure now rather than never.
    QLWarn(kRegistrationLog, "Could not send the get dependant registration request for: %@", registration);
    // The same message is passed on, because its signed user IDs are what leads handleResponse to
    // the records queued above.
    handleResponse(message,
                   HVXError::errorWithDomainCodeUserInfo(std::string(PXMessageDeliveryErrorDomain),
                                                         PXMessageDeliveryErrorUnavailable),
                   kPXMessageDeliveryNoResultCode, std::nullopt);
  }
  return true;
}

// Builds the message but does not send it. Missing keys, push token or push identity do not stop
// it; the request goes out without them. The registration must not be null, which the caller has
// checked.
std::shared_ptr<HVXBaseMessage> HVXGetDependentRegistrationsCenter::makeRequest(const Registration& registration) {
  auto message = std::make_shared<HVXGetDependentRegistrationMessage>();
  message->setKsAuthID(HVXRegistrationCopyAuthID(registration));
  if (pushHandler_) message->setPushToken(pushHandler_->pushToken());
  hvx::crypto::KeyRef privateKey;
  hvx::crypto::KeyRef publicKey;
  if (std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance()) {
    privateKey = keys->identityPrivateKey();
    publicKey = keys->identityPublicKey();
  }
  // The user ID given here ties the answer to the waiting records. The caller has turned away
  // records without a certificate, so the empty data is not used on this path.
  message->addAuthUserIDCertificatePrivateKeyPublicKey(registration->hvxUserID().value_or(std::string()),
                                                       registration->authenticationCert().value_or(hvx::Data()),
                                                       std::move(privateKey), std::move(publicKey));
  if (std::optional<VPSIdentity> identity = VPSConnection::copyIdentity()) {
    message->setPushPrivateKey(identity->privateKey);
    message->setPushCertificate(identity->certificate);
  } else {
    QLLog(kRegistrationLog, "  Missing push identity");
  }
  message->setUserInfo(HVXMessageUserInfo{{"info", std::any(registration)}});
  // The completion keeps this center until the answer has been processed.
  std::shared_ptr<HVXGetDependentRegistrationsCenter> self = shared_from_this();
  // The message comes back as an argument and is not captured: a message held by its own
  // completion block would keep itself alive.
  message->setCompletionBlock([self](const std::shared_ptr<HVXBaseMessage>& answered,
                                     const std::optional<HVXError>& error, int64_t resultCode,
                                     const std::optional<hvx::ValueDictionary>& response) {
    self->handleResponse(answered, error, resultCode, response);
  });
  return message;
}

void HVXGetDependentRegistrationsCenter::handleResponse(const std::shared_ptr<HVXBaseMessage>& message,
                                                        const std::optional<HVXError>& error, int64_t resultCode,
                                                        std::optional<hvx::ValueDictionary> response) {
  // Replaces the result before the metric and the completions see it, so both report the forced
  // code. With a forced code of 5 the callers get 5, no success and no response; the error is left
  // as it came and still goes into the metric.
  if (HVXDebuggingShouldOverrideGDRResponseCode()) {
    resultCode = HVXDebuggingGDRReponseCodeOverride();
    response.reset();
  }
  // Without a message there are no user IDs: no record is answered, but the metric, the heartbeat
  // center and the response handler still get their calls.
  const std::vector<std::string> userIDs = message ? userIDArray(*message) : std::vector<std::string>();
  QLLog(kRegistrationLog, "  Received get dependant registration response with result: %d  error: %@", resultCode,
        error ? error->description() : std::string("(null)"));
  QLLog(kRegistrationLog, " response for message: %@", message ? message->description() : std::string());
  QLLog(kRegistrationLog, "   response hvxUserID: %@", userIDs);
  _submitGDRReponseToQMTWithResultCodeError(resultCode, error);

  struct Answer {
    Registration registration;
    std::vector<Completion> completions;
    bool failed = false;  // answered with a failure whatever the server said
  };
  // Answers are gathered here and delivered after both queues are up to date. A completion may ask
  // for the same user again: it then starts a new request instead of joining the finished one, and
  // it cannot change the vector while the loop walks it.
  std::vector<Answer> answers;
  if (currentGetDependentRegistrations_) {
    std::vector<Registration>& waiting = *currentGetDependentRegistrations_;
    for (const std::string& userID : userIDs) {
      for (auto it = waiting.begin(); it != waiting.end();) {
        const Registration& record = *it;
        if (!sameUserID(record->hvxUserID(), userID)) {
          ++it;
          continue;
        }
        // Copies the shared pointer, since `record` refers to a slot of the vector that the erase
        // below overwrites.
        Answer answer{record, {}, record->guid().empty()};
        if (answer.failed) {
          // A record without a GUID has no completions of its own to find: it would stay waiting
          // and keep its user's requests from ever going out again. Drop it and fail its callers.
          QLWarn(kRegistrationLog, "No GUID for registration %@, when processing getDependentRegistration response",
                 record);
        }
        if (currentGetDependentRegistrationBlocks_) {
          auto blocks = currentGetDependentRegistrationBlocks_->find(record->guid());
          if (blocks != currentGetDependentRegistrationBlocks_->end()) {
            // Moved out and erased together, so a completion is called once even if another
            // waiting record has the same GUID.
            answer.completions = std::move(blocks->second);
            currentGetDependentRegistrationBlocks_->erase(blocks);
          }
        }
        answers.push_back(std::move(answer));
        it = waiting.erase(it);
      }
    }
    // Back to none once nobody waits, which is how readers tell that no request is in flight.
    // Records of other users keep the list alive.
    if (waiting.empty()) currentGetDependentRegistrations_.reset();
  }
  if (currentGetDependentRegistrationBlocks_ && currentGetDependentRegistrationBlocks_->empty()) {
    currentGetDependentRegistrationBlocks_.reset();
  }

  // Success follows from the code alone: 0 gives true, any other code gives false, and the
  // response is handed over in both cases. Records without a GUID get the fixed failure instead.
  for (Answer& answer : answers) {
    for (Completion& completion : answer.completions) {
      if (answer.failed) {
        completion(answer.registration, kFailedResultCode, false, std::nullopt);
      } else {
        completion(answer.registration, resultCode, resultCode == 0, response);
      }
    }
  }

  // Told after the completions, so that an expiry date they store on a record is already there
  // when the heartbeat center reads the records again.
  if (heartbeatCenter_) heartbeatCenter_->accountsChanged();
  if (messageResponseHandler_) messageResponseHandler_();
}

void HVXGetDependentRegistrationsCenter::_submitGDRReponseToQMTWithResultCodeError(
    int64_t resultCode, const std::optional<HVXError>& error) {
  PXQMTRegistrationOutcome outcome;
  outcome.success = resultCode == 0;
  // Without network support the connection counts as not Wi-Fi and gives 1.
  outcome.connectionType = networkSupport_ && networkSupport_->wiFiActiveAndReachable() ? 2 : 1;
  outcome.responseCode = HVXQMTResponseCodeFromPXResponseCode(resultCode);
  outcome.registrationError = HVXQMTRegistrationErrorFromRegistrationError(-1);
  // Fills just one of the three error codes, chosen by the error's domain. A POSIX error with code
  // 54 sets posixErrorCode to 54 and leaves the URL and generic codes alone; no error sets the
  // generic code to 0.
  if (!error) {
    outcome.genericErrorCode = 0;
  } else if (error->domain() == kHVXPOSIXErrorDomain) {
    outcome.posixErrorCode = error->code();
  } else if (error->domain() == kHVXURLLoadingErrorDomain || error->domain() == kHVXHTTPStackErrorDomain) {
    outcome.urlErrorCode = error->code();
  } else {
    outcome.genericErrorCode = error->code();
  }
  PXQMTLogRegistrationGetDependentRegistrations(std::nullopt, outcome);
}

}  // namespace hvx::regcontroller
