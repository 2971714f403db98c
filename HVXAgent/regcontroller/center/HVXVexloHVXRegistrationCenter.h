#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "platform/error/HVXError.h"
#include "platform/notifications/ListenerList.h"
#include "platform/push/HVXPushHandlerDelegate.h"
#include "platform/value/Date.h"
#include "platform/value/ValueDictionary.h"

class HVXAuthenticateMessage;
class HVXRegistrationMessage;
class HVXPushHandler;
class PXMessageDelivery;
class PXHVXMessage;

namespace hvx::regcontroller {

// The daemon's device registration center (the api class says what it is for): the queues of
// HVX authentications and registrations with their coalescing delays, the dequeue pass that
// sends the next request, the throttle on register answers, the HVX authentication request and
// its answer, and the notifications through which every answer reaches the listeners.
//
// Everything runs on the main queue and takes no lock: the public operations are called there,
// the push handler calls back there, the delivery completes there and every delayed step runs
// there. Delayed steps hold the center weakly.
class HVXVexloHVXRegistrationCenter final : public ::HVXVexloHVXRegistrationCenter,
                                            public HVXPushHandlerDelegate,
                                            public std::enable_shared_from_this<HVXVexloHVXRegistrationCenter> {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;
  using RegistrationList = std::vector<Registration>;

  // The push port whose handler gives the push token.
  static constexpr const char* kPushPortName = "com.vexlo.halvixd.vps";
  // The user agent of the center's delivery.
  static constexpr const char* kUserAgent = "com.vexlo.invitation-registration";

  // Coalescing and retry delays, in seconds, and the throttle's limits.
  static constexpr double kQueueDelay = 3;
  static constexpr double kDeregistrationDelay = 6;
  static constexpr double kDequeueDelay = 2;
  static constexpr double kDroppedRegistrationRekickDelay = 3;
  static constexpr double kThrottleRetryDelay = 120;
  static constexpr double kThrottleWindow = 1800;
  static constexpr uint64_t kMaxRegistrationsPerWindow = 100;
  static constexpr double kRequestTimeout = 36000;
  // A kept credential's authentication is queued again after this, doubling after each failure
  // up to the server heartbeat interval.
  static constexpr double kAuthenticationRetryDelay = 120;

  // Creates the center: the delivery of PXMessageDelivery::newHTTPMessageDelivery() with the
  // center's user agent, airplane-mode retries and registration logging, and the center as a
  // listener of the push handler of kPushPortName on the main queue. Never null. Main queue.
  static std::shared_ptr<HVXVexloHVXRegistrationCenter> create();

  // Leaves the push handler, cancels the delayed steps and invalidates the delivery.
  ~HVXVexloHVXRegistrationCenter() override;
  HVXVexloHVXRegistrationCenter(const HVXVexloHVXRegistrationCenter&) = delete;
  HVXVexloHVXRegistrationCenter& operator=(const HVXVexloHVXRegistrationCenter&) = delete;

  // ---- ::HVXVexloHVXRegistrationCenter ----
  void logState() override;
  void sendHardDeregisterCompletionBlock(hvx::UniqueFunction<void()> completion) override;
  void addListener(const std::shared_ptr<HVXVexloHVXRegistrationCenterListener>& listener) override;
  void removeListener(const HVXVexloHVXRegistrationCenterListener* listener) override;
  bool authenticateRegistration(const Registration& registration) override;
  bool sendRegistration(const Registration& registration) override;
  bool sendDeregistration(const Registration& registration) override;
  void cancelActionsForRegistrationInfo(const Registration& registration) override;
  void cancelRegisterActionsForRegistrationInfo(const Registration& registration) override;
  bool isRegistering(const Registration& registration) override;
  std::optional<RegistrationList> activeRegistrations() const override;
  std::optional<hvx::Date> dateLastRegistered() const override { return dateLastRegistered_; }
  bool sendRequest(const std::shared_ptr<HVXBaseMessage>& message) override;
  std::shared_ptr<::HVXGetDependentRegistrationsCenter> gdrCenter() const override { return gdrCenter_; }
  bool queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(
      const Registration& registration, bool allowPasswordPrompt, ValidatedEmailsCompletion completion) override;
  void sendValidateCredentialWithDeliveryCompletionBlock(const Registration& registration,
                                                         HVXMessageCompletion completion) override;
  void reportSpamWithMessagesSelfURIRegistration(const hvx::Value::Array& messages, const std::string& selfURI,
                                                 const Registration& registration) override;
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampSelfURIRegistration(
      const std::string& unknownSender, const std::string& messageID, const hvx::Value& messageServerTimestamp,
      const std::string& selfURI, const Registration& registration) override;

  // ---- HVXPushHandlerDelegate: a non-empty token kicks the dequeue ----
  void handlerPushTokenChanged(const std::shared_ptr<HVXPushHandler>& handler,
                               const std::optional<hvx::Data>& pushToken) override;

  // ---- what the request builders and answer handlers of the center use ----

  // Schedules a dequeue pass 2 s from now unless one is scheduled; while the throttle holds, a
  // retry 120 s from now instead (one pending retry however many kicks).
  void _dequeuePendingRequestsIfNecessary();
  // Hands the message to the delivery, notes the time and dumps the state.
  void sendMessage(const std::shared_ptr<HVXBaseMessage>& message);
  // Gives the message the device's push identity (VPSConnection::copyIdentity: token,
  // certificate, private key), with which the device-level requests are signed. False, leaving
  // the message as it was, while the push connection has none yet.
  bool setPushIdentityOnMessage(HVXBaseMessage& message);
  // The state dump, to the log.
  void dumpState();
  bool _hasOngoingAuthentications() const;
  // Whether more than 100 register answers were counted in the current window; a window 1800 s
  // old or older is closed first (count 0).
  bool _checkOverRegistrations();
  // Counts one register answer.
  void _noteRegistration();
  // Whether `queue` holds a record matching `registration` as isRegistering says.
  bool _hasRegistrationInQueue(const Registration& registration, const std::optional<RegistrationList>& queue) const;
  // The delayed steps.
  void reallySendAuthenticateRegistration();
  void reallySendRegistration();
  void reallySendDeregistration();
  void _sendDeregistration(const Registration& registration);
  // Builds and sends the record's HVX authentication request; waits (kicking the dequeue) while
  // another is in flight or the push handler has no token.
  void _sendAuthenticateRegistration(const Registration& registration);
  // The register or deregister request of the current batch: every active record of the
  // registration controller that can register, one entry per service.
  void _sendRegistrationAsDeregister(bool asDeregister);
  // The register answer: each sent record succeeds or fails by its user entry; a success answer
  // that does not mention a record fails it with error 9, its credentials kept.
  void _processRegistrationMessageSentRegistrationsDescriptionStringActionIDActionStringIsDeregisterDeliveredWithErrorResultCodeResultDictionary(
      const std::shared_ptr<HVXRegistrationMessage>& message, const RegistrationList& sentRegistrations,
      const std::string& descriptionString, const std::string& actionID, const std::string& actionString,
      bool isDeregister, const std::optional<HVXError>& error, int64_t resultCode,
      const std::optional<hvx::ValueDictionary>& resultDictionary);

  // The get-handles query: joins the query in flight for the record's user ID, or sends one.
  bool _queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(const Registration& registration,
                                                                              bool allowPasswordPrompt,
                                                                              ValidatedEmailsCompletion completion);
  // Applies a get-handles answer to the records that waited for it (result 0 vetted handles and
  // own handle, 5000 a new account authentication or a failure, any other a failure).
  void _processGetHandlesMessageRegistrationsDeliveredWithErrorResultCodeResultDictionaryAllowPasswordPrompt(
      const std::shared_ptr<HVXBaseMessage>& message, const RegistrationList& registrations,
      const std::optional<HVXError>& error, int64_t resultCode,
      const std::optional<hvx::ValueDictionary>& resultDictionary, bool allowPasswordPrompt);

  // The notifications: list changes, record changes, event, listeners, metric, kick.
  void _notifyHVXAuthenticationSuccess(const Registration& registration);
  void _notifyProvisionFailureResponseCodeRegistrationErrorErrorFatalInfo(const Registration& registration,
                                                                          int64_t responseCode,
                                                                          int64_t registrationError,
                                                                          const std::optional<HVXError>& error,
                                                                          bool fatal, const hvx::Value& info);
  void _notifyRegistrationSuccess(const Registration& registration);
  void _notifyRegistrationFailureResponseCodeRegistrationErrorErrorInfo(const Registration& registration,
                                                                        int64_t responseCode,
                                                                        int64_t registrationError,
                                                                        const std::optional<HVXError>& error,
                                                                        const hvx::Value& info);
  void _notifyAllSuccessfulRegistrations(const RegistrationList& registrations);
  void _notifyEmailQuerySuccessEmailInfo(const Registration& registration, const hvx::Value::Array& emailInfo);
  void _notifyEmailQueryFailureResponseCodeRegistrationErrorErrorInfo(const Registration& registration,
                                                                      int64_t responseCode, int64_t registrationError,
                                                                      const std::optional<HVXError>& error,
                                                                      const hvx::Value& info);

  // ---- state, for the request builders and tests ----
  const std::optional<RegistrationList>& queuedAuthentications() const { return queuedAuthentications_; }
  const RegistrationList& currentAuthentications() const { return currentAuthentications_; }
  const std::optional<RegistrationList>& queuedRegistrations() const { return queuedRegistrations_; }
  RegistrationList& currentRegistrations() { return currentRegistrations_; }
  const RegistrationList& currentRegistrations() const { return currentRegistrations_; }
  bool pendingDeregistration() const { return pendingDeregistration_; }
  void setPendingDeregistration(bool pending) { pendingDeregistration_ = pending; }
  uint64_t registrations() const { return registrations_; }
  void setDateLastRegistered(std::optional<hvx::Date> date) { dateLastRegistered_ = date; }
  const std::shared_ptr<PXMessageDelivery>& httpMessageDelivery() const { return httpMessageDelivery_; }
  // The records waiting for a get-handles answer, by user ID; none while nothing waits.
  const std::optional<std::map<std::string, RegistrationList>>& currentGetHandlesRegistrations() const {
    return currentGetHandlesRegistrations_;
  }
  // How many completion blocks wait for get-handles answers, over every record.
  size_t pendingGetHandlesBlockCount() const;
  // The delay of the next authentication retry of a record whose credential was kept; none while
  // no retry is pending for it.
  std::optional<double> pendingAuthenticationRetryDelay(const Registration& registration) const;

 private:
  struct AuthenticationRetry {
    Registration registration;
    double delay = 0;       // of the retry now pending
    double nextDelay = 0;   // of the one after it
  };

  HVXVexloHVXRegistrationCenter() = default;
  void init();

  void runDequeuePass();
  void throttleRetryFired();
  void handleAuthenticationAnswer(const Registration& registration, const std::shared_ptr<HVXBaseMessage>& message,
                                  const std::optional<HVXError>& error, int64_t resultCode,
                                  const std::optional<hvx::ValueDictionary>& response);
  void authenticationSucceeded(const Registration& registration, const hvx::Data& certificate,
                               const std::string& userID);
  int64_t overriddenProvisionResponseCode(int64_t resultCode);
  int64_t overriddenRegistrationResponseCode(int64_t resultCode, const std::string& descriptionString,
                                             HVXRegistrationMessage* message);
  void registerAnswerSucceeded(const std::shared_ptr<HVXRegistrationMessage>& message,
                               const RegistrationList& sentRegistrations, const std::optional<HVXError>& error);
  void registerAnswerFailed(const std::shared_ptr<HVXRegistrationMessage>& message,
                            const RegistrationList& sentRegistrations, const std::optional<HVXError>& error,
                            int64_t resultCode);
  void registeredRecord(const Registration& registration, const hvx::ValueDictionary& user,
                        const std::optional<hvx::Date>& nextRegistrationDate, bool c2k,
                        const std::shared_ptr<HVXRegistrationMessage>& message, const std::optional<HVXError>& error,
                        const hvx::Value& info);
  // The failure notification; `keepCredentials` leaves the record's registration data as it is.
  void notifyRegistrationFailure(const Registration& registration, int64_t responseCode, int64_t registrationError,
                                 const std::optional<HVXError>& error, const hvx::Value& info, bool keepCredentials);
  // The record's credential was kept after a failure that may pass: its authentication is queued
  // again later.
  void scheduleAuthenticationRetry(const Registration& registration);
  void cancelAuthenticationRetries(const Registration& registration);
  void forgetAuthenticationRetry(const std::string& guid);
  void retryAuthentication(const std::string& guid);
  double maxAuthenticationRetryDelay() const;

  void logStateLines(bool console);
  void handleGetHandlesAnswer(const std::string& userID, bool allowPasswordPrompt,
                              const std::shared_ptr<HVXBaseMessage>& message, const std::optional<HVXError>& error,
                              int64_t resultCode, const std::optional<hvx::ValueDictionary>& resultDictionary);
  void hardDeregistrationAnswered(const std::shared_ptr<HVXBaseMessage>& message, const std::string& guid,
                                  const std::optional<HVXError>& error, int64_t resultCode,
                                  const std::optional<hvx::ValueDictionary>& resultDictionary);
  // The report's push token, registration certificate, identity key and reporting URI.
  void fillReport(PXHVXMessage& report, const std::string& selfURI, const Registration& registration);

  std::optional<RegistrationList> queuedAuthentications_;
  RegistrationList currentAuthentications_;
  std::optional<RegistrationList> queuedRegistrations_;
  RegistrationList currentRegistrations_;
  hvx::ListenerList<HVXVexloHVXRegistrationCenterListener> handlers_;
  bool pendingDequeue_ = false;
  bool pendingDeregistration_ = false;
  bool pendingThrottleRetry_ = false;
  uint64_t registrations_ = 0;
  std::optional<hvx::Date> accountingHour_;
  std::optional<hvx::Date> dateSentLastHTTPMessage_;
  std::optional<hvx::Date> dateLastRegistered_;
  std::optional<bool> overrideProvisionResponseCode_;
  std::optional<bool> overrideRegistrationResponseCode_;
  std::optional<RegistrationList> successfulRegistrations_;
  std::map<std::string, AuthenticationRetry> authenticationRetries_;  // by record guid
  std::optional<std::map<std::string, RegistrationList>> currentGetHandlesRegistrations_;  // by user ID
  std::optional<std::map<std::string, std::vector<ValidatedEmailsCompletion>>> currentGetHandlesBlocks_;  // by guid
  std::shared_ptr<PXMessageDelivery> httpMessageDelivery_;
  std::shared_ptr<HVXPushHandler> pushHandler_;
  std::shared_ptr<::HVXGetDependentRegistrationsCenter> gdrCenter_;
};

}  // namespace hvx::regcontroller
