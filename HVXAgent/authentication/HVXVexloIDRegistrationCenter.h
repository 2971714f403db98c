#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/authentication/AuthenticationNeighbours.h"
#include "HVXAgent/authentication/AuthenticationPasswordManager.h"
#include "HVXAgent/authentication/api/HVXVexloEmailInterface.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "platform/error/HVXError.h"
#include "platform/log/SensitiveString.h"
#include "platform/notifications/ListenerList.h"
#include "platform/value/ValueDictionary.h"

class HVXBaseMessage;
class HVXProfileMessage;
class PXMessageDelivery;

namespace hvx::authentication {

// The account authentication center: proves an account record's identity to the directory
// server's account-profile service. It takes the account token from the password manager (the
// stored one, or a fresh one where those can be asked for), or sends the login and the
// password (stored, or typed by the user into a prompt) in a profile authenticate request, and
// leaves the profile ID, the token and the account's own handle on the record. It reports
// through HVXVexloIDRegistrationCenterListener and, after each success, sends the profile
// requests that waited for an authentication.
//
// The profile requests (default region, region validation, handle vetting, link and unlink)
// go out with the record's credentials, or wait in their list while the record authenticates.
// A successful vetting starts the e-mail watcher's search for the vetting message; the token it
// finds links the handle.
//
// The password typed into a prompt lives only in the one authenticate request it is sent in;
// it is never stored. Main queue: every entry point, and the completions of the password
// manager and of the delivery.
class HVXVexloIDRegistrationCenter final : public ::HVXVexloIDRegistrationCenter,
                                           public HVXVexloEmailInterfaceListener,
                                           public std::enable_shared_from_this<HVXVexloIDRegistrationCenter> {
 public:
  using Request = std::shared_ptr<HVXBaseMessage>;
  using RequestList = std::vector<Request>;
  using Registration = ::HVXVexloIDRegistrationCenter::Registration;

  // The list keys.
  static constexpr const char* kAuthenticationQueue = "AuthenticationQueue";
  static constexpr const char* kInitialContextQueue = "InitialContextQueue";
  static constexpr const char* kValidationQueue = "ValidationQueue";
  static constexpr const char* kConfirmQueue = "ConfirmQueue";
  static constexpr const char* kUnlinkQueue = "UnlinkQueue";
  static constexpr const char* kProfileValidationQueue = "ProfileValidationQueue";
  static constexpr const char* kUserAgent = "com.vexlo.invitation-registration";

  struct Dependencies {
    std::shared_ptr<AuthenticationPasswordManager> passwords;  // required
    std::shared_ptr<AuthenticationNeighbours> neighbours;      // required
    // The delivery every request goes through; null: a new HTTP delivery of the process's
    // class (PXMessageDelivery::newHTTPMessageDelivery).
    std::shared_ptr<PXMessageDelivery> messageDelivery;
    // The vetting e-mail watcher the center listens to; null: HVXVexloEmailInterface's shared
    // instance (none without one: a vetted e-mail then waits for a link by hand).
    std::shared_ptr<::HVXVexloEmailInterface> emailWatcher;
  };

  // The center over its dependencies; null when one that is required is missing. Main queue.
  static std::shared_ptr<HVXVexloIDRegistrationCenter> create(Dependencies dependencies);

  // ---- HVXVexloIDRegistrationCenter ----
  void addListener(const std::shared_ptr<HVXVexloIDRegistrationCenterListener>& listener) override;
  void removeListener(const HVXVexloIDRegistrationCenterListener* listener) override;
  bool authenticateRegistration(const Registration& registration) override;
  bool authenticateRegistrationForceNewToken(const Registration& registration, bool forceNewToken) override;
  void queryInitialInvitationContextForRegistration(const Registration& registration) override;
  bool validateRegionPhoneNumberForRegistration(const std::string& regionID, const std::string& phoneNumber,
                                                const Registration& registration) override;
  bool validateEmailForRegistration(const std::string& email, const Registration& registration) override;
  bool linkHandleVettingTokenForRegistration(const std::string& handle,
                                             const std::optional<hvx::SensitiveString>& vettingToken,
                                             const Registration& registration) override;
  bool unlinkHandleForRegistration(const std::string& handle, const Registration& registration) override;
  bool removeEmailForRegistration(const std::string& email, const Registration& registration) override;

  // ---- HVXVexloEmailInterfaceListener: the watcher found a vetting token; links the handle ----
  void centerFoundEmailVettingTokenForRegistrationInfo(::HVXVexloEmailInterface& watcher, const std::string& email,
                                                       const hvx::SensitiveString& vettingToken,
                                                       const Registration& registration) override;
  void cancelActionsForRegistrationInfo(const Registration& registration) override;

  // ---- The waiting lists ----
  // The requests (for "AuthenticationQueue": none, see registrationIsAuthenticating) waiting
  // under `key`; empty for an empty or unknown key.
  RequestList _queueForKey(const std::string& key) const;
  // Replaces the requests of `key`; an empty list removes the key. Nothing for an empty key.
  void _setQueueForKey(RequestList list, const std::string& key);
  // Whether the record is in "AuthenticationQueue" (compared by isEqual).
  bool _registrationIsAuthenticating(const Registration& registration) const;
  // The records in "AuthenticationQueue", in order.
  const std::vector<Registration>& authenticatingRegistrations() const { return authenticating_; }

  const std::shared_ptr<PXMessageDelivery>& messageDelivery() const { return messageDelivery_; }

  // Sends the profile authenticate request with the record's login and `password`; an empty
  // password fails the record (error 17) without sending. True. No record: a registration
  // event, and nothing else (no one to tell).
  bool reallySendAuthenticationPassword(const Registration& registration,
                                        const std::optional<hvx::SensitiveString>& password);

  // The display name of a service in the password prompt: "Pellux", "Qalmo" or "Nimbro".
  static std::string _displayStringForHVXRegistrationServiceType(const std::optional<std::string>& serviceType);

 private:
  explicit HVXVexloIDRegistrationCenter(Dependencies dependencies);

  // Authentication (HVXVexloIDRegistrationCenterCredentials.cpp).
  bool _sendAuthenticationRequestForceNew(const Registration& registration, bool forceNew);
  void _fetchTokenForRegistrationInfoFailureBlock(const Registration& registration, hvx::UniqueFunction<void()> fallback);
  void _renewTokenForRegistrationInfo(const Registration& registration);
  void _fetchPasswordForRegistrationInfo(const Registration& registration);
  void _noteSuccessfulTokenProfileIDSelfIDForRegistrationInfoWasFetched(const hvx::SensitiveString& token,
                                                                       const std::string& profileID,
                                                                       const std::optional<std::string>& selfID,
                                                                       const Registration& registration,
                                                                       bool wasFetched);

  // The authenticate request's answer (HVXVexloIDRegistrationCenterRequests.cpp).
  void _processAuthenticationMessageDeliveredWithErrorResultCodeResultDictionary(const Request& message,
                                                                                const std::optional<HVXError>& error,
                                                                                int64_t resultCode);
  void _serviceQueueForKey(const std::string& key);
  void serviceWaitingQueues();
  void _removeMessageForRegistrationFromQueueForKey(const Registration& registration, const std::string& key);

  // The profile requests (HVXVexloIDRegistrationCenterProfile.cpp).
  // An account record (type 1) without its account token or profile ID.
  static bool _registrationNeedsAuthentication(const Registration& registration);
  void _queryInitialInvitationContextForRegistration(const Registration& registration);
  void _validateRegionIDPhoneNumberRegistration(const std::string& regionID, const std::string& phoneNumber,
                                                const Registration& registration);
  void _sendValidationForEmailRegistration(const std::string& email, const Registration& registration);
  void _sendUnlinkForHandleRegistration(const std::string& handle, const Registration& registration);
  void _sendConfirmationForEmailVettingTokenRegistration(const std::string& email,
                                                         const std::optional<hvx::SensitiveString>& vettingToken,
                                                         const Registration& registration);
  using ResponseProcessor = void (HVXVexloIDRegistrationCenter::*)(const Request&, const std::optional<HVXError>&,
                                                                   int64_t);
  // The fields every profile request carries, and the completion that hands its answer to
  // `processor`.
  void prepareProfileRequest(HVXProfileMessage& message, const Registration& registration, ResponseProcessor processor);
  // Parks the request under `key` (and starts the record's authentication) while the record
  // needs one; sends it otherwise, logging `sendLine`.
  void sendOrPark(const Request& request, const Registration& registration, const char* key,
                  const std::string& sendLine);

  // Their answers (HVXVexloIDRegistrationCenterProfileAnswers.cpp).
  void _processDefaultInvitationContextMessage(const Request& message, const std::optional<HVXError>& error,
                                               int64_t resultCode);
  void _processRegionValidationMessage(const Request& message, const std::optional<HVXError>& error,
                                       int64_t resultCode);
  void _processValidateHandleRequestMessage(const Request& message, const std::optional<HVXError>& error,
                                            int64_t resultCode);
  void _processLinkHandleMessage(const Request& message, const std::optional<HVXError>& error, int64_t resultCode);
  void _processUnlinkHandleMessage(const Request& message, const std::optional<HVXError>& error, int64_t resultCode);
  // Result 5000 of a profile request: the record's token dropped, and a new one (or the
  // password) asked for.
  void dropTokenAndRenew(const Registration& registration);
  int64_t overriddenEmailValidationResponseCode(int64_t resultCode, HVXBaseMessage& message);

  // Their events (HVXVexloIDRegistrationCenterProfileEvents.cpp).
  void _notifyInitialRegionQueryDone(const Registration& registration);
  void _notifyRegionValidationSuccess(const Registration& registration, const std::string& regionID,
                                      const std::optional<std::string>& phoneNumber, const hvx::Value& extraContext,
                                      bool verified);
  void _notifyRegionValidationFailure(const Registration& registration, int64_t responseCode, int64_t error,
                                      const hvx::Value& info, const std::optional<HVXError>& deliveryError);
  void _notifyEmailValidationSuccess(const Registration& registration, const std::string& email);
  void _notifyEmailValidationFailure(const Registration& registration, const std::string& email, int64_t responseCode,
                                     int64_t error, const hvx::Value& info,
                                     const std::optional<HVXError>& deliveryError);
  void _notifyLinkConfirmationSuccess(const Registration& registration, const std::string& email);
  void _notifyLinkConfirmationFailure(const Registration& registration, const std::string& email,
                                      int64_t responseCode, int64_t error, const hvx::Value& info,
                                      const std::optional<HVXError>& deliveryError);
  void _notifyUnlinkSuccess(const Registration& registration, const std::string& handle);
  void _notifyUnlinkFailure(const Registration& registration, const std::string& handle, int64_t responseCode,
                            int64_t error, const hvx::Value& info, const std::optional<HVXError>& deliveryError);
  void _notifyRegistrationRequired(const Registration& registration);

  // The alerts of results 5029 and 5047 (AccountAuthenticationAlerts.cpp).
  void _handleServerResponseRegistration(int64_t resultCode, const Registration& registration);
  static void _postUserNotificationWithTitleMessageIdentifierCompletionHandler(
      const std::string& title, const std::string& message, const std::string& identifier,
      hvx::UniqueFunction<void(int64_t response)> completion);

  // The events (HVXVexloIDRegistrationCenterEvents.cpp).
  void _notifyAuthenticationSuccess(const Registration& registration);
  void _notifyAuthenticationFailureResponseCodeErrorInfo(const Registration& registration, int64_t responseCode,
                                                         int64_t registrationError, const hvx::Value& info,
                                                         const std::optional<HVXError>& deliveryError = std::nullopt);
  // Logs and answers true when the record's events are not to be delivered.
  static bool eventSuppressedForDisabled(const Registration& registration, const char* event);
  void removeFromAuthenticationQueue(const Registration& registration);

  std::weak_ptr<HVXVexloIDRegistrationCenter> weakSelf() { return weak_from_this(); }

  const std::shared_ptr<AuthenticationPasswordManager> passwords_;
  const std::shared_ptr<AuthenticationNeighbours> neighbours_;
  std::shared_ptr<PXMessageDelivery> messageDelivery_;
  hvx::ListenerList<HVXVexloIDRegistrationCenterListener> handlers_;
  std::vector<Registration> authenticating_;     // "AuthenticationQueue"
  std::map<std::string, RequestList> queues_;    // the five lists of waiting requests
  std::shared_ptr<::HVXVexloEmailInterface> emailWatcher_;
  std::optional<bool> overrideEmailValidationResponseCode_;  // read once
};

// The account token's holder: the record's login in lower case, as the password manager keys it.
std::string lowercaseLogin(const std::shared_ptr<HVXVexloRegistration>& registration);

}  // namespace hvx::authentication
