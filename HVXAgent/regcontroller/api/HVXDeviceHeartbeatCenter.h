#pragma once

#include <string>

#include "platform/instances/SharedInstance.h"

// The device heartbeat: keeps the lists of the user's other devices (the dependent
// registrations) fresh by asking for each user's list again when it expires. Main queue.
class HVXDeviceHeartbeatCenter : public hvx::SharedInstance<HVXDeviceHeartbeatCenter> {
 public:
  virtual ~HVXDeviceHeartbeatCenter() = default;

  // Runs once (later calls do nothing): rebuilds the expiry map from the accounts, logs its
  // state, asks for the lists when no account has an expiry yet and removes the credential-store
  // item the heartbeat no longer uses. The daemon calls it right after the stored accounts are
  // loaded.
  virtual void setup() = 0;
  // Rebuilds the expiry map from the accounts (the first enabled, registered account of each
  // user decides) and re-arms the timer; ignored before setup.
  virtual void accountsChanged() = 0;
  // Forgets the user's expiry: the user's list is asked for again 60 s from now.
  virtual void resetExpiryForUser(const std::string& userID) = 0;
};
