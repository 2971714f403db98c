#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenterListener.h"
#include "platform/base/UniqueFunction.h"
#include "platform/messages/HVXMessageTypes.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"

class HVXBaseMessage;
class HVXGetDependentRegistrationsCenter;
class HVXVexloRegistration;

// The device registration center: sends the registration, deregistration and profile requests of
// the records to the directory server and reports through HVXVexloHVXRegistrationCenterListener.
// Main queue.
class HVXVexloHVXRegistrationCenter : public hvx::SharedInstance<HVXVexloHVXRegistrationCenter> {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;
  // A validated e-mail query's answer: the record, the server's result code, whether it
  // succeeded, the answer's dictionary (or null).
  using ValidatedEmailsCompletion =
      hvx::UniqueFunction<void(const Registration&, int64_t resultCode, bool succeeded, const hvx::Value& result)>;

  virtual ~HVXVexloHVXRegistrationCenter() = default;

  // Writes the center's queue and in-flight state to the log.
  virtual void logState() = 0;

  // Cancels the pending authentications, registrations and deregistrations and sends the
  // registration message that lists no services (the device's hard deregistration, time-out
  // 36000 s), signed by the push identity only. Calls `completion` (may be empty) once on the
  // main queue when the response or the delivery failure has been processed, whichever way it
  // went; the outcome is logged.
  virtual void sendHardDeregisterCompletionBlock(hvx::UniqueFunction<void()> completion) = 0;

  // Adds a listener unless that very object is present (held weakly); removes that very object.
  virtual void addListener(const std::shared_ptr<HVXVexloHVXRegistrationCenterListener>& listener) = 0;
  virtual void removeListener(const HVXVexloHVXRegistrationCenterListener* listener) = 0;

  // Queues the record's HVX authentication, its next register request, its deregistration.
  // True when queued; false when refused (no record, nothing to send it with).
  virtual bool authenticateRegistration(const Registration& registration) = 0;
  virtual bool sendRegistration(const Registration& registration) = 0;
  virtual bool sendDeregistration(const Registration& registration) = 0;

  // Drops the record from every queue and in-flight list.
  virtual void cancelActionsForRegistrationInfo(const Registration& registration) = 0;
  // Drops the record from the queued and in-flight registrations only.
  virtual void cancelRegisterActionsForRegistrationInfo(const Registration& registration) = 0;

  // Whether a record with the same push token, main ID, registration type and service type is
  // queued for registration or HVX authentication (in flight included).
  virtual bool isRegistering(const Registration& registration) = 0;
  // The queued registrations followed by the queued authentications; none when both are empty.
  virtual std::optional<std::vector<Registration>> activeRegistrations() const = 0;
  // When a register answer last accepted a record; none before the first.
  virtual std::optional<hvx::Date> dateLastRegistered() const = 0;
  // Sends any prepared directory request on the center's delivery: false only for no message.
  virtual bool sendRequest(const std::shared_ptr<HVXBaseMessage>& message) = 0;
  // The get-dependent-registrations center the center made at its start and keeps; none for a
  // center that sends no such requests.
  virtual std::shared_ptr<HVXGetDependentRegistrationsCenter> gdrCenter() const = 0;

  // Asks the server for the account's validated handles (get-handles); queries of one user ID
  // share the request in flight. The answer reaches the listeners and then `completion` (may be
  // empty), once. True when the query was joined or sent; false (the completion called at once
  // with result 1) for a record without an authentication certificate, GUID or user ID.
  virtual bool queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(
      const Registration& registration, bool allowPasswordPrompt, ValidatedEmailsCompletion completion) = 0;

  // Checks the record's account token or SMS signature with the server
  // (id-validate-credentials); `completion` gets the delivery's answer, once, on the main queue.
  virtual void sendValidateCredentialWithDeliveryCompletionBlock(const Registration& registration,
                                                                 HVXMessageCompletion completion) = 0;

  // Reports spam messages (a list of message dictionaries) received on `selfURI`.
  virtual void reportSpamWithMessagesSelfURIRegistration(const hvx::Value::Array& messages, const std::string& selfURI,
                                                         const Registration& registration) = 0;
  // Reports a message from an unknown sender; `messageServerTimestamp` is the server's number.
  virtual void reportQalmoUnknownSenderMessageIDMessageServerTimestampSelfURIRegistration(
      const std::string& unknownSender, const std::string& messageID, const hvx::Value& messageServerTimestamp,
      const std::string& selfURI, const Registration& registration) = 0;
};
