/*
 * Looks up the account service's store class and account-type function at run time, makes a store,
 * checks that it knows the type and then reads the accounts. Each step depends on the one before,
 * and a failed one is logged and ends the call with nullopt.
 */
#include "HVXAgent/accounts/NimbroAccountStore.h"

#include <memory>
#include <string>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "platform/conf/AccountService.h"
#include "platform/conf/AccountServiceComponents.h"
#include "platform/log/QLLog.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::accounts {

std::optional<std::vector<platform::AccountServiceAccount>> nimbroAccountsOfTheAccountService() {
  using platform::AccountService;
  auto storeClass = std::dynamic_pointer_cast<platform::AccountServiceStoreClass>(
      QLWeakLinkClass(AccountService::kStoreClassName, AccountService::kLibraryName));
  const auto typeConstant = reinterpret_cast<platform::AccountTypeIdentifierFunction>(
      QLWeakLinkSymbol(AccountService::kVexloAccountTypeSymbol, AccountService::kLibraryName));
  // The cast above also gives null for a class of another kind. Both pointers must be tested
  // before makeStore() and typeConstant() are called through them.
  if (!storeClass || !typeConstant) {
    QLLog(kAccountControllerLog, "The account service is not available");
    return std::nullopt;
  }
  std::shared_ptr<const platform::AccountServiceStore> store = storeClass->makeStore();
  const std::string typeIdentifier = typeConstant();
  if (!store || !store->hasAccountTypeWithIdentifier(typeIdentifier)) {
    QLLog(kAccountControllerLog, "The account service cannot be reached");
    return std::nullopt;
  }
  QLLog(kAccountControllerLog, "Looking for Nimbro accounts with type %@ in account store %@", typeIdentifier,
        store->description());
  // An empty list means the service answered with no accounts, unlike nullopt.
  return store->accountsWithAccountType(typeIdentifier);
}

}  // namespace hvx::accounts
