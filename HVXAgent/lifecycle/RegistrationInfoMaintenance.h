#pragma once

#include <memory>
#include <vector>

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"
#include "platform/notifications/NotificationObserverToken.h"

namespace hvx::lifecycle {

// The account's record kept right: whether it still fits the account and its replacement (the
// keychain store's record of the same kind, else a new one filled from the account), the
// registration check that forces a server registration when the versions, the key pair or the
// public data changed (or the "ForceSMSRegistration" / "ForceRegistration" overrides ask), the
// caller ID of a phone record, the vetted aliases, the ad hoc service names, and the four
// device-center notifications. Main queue.
class RegistrationInfoMaintenance final : public RegistrationRecordOperations {
 public:
  // The debugging overrides, read from trusted preference files only and cleared once acted on.
  static constexpr const char* kOverridesDomain = "com.vexlo.conference";
  static constexpr const char* kForceSMSRegistrationKey = "ForceSMSRegistration";
  static constexpr const char* kForceRegistrationKey = "ForceRegistration";

  explicit RegistrationInfoMaintenance(const RegistrationParts& parts) : parts_(parts) {}
  ~RegistrationInfoMaintenance() override;

  int64_t neededRegistrationType(const Account& account) override;
  bool rebuildRegistrationInfo(const Account& account, bool rebuild) override;
  void checkRegistration(const Account& account) override;
  void updatePhoneNumberCallerID(const Account& account) override;
  void updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(const Account& account,
                                                               const std::optional<std::vector<std::string>>& vetted,
                                                               const std::optional<hvx::Value>& emailInfo,
                                                               bool addToCurrentHandlesIfNeeded) override;
  void refreshAdHocServiceNames(const Account& account) override;
  bool isDeviceRegistered(const Account& account) override;
  bool isDeviceAuthenticated(const Account& account) override;
  // The accounts that observe are held weakly; one observer per notification name serves them
  // all, so a notification that concerns the device (a rebuilt identity) is acted on once.
  void registerForDeviceCenterNotifications(const Account& account) override;
  void deregisterDeviceCenterNotifications(const Account& account) override;

  // The notification handlers, run for every observing account.
  void _registrationAbilityChanged();
  void _identityReloaded();
  void _identityRegenerated();
  void _keychainMigrationComplete();

 private:
  // Steps 3 to 8 of the fit test: true when the record no longer fits (logged).
  bool needsRebuild(const Account& account);
  void replaceRegistrationInfo(const Account& account);
  void fillNewRegistrationInfo(const Account& account);
  void finishRegistrationInfo(const Account& account);
  void repairFromPasswordStore(const Account& account);
  void keychainMigrationCompleted(const Account& account);
  std::vector<Account> observingAccounts();

  const RegistrationParts& parts_;
  std::vector<std::weak_ptr<::HVXDAccount>> observing_;
  std::vector<platform::NotificationObserverToken> tokens_;
  bool purgingIdentity_ = false;
};

}  // namespace hvx::lifecycle
