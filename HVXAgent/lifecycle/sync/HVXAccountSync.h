#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "platform/foundation/HVXRemoteCredential.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;
class HVXDServiceController;
class HVXPairingManager;

namespace hvx::lifecycle {

// Keeps the accounts of the two devices of a pair in step: sends this device's registered
// accounts of each syncing service (command 1) and the preferred messaging account (command 2)
// to the paired device, and applies what the paired device sends: accounts it no longer has
// are removed (or, for an empty list, disabled), registered account-based infos become local
// accounts, the peer's phone-number info updates this device's Local account, and the display
// names of the services sharing the messaging caller ID follow the peer's preferred account.
//
// Keeps no state besides the remote credential: every send carries the full state of a service
// and every receipt reconciles against it. Main queue, no locks.
class HVXAccountSync final : public ::HVXAccountSync {
 public:
  using Account = std::shared_ptr<::HVXDAccount>;
  using Service = std::shared_ptr<HVXDService>;
  using AccountList = ::HVXDAccountController::AccountList;
  // A new primary account with a fresh unique ID, not yet in the registry; null when refused.
  using NewAccount = std::function<Account(const std::optional<std::string>& loginID, const Service& service,
                                           int64_t accountType, const std::optional<ValueDictionary>& accountConfig)>;

  struct Dependencies {
    // How accounts from the peer's infos are made (the account record's, in the daemon); empty:
    // none is made (logged).
    NewAccount newAccount;
    // The carrier of every send; null: the inert one, which sends nothing.
    std::shared_ptr<::HVXRemoteCredential> credential;
  };

  static std::shared_ptr<HVXAccountSync> create(Dependencies dependencies);

  // The shared controllers it works with; null when the daemon has none.
  std::shared_ptr<HVXPairingManager> pairingManager() const;
  std::shared_ptr<HVXDServiceController> serviceController() const;
  std::shared_ptr<::HVXDAccountController> accountController() const;

  // ---- out: commands 1 and 2 ----
  void synchronizeAccounts() override;
  // One command-1 message with the infos of the accounts that may be sent (possibly none: the
  // peer then disables the service's accounts).
  void synchronizeAccountsForService(const AccountList& accounts, const Service& service);
  void synchronizePreferredAccount() override;
  // Enabled, registered, not Local, and not a phone-number account of a service that keeps those.
  bool _shouldSyncAccountForService(const Account& account, const Service& service) const;
  // Hands the message to the remote credential under a new GUID; the answer is only logged.
  void _sendAccountSyncMessage(const ValueDictionary& message);

  // ---- in: reconcile ----
  void incomingSyncMessage(const ValueDictionary& message) override;
  // `infos` none (missing or not a list) counts as no infos.
  void synchronizeAccountsWithRemoteInfoService(const std::optional<Value::Array>& infos,
                                                const std::optional<std::string>& service);
  void _registerAccountsWithRemoteInfo(const Value::Array& infos);
  void _updatePreferredAccountWithAccountInfo(const std::optional<ValueDictionary>& info);
  bool _isAccountInfoRegistered(const ValueDictionary& info) const;
  ValueDictionary _strippedAccountInfo(const ValueDictionary& info) const;

  // ---- deregister one ----
  void _deRegisterAccountWithLoginIDService(const std::optional<std::string>& loginID,
                                            const std::optional<std::string>& service);

 private:
  explicit HVXAccountSync(Dependencies dependencies);

  // The services whose display name follows the messaging caller ID.
  std::vector<Service> callerIDServices() const;
  // Adds and enables one new account-based account; null when it could not be made.
  Account addAccountFromInfo(const std::optional<std::string>& loginID, const Service& service,
                             const ValueDictionary& info);
  // The account part of the remote infos; false when the whole operation must end.
  bool applyAccountInfo(const ValueDictionary& info, const std::optional<std::string>& phoneNumber);
  void applyPhoneInfo(const ValueDictionary& info);

  const NewAccount newAccount_;
  const std::shared_ptr<::HVXRemoteCredential> syncCredential_;
};

}  // namespace hvx::lifecycle
