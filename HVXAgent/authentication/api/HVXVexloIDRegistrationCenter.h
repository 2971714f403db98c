#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenterListener.h"
#include "platform/instances/SharedInstance.h"
#include "platform/log/SensitiveString.h"

class HVXVexloRegistration;

// The account authentication center: proves an account record's identity with an account
// token (stored, renewed or from the user's password) and runs the account's profile requests.
// It reports through HVXVexloIDRegistrationCenterListener. Main queue.
class HVXVexloIDRegistrationCenter : public hvx::SharedInstance<HVXVexloIDRegistrationCenter> {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  virtual ~HVXVexloIDRegistrationCenter() = default;

  // Adds a listener unless that very object is present (held weakly); removes that very object.
  virtual void addListener(const std::shared_ptr<HVXVexloIDRegistrationCenterListener>& listener) = 0;
  virtual void removeListener(const HVXVexloIDRegistrationCenterListener* listener) = 0;

  // Starts the record's account authentication. True when started; false when the record has
  // no login to authenticate.
  virtual bool authenticateRegistration(const Registration& registration) = 0;
  // The same, asking for a fresh token instead of the stored one when `forceNewToken` is set and
  // fresh tokens can be asked for (a center that cannot: as authenticateRegistration).
  virtual bool authenticateRegistrationForceNewToken(const Registration& registration, bool forceNewToken) = 0;

  // Asks the server for the account's initial region (its default invitation context); the
  // answer arrives as centerSucceededInitialRegionQuery.
  virtual void queryInitialInvitationContextForRegistration(const Registration& registration) = 0;

  // The account's profile requests. Each is sent with the record's account credentials, or
  // waits for the record's authentication; its answer reaches the listeners. Each answers true
  // once the request is taken (a center that runs no profile requests: true, doing nothing).
  //   validateRegionPhoneNumber: checks a region and base phone number;
  //   validateEmail: has the server mail a vetting message to the handle;
  //   linkHandle: links a vetted handle with its vetting token;
  //   unlinkHandle: removes a handle from the account;
  //   removeEmail: drops the handle from the record here, then asks for a registration (or an
  //   authentication, for a record without token).
  virtual bool validateRegionPhoneNumberForRegistration(const std::string& regionID,
                                                        const std::string& phoneNumber, const Registration&) = 0;
  virtual bool validateEmailForRegistration(const std::string& email, const Registration&) = 0;
  virtual bool linkHandleVettingTokenForRegistration(const std::string& handle,
                                                     const std::optional<hvx::SensitiveString>& vettingToken,
                                                     const Registration&) = 0;
  virtual bool unlinkHandleForRegistration(const std::string& handle, const Registration&) = 0;
  virtual bool removeEmailForRegistration(const std::string& email, const Registration&) = 0;

  // Drops the record's waiting profile requests and its authentication in progress; nothing for
  // null.
  virtual void cancelActionsForRegistrationInfo(const Registration& registration) = 0;
};
