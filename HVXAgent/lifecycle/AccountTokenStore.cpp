/*
 * Keeps an account's token in the keychain, in an item named by HVXServiceKey and the canonical
 * form of the login. Storing and removing derive that name through the same helper, so both reach
 * the same item. Each reports success as a bool and logs the keychain status on failure.
 */
#include "HVXAgent/lifecycle/AccountTokenStore.h"

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/strings/EmailAddresses.h"

namespace hvx::lifecycle {

std::string accountTokenKeychainAccount(const ::HVXDAccount& account) {
  // An account without a login gets the canonical form of the empty string as its item name.
  return QLCanonicalFormForEmail(account.loginID().value_or(""));
}

bool storeAccountToken(const ::HVXDAccount& account, const std::string& token) {
  int32_t status = 0;
  if (QLSetKeychainAuthToken(token, std::string(HVXServiceKey), accountTokenKeychainAccount(account), &status)) {
    return true;
  }
  QLWarn(kWarningLog, "Could not store the account token for %@ (status %d)", account.uniqueID(), status);
  return false;
}

bool removeAccountToken(const ::HVXDAccount& account) {
  int32_t status = 0;
  if (QLRemoveKeychainAuthToken(std::string(HVXServiceKey), accountTokenKeychainAccount(account), &status)) {
    return true;
  }
  QLWarn(kWarningLog, "Could not remove the account token for %@ (status %d)", account.uniqueID(), status);
  return false;
}

}  // namespace hvx::lifecycle
