#pragma once

#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"

namespace hvx::accounts {

class HVXDAccount;

// The account's registration behaviour (status machine, aliases, re-registration, handle and
// dependent-registration checks), kept apart from the record: the account forwards these
// operations here, and the registration lifecycle library installs the real one at start-up
// (hvx::Instances::setFactory). Until then the inert one logs each call and does nothing.
//
// Every operation runs on the main queue, is handed the account it is for, has no result and
// never fails towards the caller (refusals are logged). The account may read and write its own
// fields through the account's public members.
class AccountRegistrationSide : public hvx::SharedInstance<AccountRegistrationSide> {
 public:
  virtual ~AccountRegistrationSide() = default;

  // Listens to the registration controller, the centers and the system monitor / stops.
  virtual void activateRegistration(HVXDAccount& account) = 0;
  virtual void deactivateRegistration(HVXDAccount& account) = 0;
  // Starts registering the account (ignored for Local accounts and while not active).
  virtual void registerAccount(HVXDAccount& account) = 0;
  virtual void refreshAdHocServiceNames(HVXDAccount& account) = 0;
  virtual void reregisterAndReProvision(HVXDAccount& account) = 0;
  virtual void issueDependantCheck(HVXDAccount& account) = 0;
  virtual void updateHandles(HVXDAccount& account, bool force) = 0;
  virtual void gdrReAuthenticateIfNecessary(HVXDAccount& account) = 0;
  // Alias operations on lists of alias strings; they change accountInfo through the account's
  // defaults write.
  virtual void addAliases(HVXDAccount& account, const std::vector<std::string>& aliases) = 0;
  virtual void removeAliases(HVXDAccount& account, const std::vector<std::string>& aliases) = 0;
  virtual void validateAliases(HVXDAccount& account, const std::vector<std::string>& aliases) = 0;
};

}  // namespace hvx::accounts
