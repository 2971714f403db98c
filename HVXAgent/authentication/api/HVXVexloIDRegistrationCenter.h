#pragma once

#include <memory>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenterListener.h"
#include "platform/instances/SharedInstance.h"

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
  // fresh tokens can be asked for. By default, a center that cannot: as authenticateRegistration.
  virtual bool authenticateRegistrationForceNewToken(const Registration& registration, bool forceNewToken) {
    (void)forceNewToken;
    return authenticateRegistration(registration);
  }

  // Asks the server for the account's initial region (its default invitation context); the
  // answer arrives as centerSucceededInitialRegionQuery.
  virtual void queryInitialInvitationContextForRegistration(const Registration& registration) = 0;

  // Drops the record's waiting profile requests and its authentication in progress; nothing for
  // null.
  virtual void cancelActionsForRegistrationInfo(const Registration& registration) = 0;
};
