#pragma once

// The requests whose handlers are the account request delegate's (DaemonAccountRequests), one
// line each: X(method, argument kinds...) as in the request table. The paired device's
// account-sync message goes there too: it changes the registry's accounts.
#define HVX_DAEMON_ACCOUNT_REQUESTS(X)                                                                            \
  X(setupAccountWithLoginIDServiceNameAccountTypeAccountConfigAuthTokenPasswordTransactionID, String, String, \
    Int32, Dictionary, String, String, String)                                                                 \
  X(addAccountWithLoginIDServiceNameUniqueIDAccountTypeAccountInfo, String, String, String, Int32, Dictionary) \
  X(_removeAccount, String)                                                                                    \
  X(_removeAndDeregisterAccount, String)                                                                       \
  X(updateAccountWithAccountInfo, String, Dictionary)                                                          \
  X(enableAccount, String)                                                                                     \
  X(disableAccount, String)                                                                                    \
  X(setLoginIDForAccount, String, String)                                                                      \
  X(authTokenChangedForAccount, String, String)                                                                \
  X(passwordChangedForAccount, String, String)                                                                 \
  X(authenticateAccount, String)                                                                               \
  X(passwordUpdatedForAccount, String)                                                                         \
  X(updateAuthorizationCredentialsTokenForAccount, String, String, String)                                     \
  X(validateProfileForAccount, String)                                                                         \
  X(addAliasesToAccount, List, String)                                                                         \
  X(removeAliasesFromAccount, List, String)                                                                    \
  X(validateAliasesForAccount, List, String)                                                                   \
  X(unvalidateAliasesForAccount, List, String)                                                                 \
  X(registerAccount, String)                                                                                   \
  X(unregisterAccount, String)                                                                                 \
  X(_reregisterAndReidentifyAccount, Number, String)                                                           \
  X(deactivateAndPurgeIdentifyForAccount, String)                                                              \
  X(incomingAccountSyncMessage, Dictionary)
