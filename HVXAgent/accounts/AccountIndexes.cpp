/*
 * Keeps several views of the same accounts in step: an ordered list, lookups by unique ID and by
 * service, and the set of enabled IDs. Adding goes through index; removal takes two steps, unlist
 * and then forget, so an account can leave the list while lookups still find it. Only the
 * ID-to-service map takes a lock, as it is the one read from other threads.
 */
#include "HVXAgent/accounts/AccountIndexes.h"

#include <algorithm>
#include <utility>

namespace hvx::accounts {

bool AccountIndexes::contains(const std::shared_ptr<::HVXDAccount>& account) const {
  // Compares pointers, not unique IDs: a second object with the same ID does not count as
  // contained.
  return std::find(accounts_.begin(), accounts_.end(), account) != accounts_.end();
}

std::shared_ptr<::HVXDAccount> AccountIndexes::accountWithUniqueID(const std::string& uniqueID) const {
  auto found = accountIDMap_.find(uniqueID);
  return found == accountIDMap_.end() ? nullptr : found->second;
}

void AccountIndexes::index(const std::shared_ptr<::HVXDAccount>& account, const std::string& serviceIdentifier) {
  const std::string uniqueID = account->uniqueID();
  accounts_.push_back(account);
  // An ID already present is overwritten here, while the list above would then hold both accounts,
  // which is why callers must check first.
  accountIDMap_[uniqueID] = account;
  {
    std::lock_guard<std::mutex> lock(serviceMapLock_);
    threadSafeServiceMap_[uniqueID] = account->service();
  }
  addToService(uniqueID, serviceIdentifier);
}

bool AccountIndexes::unlist(const std::shared_ptr<::HVXDAccount>& account) {
  auto position = std::find(accounts_.begin(), accounts_.end(), account);
  if (position == accounts_.end()) return false;
  accounts_.erase(position);
  return true;
}

// Leaves the enabled set alone; that is changed through markDisabled or clearEnabled.
void AccountIndexes::forget(const std::string& uniqueID, const std::string& serviceIdentifier) {
  removeFromService(uniqueID, serviceIdentifier);
  accountIDMap_.erase(uniqueID);
  std::lock_guard<std::mutex> lock(serviceMapLock_);
  threadSafeServiceMap_.erase(uniqueID);
}

void AccountIndexes::addToService(const std::string& uniqueID, const std::string& serviceIdentifier) {
  if (uniqueID.empty() || serviceIdentifier.empty()) return;
  auto found = serviceToAccounts_.find(serviceIdentifier);
  std::vector<std::string> ids =
      found != serviceToAccounts_.end() && found->second ? *found->second : std::vector<std::string>();
  // Nothing filters duplicates: adding the same ID twice lists it twice, and one removeFromService
  // call clears both.
  ids.push_back(uniqueID);
  serviceToAccounts_[serviceIdentifier] = std::make_shared<const std::vector<std::string>>(std::move(ids));
}

void AccountIndexes::removeFromService(const std::string& uniqueID, const std::string& serviceIdentifier) {
  if (uniqueID.empty() || serviceIdentifier.empty()) return;
  auto found = serviceToAccounts_.find(serviceIdentifier);
  std::vector<std::string> ids =
      found != serviceToAccounts_.end() && found->second ? *found->second : std::vector<std::string>();
  std::erase(ids, uniqueID);
  // The entry stays even when its last ID goes, so uniqueIDsOfService then gives an empty list,
  // not nullopt.
  serviceToAccounts_[serviceIdentifier] = std::make_shared<const std::vector<std::string>>(std::move(ids));
}

std::optional<std::vector<std::string>> AccountIndexes::uniqueIDsOfService(const std::string& serviceIdentifier) const {
  auto found = serviceToAccounts_.find(serviceIdentifier);
  if (found == serviceToAccounts_.end() || !found->second) return std::nullopt;
  return *found->second;
}

std::map<std::string, std::vector<std::string>> AccountIndexes::serviceToAccountsMap() const {
  std::map<std::string, std::vector<std::string>> map;
  for (const auto& [identifier, ids] : serviceToAccounts_) {
    if (ids) map.emplace(identifier, *ids);
  }
  return map;
}

bool AccountIndexes::markEnabled(const std::string& uniqueID) { return enabled_.insert(uniqueID).second; }

bool AccountIndexes::markDisabled(const std::string& uniqueID) { return enabled_.erase(uniqueID) > 0; }

std::shared_ptr<HVXDService> AccountIndexes::threadSafeServiceWithAccountUniqueID(const std::string& uniqueID) const {
  // The shared pointer is copied under the lock, so the caller's service stays alive even if
  // forget erases the entry right after.
  std::lock_guard<std::mutex> lock(serviceMapLock_);
  auto found = threadSafeServiceMap_.find(uniqueID);
  return found == threadSafeServiceMap_.end() ? nullptr : found->second;
}

}  // namespace hvx::accounts
