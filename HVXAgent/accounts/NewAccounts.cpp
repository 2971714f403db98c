/*
 * Creates account records by forwarding to the record's two init functions, one for primary and
 * one for ad hoc accounts. The functions differ in where the unique ID comes from and in whether a
 * primary account is named. They keep no state, and the record's result, null included, goes
 * straight back to the caller.
 */
#include "HVXAgent/accounts/NewAccounts.h"

#include "HVXAgent/accounts/HVXDAccount.h"
#include "platform/guid/StringGUID.h"

namespace hvx::accounts {

std::shared_ptr<::HVXDAccount> newPrimaryAccount(const std::optional<std::string>& loginID,
                                                 const std::shared_ptr<HVXDService>& service, int64_t accountType,
                                                 const std::optional<ValueDictionary>& accountConfig) {
  // StringGUID() runs on each call, so asking twice with the same login and service gives two
  // records with different IDs.
  return HVXDAccount::initWithLoginIDServiceUniqueIDAccountTypeAccountConfig(loginID, service, StringGUID(), accountType,
                                                                             accountConfig);
}

std::shared_ptr<::HVXDAccount> newPrimaryAccountWithUniqueID(const std::optional<std::string>& loginID,
                                                             const std::shared_ptr<HVXDService>& service,
                                                             const std::string& uniqueID, int64_t accountType,
                                                             const std::optional<ValueDictionary>& accountConfig) {
  return HVXDAccount::initWithLoginIDServiceUniqueIDAccountTypeAccountConfig(loginID, service, uniqueID, accountType,
                                                                             accountConfig);
}

std::shared_ptr<::HVXDAccount> newAdHocAccount(const std::optional<std::string>& loginID,
                                               const std::shared_ptr<HVXDService>& service, int64_t accountType,
                                               const std::optional<ValueDictionary>& accountConfig,
                                               const std::string& primaryUniqueID) {
  // The GUID names the new account and primaryUniqueID the one it belongs to. Both are strings, so
  // swapping them would still compile.
  return HVXDAccount::initAdHocAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfigPrimaryAccount(
      loginID, service, StringGUID(), accountType, accountConfig, primaryUniqueID);
}

}  // namespace hvx::accounts
