// Authentication from its start to a token or a password: the stored token, a renewed one, the
// stored password or the user's answer to a prompt.
#include <utility>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace hvx::authentication {

namespace {

// Treats an absent value and an empty one alike, so an empty token, password or user name from the
// password manager counts as none.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }
bool present(const std::optional<hvx::SensitiveString>& secret) { return secret && !secret->empty(); }

std::string deviceInformation() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device ? device->deviceInformationString() : std::string();
}

// The login the password manager's requests name: prefix stripped, lower case.
std::string strippedLogin(const std::string& login) { return hvx::asciiLowercase(QLStripLoginID(login)); }

}  // namespace

// Starts an authentication and returns before it is finished; the outcome arrives later through
// the success or failure event. The result only tells whether an attempt is under way: false for a
// null record or a missing e-mail, true otherwise, including when an earlier attempt is still
// running.
bool HVXVexloIDRegistrationCenter::_sendAuthenticationRequestForceNew(const Registration& registration,
                                                                       bool forceNew) {
  if (!registration) {
    QLWarn(kAuthenticationLog, "No registration info to authenticate");
    return false;
  }
  // Only a record that has not got past waiting for authentication is moved on. One with a later
  // status keeps it, so authenticating it again does not set it back.
  if (registration->registrationStatus() <= HVXDRegistrationStatusWaitingForAuthentication) {
    registration->setRegistrationStatus(HVXDRegistrationStatusWaitingForAuthenticationResponse);
  }
  // Fails before the record joins the authenticating list, so there is no entry to take out for
  // this case.
  if (!present(registration->email())) {
    QLLog(kAuthenticationLog, "No email present for registration: %@", registration);
    _notifyAuthenticationFailureResponseCodeErrorInfo(registration, 1, kRegistrationErrorInvalidLogin, hvx::Value());
    return false;
  }
  // A second call joins the attempt already running, and its forceNew is not looked at: a forced
  // call made during an ordinary one starts no renewal.
  if (_registrationIsAuthenticating(registration)) {
    QLLog(kAuthenticationLog, "Not adding this to the queue, we're already trying to authenticate: %@", registration);
    return true;
  }
  // Added before the password manager is asked, so that the duplicate check above already sees the
  // record while the answer is pending.
  authenticating_.push_back(registration);
  QLLog(kAuthenticationLog, "Fetching password for: %@  (Environment: %@)", registration, deviceInformation());
  // With token requests available, forceNew skips the stored token, and the ordinary path needs no
  // fallback because its completion can renew by itself. Without them, forceNew changes nothing:
  // the stored token is tried first and the password comes next.
  if (passwords_->supportsAuthTokenRequests()) {
    if (forceNew) {
      _renewTokenForRegistrationInfo(registration);
    } else {
      _fetchTokenForRegistrationInfoFailureBlock(registration, nullptr);
    }
  } else {
    // The callback holds the center weakly, so a pending answer does not keep it alive; the record
    // is held strongly and outlives the wait.
    std::weak_ptr<HVXVexloIDRegistrationCenter> weak = weakSelf();
    _fetchTokenForRegistrationInfoFailureBlock(registration, [weak, registration] {
      QLLog(kAuthenticationLog, " => No token found, starting password fetch: %@", registration);
      if (auto self = weak.lock()) self->_fetchPasswordForRegistrationInfo(registration);
    });
  }
  return true;
}

// Looks up the stored token and picks one of three ways on. A token with a profile ID finishes the
// authentication. An answer that names a user but has no usable token leads to a failure by
// status, or to a renewal when there is no status. An answer without a user name runs the
// fallback, or fails if there is none.
void HVXVexloIDRegistrationCenter::_fetchTokenForRegistrationInfoFailureBlock(const Registration& registration,
                                                                              hvx::UniqueFunction<void()> fallback) {
  if (!registration) {
    QLLog(kAuthenticationLog, "Empty registration info supplied for password fetch, bailing");
    if (fallback) fallback();
    return;
  }
  QLLog(kAuthenticationLog, "Starting token fetch for %@", registration);
  std::weak_ptr<HVXVexloIDRegistrationCenter> weak = weakSelf();
  passwords_->fetchAuthTokenForProfileIDUsernameService(
      registration->profileID(), lowercaseLogin(registration), registration->serviceType().value_or(std::string()),
      [weak, registration, fallback = std::move(fallback)](const StoredTokenAnswer& answer) mutable {
        std::shared_ptr<HVXVexloIDRegistrationCenter> self = weak.lock();
        // Once the center is gone the answer is dropped without an event, and the fallback does
        // not run either.
        if (!self) return;
        QLLog(kAuthenticationLog, "Token fetcher finished for registration info: %@", registration);
        std::optional<std::string> profileID = answer.profileID;
        // The answer's own profile ID wins. For an account record, a token that comes without one
        // is paired with the ID already on the record: token T, no ID in the answer and P1 on the
        // record succeeds with P1. A record of another type goes on as if no usable token had been
        // found.
        if (!profileID && registration->registrationType() == kHVXRegistrationTypeAccount) {
          profileID = registration->profileID();
        }
        if (present(profileID) && present(answer.token)) {
          QLLog(kAuthenticationLog, " We have a token, just sending auth");
          self->_noteSuccessfulTokenProfileIDSelfIDForRegistrationInfoWasFetched(*answer.token, *profileID,
                                                                                answer.selfHandle, registration, true);
          return;
        }
        const hvx::Value info(answer.info);
        if (present(answer.username)) {
          const bool hadFallback = static_cast<bool>(fallback);
          if (fallback) fallback();
          // A status rules out a renewal. Without a fallback, 5103 and 5100 are reported under
          // their own codes, while a status such as 7 is reported as response code 1 with the
          // invalid password error.
          if (answer.status) {
            if (*answer.status == 5103) {
              self->_notifyAuthenticationFailureResponseCodeErrorInfo(registration, 5103,
                                                                      kRegistrationErrorTokenStatus5103, info);
            } else if (*answer.status == 5100) {
              self->_notifyAuthenticationFailureResponseCodeErrorInfo(registration, 5100,
                                                                      kRegistrationErrorTokenStatus5100, info);
            } else if (!hadFallback) {
              // Nothing else would end this authentication: the record would stay queued for good.
              QLWarn(kAuthenticationLog, " ** No usable token (status %d) and nothing to fall back on, failing: %@",
                     *answer.status, registration);
              self->_notifyAuthenticationFailureResponseCodeErrorInfo(registration, 1,
                                                                      kRegistrationErrorInvalidPassword, info);
            }
            return;
          }
          QLLog(kAuthenticationLog, " ** No token found, requesting it!");
          // Does nothing where token requests are unsupported. That is the case in which
          // _sendAuthenticationRequestForceNew supplies a fallback, so the password fetch started
          // above carries the attempt on alone.
          self->_renewTokenForRegistrationInfo(registration);
          return;
        }
        QLWarn(kAuthenticationLog, " ** The token answer has an empty user name (token present: %@) for: %@",
               present(answer.token) ? "YES" : "NO", registration);
        if (fallback) {
          fallback();
        } else {
          // As above: without a fallback nothing else would end this authentication.
          self->_notifyAuthenticationFailureResponseCodeErrorInfo(registration, 1, kRegistrationErrorInvalidPassword,
                                                                  info);
        }
      });
}

// Asks the password manager for a new token without looking at the stored one. Each branch of the
// completion ends in a success or a failure event, which is what closes the attempt for the
// listeners.
void HVXVexloIDRegistrationCenter::_renewTokenForRegistrationInfo(const Registration& registration) {
  // Returns without an event, so a caller that can get here without token support must have
  // another way to finish the attempt.
  if (!passwords_->supportsAuthTokenRequests()) {
    QLLog(kAuthenticationLog, "Not renewing, we don't support auth token requests");
    return;
  }
  if (!registration) {
    QLLog(kAuthenticationLog, "Empty registration info supplied for password fetch, bailing");
    return;
  }
  QLLog(kAuthenticationLog, "Starting renew for %@", registration);
  std::weak_ptr<HVXVexloIDRegistrationCenter> weak = weakSelf();
  // The login sent here is stripped of its prefix as well as lower-cased, unlike the one in the
  // stored token lookup. The two false arguments follow the method's name: no bad password notice
  // and no forgotten password option.
  passwords_->requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPassword(
      registration->profileID(), strippedLogin(registration->email().value_or(std::string())),
      registration->serviceType().value_or(std::string()), false, false,
      [weak, registration](const RenewedTokenAnswer& answer) {
        std::shared_ptr<HVXVexloIDRegistrationCenter> self = weak.lock();
        if (!self) return;
        QLLog(kAuthenticationLog, "Received auth token response for reg: %@", registration);
        const hvx::Value info(answer.info);
        // Cancelling outweighs a token: an answer with both a token and the cancelled flag goes to
        // the next branch and is reported as cancelled.
        if (present(answer.token) && !answer.cancelled) {
          QLLog(kAuthenticationLog, " We have a token, great!");
          // A missing profile ID is passed as an empty string, which the callee skips, so the
          // record keeps the ID it has.
          self->_noteSuccessfulTokenProfileIDSelfIDForRegistrationInfoWasFetched(
              *answer.token, answer.profileID.value_or(std::string()), answer.selfHandle, registration, false);
        } else if (answer.cancelled) {
          QLLog(kAuthenticationLog, " ** user cancelled, bailing");
          self->_notifyAuthenticationFailureResponseCodeErrorInfo(registration, 1, kRegistrationErrorCancelled,
                                                                  hvx::Value());
        } else if (answer.status == 5103) {
          self->_notifyAuthenticationFailureResponseCodeErrorInfo(registration, 5103, kRegistrationErrorTokenStatus5103,
                                                                  info);
        } else if (answer.status == 5100) {
          self->_notifyAuthenticationFailureResponseCodeErrorInfo(registration, 5100, kRegistrationErrorTokenStatus5100,
                                                                  info);
        } else {
          QLWarn(kAuthenticationLog, " ** empty token, bailing");
          self->_notifyAuthenticationFailureResponseCodeErrorInfo(registration, 1, kRegistrationErrorInvalidPassword,
                                                                  info);
        }
      });
}

// The way taken when the password manager cannot ask for tokens. It makes up to two asynchronous
// steps: the stored password is sent straight away if there is one, otherwise the user is
// prompted. Either password goes to reallySendAuthenticationPassword, so the server's answer is
// handled the same way for both.
void HVXVexloIDRegistrationCenter::_fetchPasswordForRegistrationInfo(const Registration& registration) {
  if (!registration) {
    QLLog(kAuthenticationLog, "Empty registration info supplied for password fetch, bailing");
    return;
  }
  QLLog(kAuthenticationLog, "Starting password fetch for %@", registration);
  std::weak_ptr<HVXVexloIDRegistrationCenter> weak = weakSelf();
  passwords_->fetchPasswordForProfileIDUsernameService(
      registration->profileID(), lowercaseLogin(registration), registration->serviceType().value_or(std::string()),
      [weak, registration](const StoredPasswordAnswer& answer) {
        std::shared_ptr<HVXVexloIDRegistrationCenter> self = weak.lock();
        if (!self) return;
        QLLog(kAuthenticationLog, "Password fetcher finished for registration info: %@", registration);
        // An empty stored password counts as none and leads to the prompt, not to a request that
        // would be bound to fail.
        if (present(answer.password)) {
          QLLog(kAuthenticationLog, " We have a password, just sending auth");
          self->reallySendAuthenticationPassword(registration, answer.password);
          return;
        }
        QLLog(kAuthenticationLog, " ** No password, requesting it!");
        // With no account stored the answer names no user: the prompt names the record's login.
        const std::string username =
            strippedLogin(present(answer.username) ? *answer.username : registration->email().value_or(std::string()));
        // The prompt gets the service's display name, not the raw service type, and the three
        // flags follow the order in the method's name.
        self->passwords_->requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPassword(
            username, _displayStringForHVXRegistrationServiceType(registration->serviceType()), false, false, true,
            [weak, registration](const PasswordPromptAnswer& prompt) {
              // The prompt may stay open for long, so its callback takes the weak reference again;
              // capturing self would keep the center alive until the user answers.
              std::shared_ptr<HVXVexloIDRegistrationCenter> center = weak.lock();
              if (!center) return;
              // As with a renewed token, cancelling wins: text typed before the user cancelled is
              // not sent.
              if (present(prompt.password) && !prompt.cancelled) {
                // The password goes into this one request and nowhere else: it is not stored.
                QLLog(kAuthenticationLog, " We have a password, authenticating");
                center->reallySendAuthenticationPassword(registration, prompt.password);
              } else if (prompt.cancelled) {
                QLLog(kAuthenticationLog, " ** user cancelled, bailing");
                center->_notifyAuthenticationFailureResponseCodeErrorInfo(registration, 1, kRegistrationErrorCancelled,
                                                                          hvx::Value());
              } else {
                QLWarn(kAuthenticationLog, " ** empty result password, bailing");
                // Unlike a cancellation, which reports empty details, this failure passes on what
                // the prompt returned.
                center->_notifyAuthenticationFailureResponseCodeErrorInfo(registration, 1,
                                                                          kRegistrationErrorInvalidPassword,
                                                                          hvx::Value(prompt.info));
              }
            });
      });
}

// The shared end of the stored and the renewed token paths. It updates the record first, then
// tells the listeners, then sends the waiting requests; in another order, listeners or requests
// could meet the record with its old profile ID or token.
void HVXVexloIDRegistrationCenter::_noteSuccessfulTokenProfileIDSelfIDForRegistrationInfoWasFetched(
    const hvx::SensitiveString& token, const std::string& profileID, const std::optional<std::string>& selfID,
    const Registration& registration, bool wasFetched) {
  // A value such as a@b is taken for a login and not a profile ID. It is logged and left off the
  // record, but the authentication still counts as a success.
  if (profileID.find('@') != std::string::npos) {
    QLWarn(kAuthenticationLog, "About to insert bogus profile ID: %@  ignoring", QLTruncatedLoggingStringForString(profileID));
    // Writes only a non-empty ID that differs from the current one, so an answer without an ID
    // cannot wipe the record's.
    QLLogBacktrace(kAuthenticationLog);
  } else if (!profileID.empty() && registration->profileID() != profileID) {
    registration->setProfileID(profileID);
  }
  // An absent or empty handle leaves the one on the record untouched.
  if (present(selfID)) registration->setKSHandle(selfID);
  if (!wasFetched) {
    const std::optional<hvx::SensitiveString> current = registration->authenticationToken();
    // The setter is called only for a first or a changed token, so receiving the same token again
    // writes nothing.
    if (!current || *current != token) registration->setAuthenticationToken(token);
  }
  _notifyAuthenticationSuccess(registration);
  // Takes no record: a success for one record prompts a pass over the waiting lists as a whole,
  // not just over its own requests.
  serviceWaitingQueues();
}

}  // namespace hvx::authentication
