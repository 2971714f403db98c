#pragma once

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"

namespace hvx::lifecycle {

// The account registration status (-1 failed, 1 unregistered, 2 authenticating, 3
// authenticated, 4 registering, 5 registered; 0 read when none is stored): stored in the
// account's registration-info dictionary by one setter, derived from the record's status, with
// the registration controller's lists, the server heartbeat, the device heartbeat and the
// registry's device maps brought in line. Main queue.
class AccountRegistrationStatus final : public RegistrationStatusOperations {
 public:
  // How long the re-registration for missing identity keys waits.
  static constexpr double kMissingKeysReregisterDelay = 1.0;

  explicit AccountRegistrationStatus(const RegistrationParts& parts) : parts_(parts) {}

  void setRegistrationStatusErrorAlertInfo(const Account& account, int64_t status, int64_t error,
                                           const std::optional<hvx::Value>& alertInfo) override;
  void updateRegistrationStatusWithErrorInfo(const Account& account, int64_t error,
                                             const std::optional<hvx::Value>& info) override;

 private:
  // The first part of the derivation, for a registered record: demotes an account record that
  // lacks aliases or its KS handle, carries a phone record's number into the vetted aliases and
  // schedules one re-registration when the identity keys are missing.
  void checkRegisteredRecord(const Account& account);
  void scheduleReregisterForMissingKeys(const Account& account);

  const RegistrationParts& parts_;
};

}  // namespace hvx::lifecycle
