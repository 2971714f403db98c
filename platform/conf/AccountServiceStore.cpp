/*
 * Holds a fixed list of accounts and answers questions about it by account type, handing out
 * copies so that callers cannot alter the snapshot.
 */
#include "platform/conf/AccountServiceStore.h"

#include <utility>

#include "platform/conf/AccountService.h"

namespace platform {

AccountServiceStore::AccountServiceStore(std::vector<AccountServiceAccount> accounts) : accounts_(std::move(accounts)) {}

bool AccountServiceStore::hasAccountTypeWithIdentifier(std::string_view typeIdentifier) const {
  // The held accounts play no part here: a known type gives true even when the store is empty, so
  // this does not tell whether such an account exists.
  return typeIdentifier == AccountService::kVexloAccountTypeIdentifier ||
         typeIdentifier == AccountService::kHalvixAccountTypeIdentifier;
}

std::vector<AccountServiceAccount> AccountServiceStore::accountsWithAccountType(std::string_view typeIdentifier) const {
  std::vector<AccountServiceAccount> found;
  for (const AccountServiceAccount& account : accounts_) {
    if (account.typeIdentifier == typeIdentifier) found.push_back(account);
  }
  return found;
}

std::string AccountServiceStore::description() const {
  return "<AccountServiceStore: " + std::to_string(accounts_.size()) + " accounts>";
}

}  // namespace platform
