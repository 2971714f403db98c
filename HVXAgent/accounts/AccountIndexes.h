#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"

class HVXDService;

namespace hvx::accounts {

// The registry's indexes of its accounts: the list in registry order, the unique-ID map, each
// service's unique IDs, the enabled unique IDs, and the unique-ID-to-service map that other
// threads read. It only keeps them consistent; events, saves and registration are the
// registry's. Main queue, except threadSafeServiceWithAccountUniqueID.
class AccountIndexes {
 public:
  using AccountList = std::vector<std::shared_ptr<::HVXDAccount>>;

  // Every account, in the order it was indexed.
  const AccountList& accounts() const { return accounts_; }
  size_t size() const { return accounts_.size(); }
  bool contains(const std::shared_ptr<::HVXDAccount>& account) const;
  // The account indexed under the unique ID; null when none.
  std::shared_ptr<::HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const;

  // Puts the account in the list, the unique-ID map, the thread-safe map and its service's
  // list (under `serviceIdentifier`). The caller refuses null accounts and accounts already
  // indexed.
  void index(const std::shared_ptr<::HVXDAccount>& account, const std::string& serviceIdentifier);
  // Takes the account out of the list; false when it was not there. The maps keep it until
  // forget, so it can still be found by its unique ID meanwhile.
  bool unlist(const std::shared_ptr<::HVXDAccount>& account);
  // Takes the unique ID out of its service's list, the unique-ID map and the thread-safe map.
  void forget(const std::string& uniqueID, const std::string& serviceIdentifier);

  // Appends the unique ID to (or removes every occurrence from) the service's list, which is
  // replaced by a fresh copy, so a list handed out earlier never changes. An empty argument
  // does nothing.
  void addToService(const std::string& uniqueID, const std::string& serviceIdentifier);
  void removeFromService(const std::string& uniqueID, const std::string& serviceIdentifier);
  // The unique IDs listed for the service identifier, in the order they were added; none when
  // the service never had a list.
  std::optional<std::vector<std::string>> uniqueIDsOfService(const std::string& serviceIdentifier) const;
  // Every service's list.
  std::map<std::string, std::vector<std::string>> serviceToAccountsMap() const;

  // The enabled unique IDs, ordered by unique ID.
  const std::set<std::string>& enabledUniqueIDs() const { return enabled_; }
  bool isEnabled(const std::string& uniqueID) const { return enabled_.count(uniqueID) > 0; }
  // Adds the unique ID to (or takes it out of) the enabled set; true when that changed it.
  bool markEnabled(const std::string& uniqueID);
  bool markDisabled(const std::string& uniqueID);
  void clearEnabled() { enabled_.clear(); }

  // The service of the account with that unique ID; null when none. Any thread.
  std::shared_ptr<HVXDService> threadSafeServiceWithAccountUniqueID(const std::string& uniqueID) const;

 private:
  AccountList accounts_;
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>> serviceToAccounts_;
  std::map<std::string, std::shared_ptr<::HVXDAccount>> accountIDMap_;
  std::set<std::string> enabled_;

  // The only index read off the main queue, under its lock.
  mutable std::mutex serviceMapLock_;
  std::map<std::string, std::shared_ptr<HVXDService>> threadSafeServiceMap_;
};

}  // namespace hvx::accounts
