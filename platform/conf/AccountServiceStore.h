#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/conf/AccountServiceAccount.h"

namespace platform {

// What a caller of the account service reads: a snapshot of the accounts the service held when
// the store was made. Later changes of the service are not seen; a caller makes a new store for
// each look. Any thread.
class AccountServiceStore {
 public:
  explicit AccountServiceStore(std::vector<AccountServiceAccount> accounts);

  // True for the account types the service knows (the maker's and the identity account's).
  bool hasAccountTypeWithIdentifier(std::string_view typeIdentifier) const;
  // The accounts of that type in the service's order; empty when there are none.
  std::vector<AccountServiceAccount> accountsWithAccountType(std::string_view typeIdentifier) const;
  // "<AccountServiceStore: N accounts>" for the log; no user names.
  std::string description() const;

 private:
  std::vector<AccountServiceAccount> accounts_;
};

}  // namespace platform
