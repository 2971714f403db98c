// The get-handles query: one request per user ID in flight, every record and completion block
// that asks meanwhile waiting for its answer, which sets the records' vetted handles and own
// handle or reports why not.

#include <algorithm>
#include <any>
#include <string>
#include <utility>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/api/messages/HVXProfileGetHandlesMessage.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messages/MessageRedaction.h"
#include "platform/messages/ResponseReader.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/VZIDs.h"

namespace hvx::regcontroller {

namespace {

constexpr int32_t kQueryFailureSound = 1073;
// The status of a handle entry the account has validated.
constexpr int64_t kHandleValidated = 5051;
// Result codes that the answer is compared with; a code other than these two is handled as a
// server error.
constexpr int64_t kQueryResultSuccess = 0;
constexpr int64_t kQueryResultUnauthenticated = 5000;
// Passed to a completion block when the query is refused here, before a request is made.
constexpr int64_t kResultNotSent = 1;
// Registration errors of a failed query.
constexpr int64_t kQueryErrorServerError = 9;
// Reported in place of the server error when the account is unauthenticated and the caller did not
// allow a prompt.
constexpr int64_t kErrorNewPasswordNeeded = 20;

using Registration = HVXVexloHVXRegistrationCenter::Registration;
using RegistrationList = HVXVexloHVXRegistrationCenter::RegistrationList;

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// What the answer's handle entries give: the e-mail information for the listeners and the
// vetted handles, both from the entries whose status is 5051, in order.
struct TakenHandles {
  hvx::Value::Array emailInfo;
  std::vector<std::string> vetted;
};

// Builds both lists in one walk, and they can differ in length. Given an entry with status 5051
// and a uri, one with 5051 and just a device name, and one with another status, emailInfo gets two
// items and vetted gets one. Missing entries give two empty lists.
TakenHandles takenHandles(const std::optional<hvx::Value::Array>& entries) {
  TakenHandles taken;
  // value_or returns a copy, which the loop keeps alive until it ends.
  for (const hvx::Value& entry : entries.value_or(hvx::Value::Array())) {
    if (!entry.dictionaryValue()) continue;
    const hvx::Value* status = entry.find("status");
    if (!status || hvx::messages::numberFromValue(*status) != kHandleValidated) continue;
    const std::optional<std::string> uri = entry.get<std::string>("uri");
    const std::optional<std::string> stripped = uri ? std::optional<std::string>(hvx::_stripVZIDPrefix(*uri)) : std::nullopt;
    const std::optional<std::string> deviceName = entry.get<std::string>("device-name");
    hvx::ValueDictionary info;
    if (stripped) info.set("uri", *stripped);
    if (deviceName) info.set("device-name", *deviceName);
    taken.emailInfo.emplace_back(std::move(info));
    // An entry without a usable uri still reaches the listeners through emailInfo, but an empty
    // handle must not be stored on a record.
    if (!isEmpty(stripped)) taken.vetted.push_back(*stripped);
  }
  return taken;
}

}  // namespace

// Must be called on the main queue. Adds the certificate check in front of the underscore method,
// which does the real work. A false result means that no request was made and that the completion
// block, if given, has already run with result 1, before this method returned.
bool HVXVexloHVXRegistrationCenter::queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(
    const Registration& registration, bool allowPasswordPrompt, ValidatedEmailsCompletion completion) {
  platform::assertMainQueue();
  QLLog(kRegistrationLog, "Requesting validated emails for: %@", registration);
  if (!registration || !registration->authenticationCert()) {
    QLLog(kRegistrationLog, "  => Ignoring query, we have no auth cert");
    if (completion) completion(registration, kResultNotSent, false, hvx::Value());
    return false;
  }
  return _queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(registration, allowPasswordPrompt,
                                                                                std::move(completion));
}

// Joins the request already out for this user ID or sends a new one, and returns true in both
// cases. The user ID is the key for the waiting records and the GUID the key for their blocks, so
// a record lacking either is refused.
bool HVXVexloHVXRegistrationCenter::_queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(
    const Registration& registration, bool allowPasswordPrompt, ValidatedEmailsCompletion completion) {
  if (!registration || registration->guid().empty() || isEmpty(registration->hvxUserID())) {
    QLLog(kRegistrationLog, "  => Ignoring query, we have no registration, %@", registration);
    if (completion) completion(registration, kResultNotSent, false, hvx::Value());
    return false;
  }
  // A copy, since the completion block captures it and needs it after the record may have changed.
  const std::string userID = *registration->hvxUserID();
  if (!currentGetHandlesRegistrations_) currentGetHandlesRegistrations_.emplace();
  RegistrationList& waiting = (*currentGetHandlesRegistrations_)[userID];
  // A list that is not empty means that a request is out. This has to be read before the record is
  // added below, or the first caller would take itself for a joiner and nothing would be sent.
  const bool inFlight = !waiting.empty();
  // A record that asks twice is listed once and so updated once, while each of its completion
  // blocks is kept and called.
  if (std::find(waiting.begin(), waiting.end(), registration) == waiting.end()) waiting.push_back(registration);
  QLLog(kRegistrationLog, "Added registration %p to getHandles", static_cast<const void*>(registration.get()));
  if (completion) {
    if (!currentGetHandlesBlocks_) currentGetHandlesBlocks_.emplace();
    QLLog(kRegistrationLog, "Adding completion block %p to getHandles queue", static_cast<const void*>(&completion));
    (*currentGetHandlesBlocks_)[registration->guid()].push_back(std::move(completion));
  }
  // A joiner's allowPasswordPrompt is not kept. If one record asks with true and a second for the
  // same user ID asks with false, the single answer is handled with true for both.
  if (inFlight) return true;

  auto message = std::make_shared<HVXProfileGetHandlesMessage>();
  // A missing push identity is just logged, and the message still goes out.
  if (!setPushIdentityOnMessage(*message)) QLLog(kRegistrationLog, "  Missing push identity");
  message->setPushToken(registration->pushToken());
  // Without a key manager the message gets empty key references, and a record without a
  // certificate contributes empty data.
  const std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  message->addAuthUserIDCertificatePrivateKeyPublicKey(userID, registration->authenticationCert().value_or(hvx::Data()),
                                                       keys ? keys->identityPrivateKey() : hvx::crypto::KeyRef(),
                                                       keys ? keys->identityPublicKey() : hvx::crypto::KeyRef());
  message->setKsAuthID(HVXRegistrationCopyAuthID(registration));
  message->setUserInfo(HVXMessageUserInfo{{"info", std::any(registration)}});
  const std::weak_ptr<HVXVexloHVXRegistrationCenter> weak = weak_from_this();
  // Captures the user ID rather than the record, because more records may join before the answer
  // comes; handleGetHandlesAnswer looks up whoever is waiting by then. The weak reference means
  // that an answer arriving after the center is gone is dropped.
  message->setCompletionBlock([weak, userID, allowPasswordPrompt](
                                  const std::shared_ptr<HVXBaseMessage>& answered, const std::optional<HVXError>& error,
                                  int64_t resultCode, const std::optional<hvx::ValueDictionary>& response) {
    if (std::shared_ptr<HVXVexloHVXRegistrationCenter> center = weak.lock()) {
      center->handleGetHandlesAnswer(userID, allowPasswordPrompt, answered, error, resultCode, response);
    }
  });
  QLLog(kRegistrationLog, "Sending email query for: %@", registration);
  sendMessage(message);
  return true;
}

void HVXVexloHVXRegistrationCenter::handleGetHandlesAnswer(const std::string& userID, bool allowPasswordPrompt,
                                                           const std::shared_ptr<HVXBaseMessage>& message,
                                                           const std::optional<HVXError>& error, int64_t resultCode,
                                                           const std::optional<hvx::ValueDictionary>& resultDictionary) {
  RegistrationList registrations;
  if (currentGetHandlesRegistrations_) {
    auto found = currentGetHandlesRegistrations_->find(userID);
    if (found != currentGetHandlesRegistrations_->end()) {
      registrations = std::move(found->second);
      currentGetHandlesRegistrations_->erase(found);
    }
  }
  // The blocks of these records leave the map before any of them runs: a block that asks again
  // for the same user ID finds nothing waiting and sends a fresh request.
  std::vector<std::pair<Registration, std::vector<ValidatedEmailsCompletion>>> blocks;
  for (const Registration& registration : registrations) {
    if (registration->guid().empty() || !currentGetHandlesBlocks_) continue;
    auto found = currentGetHandlesBlocks_->find(registration->guid());
    if (found == currentGetHandlesBlocks_->end()) continue;
    blocks.emplace_back(registration, std::move(found->second));
    currentGetHandlesBlocks_->erase(found);
  }
  if (currentGetHandlesRegistrations_ && currentGetHandlesRegistrations_->empty()) currentGetHandlesRegistrations_.reset();
  if (currentGetHandlesBlocks_ && currentGetHandlesBlocks_->empty()) currentGetHandlesBlocks_.reset();

  _processGetHandlesMessageRegistrationsDeliveredWithErrorResultCodeResultDictionaryAllowPasswordPrompt(
      message, registrations, error, resultCode, resultDictionary, allowPasswordPrompt);

  const hvx::Value result = resultDictionary ? hvx::Value(*resultDictionary) : hvx::Value();
  for (auto& [registration, waiting] : blocks) {
    for (ValidatedEmailsCompletion& block : waiting) block(registration, resultCode, !error, result);
  }
  QLLog(kRegistrationLog, "Processed getHandles queue");
}

void HVXVexloHVXRegistrationCenter::
    _processGetHandlesMessageRegistrationsDeliveredWithErrorResultCodeResultDictionaryAllowPasswordPrompt(
        const std::shared_ptr<HVXBaseMessage>& message, const RegistrationList& registrations,
        const std::optional<HVXError>& error, int64_t resultCode,
        const std::optional<hvx::ValueDictionary>& resultDictionary, bool allowPasswordPrompt) {
  const auto* answer = dynamic_cast<const HVXProfileGetHandlesMessage*>(message.get());
  const TakenHandles taken = takenHandles(answer ? answer->responseHandles() : std::nullopt);
  const std::optional<hvx::ValueDictionary> self = answer ? answer->selfHandle() : std::nullopt;
  const std::optional<std::string> selfHandle = self ? hvx::Value(*self).get<std::string>("uri") : std::nullopt;
  hvx::Value::Array vettedShown;
  for (const std::string& handle : taken.vetted) vettedShown.emplace_back(handle);
  QLLog(kRegistrationLog,
        "  Received handles query response with result: %d   handles: %@   selfHandle: %@   (actual: %@)   (error: %@)",
        resultCode,
        hvx::messages::RedactedValue(hvx::Value(hvx::ValueDictionary{{"uris", hvx::Value(std::move(vettedShown))}})),
        selfHandle ? QLTruncatedLoggingStringForString(*selfHandle) : std::string("(null)"),
        hvx::messages::RedactedValue(resultDictionary ? hvx::Value(*resultDictionary) : hvx::Value()), error);
  const hvx::Value alert =
      answer && answer->responseAlertInfo() ? hvx::Value(*answer->responseAlertInfo()) : hvx::Value();

  for (const Registration& registration : registrations) {
    QLLog(kRegistrationLog, "  Updating %@ with getHandles info", registration);
    if (resultCode == kQueryResultSuccess) {
      registration->setVettedEmails(taken.vetted);
      registration->setKSHandle(selfHandle);
      _notifyEmailQuerySuccessEmailInfo(registration, taken.emailInfo);
    } else if (resultCode == kQueryResultUnauthenticated) {
      HVXRegistrationLogEvent(false, "Registration", "Need to re-authenticate", kQueryFailureSound);
      registration->setAuthenticationToken(std::nullopt);
      HVXRegistrationClearAuthenticationToken(registration);
      if (allowPasswordPrompt) {
        QLLog(kRegistrationLog, "Requesting new authentication for registration: %@", registration);
        if (std::shared_ptr<::HVXVexloIDRegistrationCenter> center = ::HVXVexloIDRegistrationCenter::sharedInstance()) {
          center->authenticateRegistrationForceNewToken(registration, true);
        }
      } else {
        HVXRegistrationLogEvent(false, "Registration", "Email query failed", kQueryFailureSound);
        _notifyEmailQueryFailureResponseCodeRegistrationErrorErrorInfo(registration, resultCode,
                                                                       kErrorNewPasswordNeeded, error, alert);
      }
    } else {
      HVXRegistrationLogEvent(false, "Registration", "Email query failed", kQueryFailureSound);
      _notifyEmailQueryFailureResponseCodeRegistrationErrorErrorInfo(registration, resultCode, kQueryErrorServerError,
                                                                     error, alert);
    }
  }
}

// Counts blocks, not records: one record with two blocks and another with one give 3. Blocks
// already taken out for an answer no longer count, even while they are still being run.
size_t HVXVexloHVXRegistrationCenter::pendingGetHandlesBlockCount() const {
  size_t count = 0;
  if (currentGetHandlesBlocks_) {
    for (const auto& [guid, blocks] : *currentGetHandlesBlocks_) count += blocks.size();
  }
  return count;
}

}  // namespace hvx::regcontroller
