#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/conf/AccountServiceAccount.h"

namespace hvx::accounts {

// The accounts of the maker's account type, read from the operating system's account service
// (its store class and account-type constant are found by name at each look). None when the
// service cannot be reached: the class or the constant is absent, the type is unknown to the
// store, or the service refuses a store. Logs "Looking for Nimbro accounts with type %@ in
// account store %@" before it reads the accounts. Any thread; the registry calls it on main.
std::optional<std::vector<platform::AccountServiceAccount>> nimbroAccountsOfTheAccountService();

}  // namespace hvx::accounts
