/*
 * Declares the account side of the daemon's request interface: a class that implements the
 * hvx::core::DaemonAccountRequests handlers, and the function that puts it in place as the
 * delegate. Except for set-up and the account sync message, the requests name their account by a
 * unique identifier string. The message context passed as the last argument is how a handler
 * learns who is calling. The handlers return void, so a refusal or failure is not visible in the
 * call itself.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "HVXAgent/core/api/DaemonAccountRequests.h"

class HVXDAccount;
class QLLocalObject;

namespace hvx::requests {

// The account set-up, add and per-account request handlers. Each finds its caller and account
// through the daemon's request frame (core/api/DaemonRequestFrame.h), the account registry and
// the service catalogue as installed when the request runs; none keeps state between requests.
// Set-up answers its caller (setupCompleteForAccount:transactionID:setupError:); the other
// requests answer nothing. Main queue.
class HVXDaemonAccountRequests final : public hvx::core::DaemonAccountRequests {
 public:
  // No unique identifier is passed, so the transaction ID is what lets the client match the set-up
  // answer to its request. The account type is a plain integer and therefore always present, while
  // each of the other inputs may be nullopt, which is not the same as empty.
  void setupAccountWithLoginIDServiceNameAccountTypeAccountConfigAuthTokenPasswordTransactionIDMessageContext(
      const OptionalString& loginID, const OptionalString& serviceName, int32_t accountType,
      const OptionalDictionary& accountConfig, const OptionalString& authToken, const OptionalString& password,
      const OptionalString& transactionID, const QLMessageContext& context) override;
  // Here the client names the unique identifier itself. There is no transaction ID, in line with
  // the rule that only set-up is answered.
  void addAccountWithLoginIDServiceNameUniqueIDAccountTypeAccountInfoMessageContext(
      const OptionalString& loginID, const OptionalString& serviceName, const OptionalString& uniqueID,
      int32_t accountType, const OptionalDictionary& accountInfo, const QLMessageContext& context) override;

  // The leading underscore is part of the inherited name. Because of `override`, renaming it here
  // without changing the base class fails to compile.
  void _removeAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) override;
  void _removeAndDeregisterAccountMessageContext(const OptionalString& uniqueID,
                                                 const QLMessageContext& context) override;
  void updateAccountWithAccountInfoMessageContext(const OptionalString& uniqueID, const OptionalDictionary& accountInfo,
                                                  const QLMessageContext& context) override;
  void enableAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) override;
  void disableAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) override;
  // The new value comes first and the account second, and both have the same type, so swapped
  // arguments would compile without a warning. The auth token and password handlers below share
  // this order.
  void setLoginIDForAccountMessageContext(const OptionalString& loginID, const OptionalString& uniqueID,
                                          const QLMessageContext& context) override;
  void authTokenChangedForAccountMessageContext(const OptionalString& authToken, const OptionalString& uniqueID,
                                                const QLMessageContext& context) override;
  void passwordChangedForAccountMessageContext(const OptionalString& password, const OptionalString& uniqueID,
                                               const QLMessageContext& context) override;
  void authenticateAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) override;
  void passwordUpdatedForAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) override;
  // Three strings of one type in a row: authorization ID, token, then account. The compiler cannot
  // catch a mix-up, so check the order at each call.
  void updateAuthorizationCredentialsTokenForAccountMessageContext(const OptionalString& authorizationID,
                                                                   const OptionalString& token,
                                                                   const OptionalString& uniqueID,
                                                                   const QLMessageContext& context) override;
  void validateProfileForAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) override;
  // The four alias handlers take the same arguments in the same order. The list may be nullopt as
  // well as empty, and an implementation has to cope with both.
  void addAliasesToAccountMessageContext(const OptionalArray& aliases, const OptionalString& uniqueID,
                                         const QLMessageContext& context) override;
  void removeAliasesFromAccountMessageContext(const OptionalArray& aliases, const OptionalString& uniqueID,
                                              const QLMessageContext& context) override;
  void validateAliasesForAccountMessageContext(const OptionalArray& aliases, const OptionalString& uniqueID,
                                               const QLMessageContext& context) override;
  void unvalidateAliasesForAccountMessageContext(const OptionalArray& aliases, const OptionalString& uniqueID,
                                                 const QLMessageContext& context) override;
  void registerAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) override;
  void unregisterAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) override;
  // `reidentify` is a generic optional value and not a bool, so it can be missing or hold another
  // type. Its type has to be checked before it is read as a flag.
  void _reregisterAndReidentifyAccountMessageContext(const std::optional<hvx::Value>& reidentify,
                                                     const OptionalString& uniqueID,
                                                     const QLMessageContext& context) override;
  void deactivateAndPurgeIdentifyForAccountMessageContext(const OptionalString& uniqueID,
                                                          const QLMessageContext& context) override;
  // Passed to the account sync for a caller holding the account-sync entitlement as a boolean.
  void incomingAccountSyncMessageMessageContext(const OptionalDictionary& message,
                                                const QLMessageContext& context) override;
};

// Installs the handlers as the daemon's account request delegate.
void installAccountRequestHandlers();

}  // namespace hvx::requests
