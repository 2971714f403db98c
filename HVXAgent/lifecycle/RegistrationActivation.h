#pragma once

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"

namespace hvx::lifecycle {

// Switching an account's registration on and off. Activation makes the account a listener of
// the system monitor, the registration controller and the three centers, gives it a push handler
// of its own that accepts registration pushes, rebuilds its record and then registers, checks
// or leaves it; a record the device cannot support undoes all of that and disables the account
// (not as the user would). Deactivation deregisters a registered record (else forgets it) and
// releases everything activation took. Ad hoc and Local accounts only flip the active flag.
// Main queue.
class RegistrationActivation final : public ActivationOperations {
 public:
  // The debugging setting that purges every stored registration record at the next activation.
  static constexpr const char* kOverridesDomain = "com.vexlo.conference";
  static constexpr const char* kForcePurgeRegistrationDataKey = "ForcePurgeRegistrationData";
  static constexpr const char* kNimbroPairingService = "com.vexlo.private.ferrix.nimbropairing";

  explicit RegistrationActivation(const RegistrationParts& parts) : parts_(parts) {}

  void activateRegistration(const Account& account) override;
  void deactivateRegistration(const Account& account) override;
  void stopRegistrationAgent(const Account& account) override;
  void acceptIncomingPushes(const Account& account) override;
  void ignoreIncomingPushes(const Account& account) override;
  void systemDidFinishMigration(const Account& account) override;
  void systemDidStartBackup(const Account& account) override;
  void systemRestoreStateDidChange(const Account& account) override;

 private:
  void listen(const Account& account);
  void stopListening(const Account& account);
  // The push switch off and the push manager's tracking of the account ended.
  void releasePushes(const Account& account);
  void reregisterUnlessCreatedDuringSetup(const Account& account);
  void writeServer(const Account& account);

  const RegistrationParts& parts_;
};

// What an account whose registration just became active does with its record: a record that
// needs migration registers, a registered device checks its registration, a record with nothing
// to register is left alone, any other registers; then the registration is refreshed for the
// clients. Main queue.
void registerCheckOrLeave(const RegistrationParts& parts, const Account& account);

}  // namespace hvx::lifecycle
