#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"

// The registration push manager: carries out the directory server's re-register pushes on the
// accounts. It tracks the accounts whose registration is active and accepts pushes while it
// tracks at least one. Created on first use during the daemon's deferred start-up, right after
// the registration controller. Main queue.
class HVXDRegistrationPushManager : public hvx::SharedInstance<HVXDRegistrationPushManager> {
 public:
  virtual ~HVXDRegistrationPushManager() = default;

  // Called by an account's registration side when its registration becomes active, and when it
  // stops being active or the account goes away. The IDs form a set; none changes nothing.
  virtual void startTrackingRegisteredAccountID(const std::optional<std::string>& accountID) = 0;
  virtual void stopTrackingRegisteredAccountID(const std::optional<std::string>& accountID) = 0;
  // Runs the re-register handling as for a push of command 32 with these values (the client
  // request that asks for it checks the caller first).
  virtual void fakeIncomingPushForUserIDStyleService(const std::optional<std::string>& userID,
                                                     const std::optional<int64_t>& style,
                                                     const std::optional<std::string>& service) = 0;
};
