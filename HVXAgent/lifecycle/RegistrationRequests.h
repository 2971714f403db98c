#pragma once

#include <memory>

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"

namespace hvx::lifecycle {

// Registering, authenticating and deregistering an account's record with the registration
// controller and the account authentication center, after the checks of each operation (active,
// not ad hoc or forwarded to the primary account, not Local); the 60 s backup-check retry while
// the device is not set up; the wait for a push token and the first-lock deferral; starting
// over (re-register, re-identify, re-provision, re-authenticate); password and credential
// changes. Main queue.
class RegistrationRequests final : public RegistrationRequestOperations {
 public:
  static constexpr double kBackupCheckInterval = 60.0;
  static constexpr const char* kBackupCheckTimerName = "com.vexlo.halvixd-backup-check";

  explicit RegistrationRequests(const RegistrationParts& parts) : parts_(parts) {}

  // ---- RegistrationRequests.cpp ----
  void registerAccount(const Account& account) override;
  void _registerAccount(const Account& account) override;
  void _retryRegister(const Account& account) override;
  void authenticateAccount(const Account& account) override;
  void _authenticateAccount(const Account& account) override;
  void unregisterAccount(const Account& account) override;
  void _unregisterAccount(const Account& account) override;
  // ---- RegistrationRestarts.cpp ----
  void _reregister(const Account& account) override;
  void reregisterAndReidentify(const Account& account, bool reidentify) override;
  void reregisterAndReProvision(const Account& account) override;
  void reregister(const Account& account) override;
  void reIdentify(const Account& account) override;
  void _reAuthenticate(const Account& account) override;
  // ---- CredentialUpdates.cpp ----
  void passwordUpdated(const Account& account) override;
  void updateAuthorizationCredentialsToken(const Account& account, const std::optional<std::string>& profileID,
                                           const std::optional<std::string>& token) override;

 private:
  void startBackupCheckTimer(const Account& account);

  const RegistrationParts& parts_;
  // Timers outlive nothing: a firing after this object is gone finds the token expired.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace hvx::lifecycle
