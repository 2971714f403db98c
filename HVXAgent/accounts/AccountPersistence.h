#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/StoredServiceAccounts.h"
#include "HVXAgent/accounts/api/HVXDAccount.h"

namespace hvx::accounts {

// Where the registry's accounts are kept and when they are written: each service's preference
// domain (its accounts under kHVXServiceDefaultsAccounts, the enabled ones under
// kHVXServiceDefaultsEnabledAccounts), and the save that follows a change 5 s after the last
// request, or at the daemon's exit when it is still pending. Main queue.
class AccountPersistence : public std::enable_shared_from_this<AccountPersistence> {
 public:
  using AccountList = std::vector<std::shared_ptr<::HVXDAccount>>;

  // `storeAll` writes every service's accounts now and says whether every domain was written;
  // the pending save and the pre-exit flush call it. Registers the pre-exit flush.
  static std::shared_ptr<AccountPersistence> create(std::function<bool()> storeAll);
  // Cancels the pending save and unregisters the pre-exit flush; writes nothing.
  ~AccountPersistence();

  AccountPersistence(const AccountPersistence&) = delete;
  AccountPersistence& operator=(const AccountPersistence&) = delete;

  // Writes everything 5 s after the last call: a burst of requests gives one save.
  void scheduleSave();
  bool isSavePending() const;
  // The pre-exit flush: a pending save is written now; without one nothing is written.
  void flushPendingSave();

  // Called after each save pass that wrote, with true when every domain was written.
  void setStoreObserver(std::function<void(bool written)> observer) { storeObserver_ = std::move(observer); }
  void storePassFinished(bool written) const {
    if (storeObserver_) storeObserver_(written);
  }

  // Reads a service's accounts from `domain`, else (when `domain` holds no key) from
  // `legacyDomain`. `chosenDomain` gets the domain read and `keys` its keys; no key in either:
  // nothing stored.
  static StoredServiceAccounts readServiceDomain(const std::string& domain,
                                                 const std::optional<std::string>& legacyDomain,
                                                 std::string& chosenDomain, std::vector<std::string>& keys);
  // Writes the accounts into `domain`, listing as enabled those `isEnabled` says; no account
  // removes both keys. True when written.
  static bool writeServiceDomain(const std::string& domain, const AccountList& accounts,
                                 const std::function<bool(const std::string& uniqueID)>& isEnabled);
  // Empties a legacy domain whose accounts are safe elsewhere.
  static void clearDomain(const std::string& domain, const std::vector<std::string>& keys);

 private:
  explicit AccountPersistence(std::function<bool()> storeAll);

  const std::function<bool()> storeAll_;
  std::function<void(bool)> storeObserver_;
};

}  // namespace hvx::accounts
