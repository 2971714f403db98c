// The spam and unknown-sender reports and the credential validation: signed requests that go
// straight to the delivery, outside the queues and the throttle, and change no record.

#include <limits>
#include <string>
#include <utility>

#include "HVXAgent/delivery/api/messages/HVXReportSpamMessage.h"
#include "HVXAgent/delivery/api/messages/HVXReportUnknownSenderMessage.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/api/messages/HVXValidateCredentialsMessage.h"
#include "platform/log/QLLog.h"
#include "platform/messages/MessageRedaction.h"
#include "platform/messages/ResponseReader.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/Base64Data.h"

namespace hvx::regcontroller {

namespace {

inline constexpr hvx::LogHandle kSpamLog = OSLogHandleForRegistrationCategory("qalmoSpam");

// A timestamp number's integer value as a signed 32-bit number: cut toward zero, then kept to
// the 32-bit range (a value outside it saturates instead of wrapping into another time).
int32_t timestamp32(const hvx::Value& number) {
  // Example: 5000000000 is above the 32-bit maximum and becomes 2147483647, while 1700000000
  // passes unchanged.
  const std::optional<int64_t> value = hvx::messages::numberFromValue(number);
  // A value that cannot be read as a number gives 0, so the report is still sent.
  if (!value) return 0;
  if (*value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (*value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(*value);
}

// Used by the completion blocks to log an answer through redaction; a missing dictionary is shown
// as a null value.
hvx::messages::RedactedValue shown(const std::optional<hvx::ValueDictionary>& response) {
  return hvx::messages::RedactedValue(response ? hvx::Value(*response) : hvx::Value());
}

}  // namespace

// Sets what both reports have in common: push token, certificate, private key and the user's own
// URI. A null registration or key manager leaves its field unset and does not stop the report, but
// pushHandler_ is used unchecked and must be set.
void HVXVexloHVXRegistrationCenter::fillReport(PXHVXMessage& report, const std::string& selfURI,
                                               const Registration& registration) {
  report.setPushToken(pushHandler_->pushToken());
  if (registration) report.setIDCertificate(registration->registrationCert());
  if (std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance()) {
    report.setIdentityPrivateKey(keys->identityPrivateKey());
  }
  report.setSelfURI(selfURI);
}

// Must be called on the main queue. The message is filled, given its completion block and then
// sent, in that order, so that the block is in place before an answer can arrive.
void HVXVexloHVXRegistrationCenter::reportSpamWithMessagesSelfURIRegistration(const hvx::Value::Array& messages,
                                                                              const std::string& selfURI,
                                                                              const Registration& registration) {
  platform::assertMainQueue();
  auto message = std::make_shared<HVXReportSpamMessage>();
  fillReport(*message, selfURI, registration);
  message->setSpamMessages(messages);
  QLLog(kSpamLog, "Sending report spam message");
  // Captures nothing, so a report under way does not keep the center or the registration alive.
  // The outcome is only logged; a failed report is not repeated here.
  message->setCompletionBlock([](const std::shared_ptr<HVXBaseMessage>& answered, const std::optional<HVXError>& error,
                                 int64_t resultCode, const std::optional<hvx::ValueDictionary>& response) {
    // The block receives the base type. If the message is null or of another class the cast gives
    // null, and the log line then shows no response message.
    const auto* report = dynamic_cast<const HVXReportSpamMessage*>(answered.get());
    QLLog(kSpamLog, "Sent report spam message (responseMessage: %@) (error: %@) (resultCode: %d) (resultDictionary: %@)",
          report ? report->responseMessage() : std::nullopt, error, resultCode, shown(response));
  });
  sendMessage(message);
}

// Follows the same steps as the spam report, but identifies a single message by sender, message ID
// and server time instead of carrying the messages themselves.
void HVXVexloHVXRegistrationCenter::reportQalmoUnknownSenderMessageIDMessageServerTimestampSelfURIRegistration(
    const std::string& unknownSender, const std::string& messageID, const hvx::Value& messageServerTimestamp,
    const std::string& selfURI, const Registration& registration) {
  platform::assertMainQueue();
  auto message = std::make_shared<HVXReportUnknownSenderMessage>();
  fillReport(*message, selfURI, registration);
  message->setUnknownSenderURI(unknownSender);
  message->setMessageID(messageID);
  // The message field takes 32 bits, so the caller's number goes through the saturating conversion
  // first.
  message->setMessageServerTimestamp(timestamp32(messageServerTimestamp));
  QLLog(kSpamLog, "Sending report Qalmo unknown sender message");
  message->setCompletionBlock([](const std::shared_ptr<HVXBaseMessage>& answered, const std::optional<HVXError>& error,
                                 int64_t resultCode, const std::optional<hvx::ValueDictionary>& response) {
    const auto* report = dynamic_cast<const HVXReportUnknownSenderMessage*>(answered.get());
    QLLog(kSpamLog,
          "Sent report Qalmo unknown sender message (responseMessage: %@) (error: %@) (resultCode: %d) "
          "(resultDictionary: %@)",
          report ? report->responseMessage() : std::nullopt, error, resultCode, shown(response));
  });
  sendMessage(message);
}

// Asks the server to check the credentials of a registration and hands the answer to the caller's
// completion. Missing parts are left out instead of ending the call, so the completion is set and
// the message sent even for a null registration. Main queue only.
void HVXVexloHVXRegistrationCenter::sendValidateCredentialWithDeliveryCompletionBlock(const Registration& registration,
                                                                                     HVXMessageCompletion completion) {
  platform::assertMainQueue();
  auto message = std::make_shared<HVXValidateCredentialsMessage>();
  // A missing push identity is logged and the request goes out all the same.
  if (!setPushIdentityOnMessage(*message)) QLLog(kRegistrationLog, "  Missing push identity");
  if (registration) {
    message->setPushToken(registration->pushToken());
    const std::optional<hvx::Data> certificate = registration->authenticationCert();
    const std::optional<std::string>& userID = registration->hvxUserID();
    // The certificate is only of use together with the user it belongs to, so both must be
    // present. Without a key manager the entry is added with empty key references.
    if (certificate && userID) {
      const std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
      message->addAuthUserIDCertificatePrivateKeyPublicKey(*userID, *certificate,
                                                           keys ? keys->identityPrivateKey() : hvx::crypto::KeyRef(),
                                                           keys ? keys->identityPublicKey() : hvx::crypto::KeyRef());
    }
    message->setKsAuthID(HVXRegistrationCopyAuthID(registration));
    const std::optional<hvx::SensitiveString> token = registration->authenticationToken();
    // The two kinds of account prove themselves differently: a phone number by its user ID and the
    // SMS signature, any other type by its profile ID and the authentication token. Both proofs
    // are kept in the record's authenticationToken.
    if (registration->registrationType() == kHVXRegistrationTypePhoneNumber) {
      message->setAuthenticationDataUserID(registration->userID());
      if (token) {
        // The SMS signature is stored as base64 text; the server reads its bytes.
        if (std::optional<std::vector<uint8_t>> signature = hvx::_PXDataFromBase64String(token->value())) {
          message->setAuthenticationDataSig(hvx::Data(signature->begin(), signature->end()));
        } else {
          QLWarn(kRegistrationLog, "The SMS signature of %@ is not base64, validating without it", registration);
        }
      }
    } else {
      message->setAuthenticationDataUserID(registration->profileID());
      message->setAuthenticationDataAuthToken(token);
    }
  }
  // Gives the message a completion that can be called even if the caller passed none; the outcome
  // is then at least logged.
  if (!completion) {
    completion = [](const std::shared_ptr<HVXBaseMessage>&, const std::optional<HVXError>& error, int64_t resultCode,
                    const std::optional<hvx::ValueDictionary>&) {
      QLLog(kRegistrationLog, "Credential validation answered with code: %d  error: %@", resultCode, error);
    };
  }
  message->setCompletionBlock(std::move(completion));
  sendMessage(message);
}

}  // namespace hvx::regcontroller
