#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/ValidateCredentialsAnswer.h"
#include "platform/instances/SharedInstance.h"

class HVXDAccount;

namespace hvx::accounts {

// The account's registration behaviour (status machine, aliases, re-registration, handle and
// dependent-registration checks), kept apart from the record: the account forwards these
// operations here, and the registration lifecycle library installs the real one at start-up
// (hvx::Instances::setFactory). Until then the inert one logs each call and does nothing.
//
// Every operation runs on the main queue, is handed the account it is for, has no result and
// never fails towards the caller (refusals are logged). The account comes as a shared pointer,
// so work the operation leaves pending (a completion, a timer) may keep it past its removal from
// the registry; such work holds it weakly when it must not keep it alive.
class AccountRegistrationSide : public hvx::SharedInstance<AccountRegistrationSide> {
 public:
  using Account = std::shared_ptr<::HVXDAccount>;

  virtual ~AccountRegistrationSide() = default;

  // Listens to the registration controller, the centers and the system monitor / stops.
  virtual void activateRegistration(const Account& account) = 0;
  virtual void deactivateRegistration(const Account& account) = 0;
  // Starts registering the account (ignored for Local accounts and while not active).
  virtual void registerAccount(const Account& account) = 0;
  virtual void refreshAdHocServiceNames(const Account& account) = 0;
  virtual void reregisterAndReProvision(const Account& account) = 0;
  virtual void issueDependantCheck(const Account& account) = 0;
  virtual void updateHandles(const Account& account, bool force) = 0;
  virtual void gdrReAuthenticateIfNecessary(const Account& account) = 0;
  virtual void reIdentify(const Account& account) = 0;
  virtual void reregister(const Account& account) = 0;
  virtual void validateCredentials(const Account& account, ValidateCredentialsCompletion completion) = 0;
  // Alias operations on lists of alias strings; they change accountInfo through the account's
  // defaults write.
  virtual void addAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void removeAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void validateAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
};

}  // namespace hvx::accounts
