/*
 * Declares the interface through which account requests leave the daemon's dispatch code for the
 * object that carries them out. The methods are pure virtual and return nothing, so an outcome has
 * to reach the requester by another way than the return value. Arguments arrive as decoded
 * optionals, with the message context last.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// A forward declaration is enough because the context is only passed by reference; an
// implementation that looks inside it needs the full definition.
class QLMessageContext;

namespace hvx::core {

// The handler delegate of the account set-up, add and per-account requests. The daemon keeps
// decoding and dispatch and forwards each of these requests, with its message context, to the
// instance halvixd installs (hvx::Instances); with none installed a request is logged as not yet
// available and dropped. Main queue.
class DaemonAccountRequests : public hvx::SharedInstance<DaemonAccountRequests> {
 public:
  using OptionalString = std::optional<std::string>;
  using OptionalDictionary = std::optional<hvx::ValueDictionary>;
  using OptionalArray = std::optional<hvx::Value::Array>;
  // Virtual so that an implementation can be destroyed through this interface.
  virtual ~DaemonAccountRequests() = default;

  // ---- set-up and add ----
  virtual void setupAccountWithLoginIDServiceNameAccountTypeAccountConfigAuthTokenPasswordTransactionIDMessageContext(
      const OptionalString& loginID, const OptionalString& serviceName, int32_t accountType,
      const OptionalDictionary& accountConfig, const OptionalString& authToken, const OptionalString& password,
      const OptionalString& transactionID, const QLMessageContext& context) = 0;
  // Here uniqueID comes third, after the login and service names, while the per-account requests
  // put it last before the context. These three share one type, so the compiler does not notice a
  // swap. accountType is a plain integer and cannot be absent.
  virtual void addAccountWithLoginIDServiceNameUniqueIDAccountTypeAccountInfoMessageContext(
      const OptionalString& loginID, const OptionalString& serviceName, const OptionalString& uniqueID,
      int32_t accountType, const OptionalDictionary& accountInfo, const QLMessageContext& context) = 0;

  // ---- per-account requests ----
  virtual void _removeAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) = 0;
  // Takes the same arguments as the plain removal above, so the two are told apart only by which
  // method is called.
  virtual void _removeAndDeregisterAccountMessageContext(const OptionalString& uniqueID,
                                                         const QLMessageContext& context) = 0;
  // An exception to the order used below: uniqueID comes first and the dictionary after it.
  virtual void updateAccountWithAccountInfoMessageContext(const OptionalString& uniqueID,
                                                          const OptionalDictionary& accountInfo,
                                                          const QLMessageContext& context) = 0;
  // As in the other per-account requests, uniqueID may be std::nullopt, which is different from an
  // empty string; an implementation has to test it before use.
  virtual void enableAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) = 0;
  virtual void disableAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) = 0;
  // The new value comes before uniqueID and both have the same type, so swapped arguments still
  // compile.
  virtual void setLoginIDForAccountMessageContext(const OptionalString& loginID, const OptionalString& uniqueID,
                                                  const QLMessageContext& context) = 0;
  virtual void authTokenChangedForAccountMessageContext(const OptionalString& authToken,
                                                        const OptionalString& uniqueID,
                                                        const QLMessageContext& context) = 0;
  // Carries the password itself, unlike passwordUpdatedForAccountMessageContext below, which names
  // only the account.
  virtual void passwordChangedForAccountMessageContext(const OptionalString& password, const OptionalString& uniqueID,
                                                       const QLMessageContext& context) = 0;
  virtual void authenticateAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) = 0;
  virtual void passwordUpdatedForAccountMessageContext(const OptionalString& uniqueID,
                                                       const QLMessageContext& context) = 0;
  // Three optional strings in a row: authorizationID, token, then uniqueID. Check the order at
  // each call, since the types cannot.
  virtual void updateAuthorizationCredentialsTokenForAccountMessageContext(const OptionalString& authorizationID,
                                                                           const OptionalString& token,
                                                                           const OptionalString& uniqueID,
                                                                           const QLMessageContext& context) = 0;
  virtual void validateProfileForAccountMessageContext(const OptionalString& uniqueID,
                                                       const QLMessageContext& context) = 0;
  // The array elements are plain Values and the type does not promise strings, so an
  // implementation has to check the kind of each one. The same holds for the three alias requests
  // that follow.
  virtual void addAliasesToAccountMessageContext(const OptionalArray& aliases, const OptionalString& uniqueID,
                                                 const QLMessageContext& context) = 0;
  virtual void removeAliasesFromAccountMessageContext(const OptionalArray& aliases, const OptionalString& uniqueID,
                                                      const QLMessageContext& context) = 0;
  virtual void validateAliasesForAccountMessageContext(const OptionalArray& aliases, const OptionalString& uniqueID,
                                                       const QLMessageContext& context) = 0;
  virtual void unvalidateAliasesForAccountMessageContext(const OptionalArray& aliases, const OptionalString& uniqueID,
                                                         const QLMessageContext& context) = 0;
  virtual void registerAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) = 0;
  virtual void unregisterAccountMessageContext(const OptionalString& uniqueID, const QLMessageContext& context) = 0;
  // The flag is a whole Value rather than a bool, matching the held form of ArgumentKind::Number:
  // it may be an integer, a real, a bool or absent, and the implementation has to tell these cases
  // apart.
  virtual void _reregisterAndReidentifyAccountMessageContext(const std::optional<hvx::Value>& reidentify,
                                                             const OptionalString& uniqueID,
                                                             const QLMessageContext& context) = 0;
  // Like the other arguments, uniqueID and the context are borrowed references; work that goes on
  // after the call returns needs its own copies.
  virtual void deactivateAndPurgeIdentifyForAccountMessageContext(const OptionalString& uniqueID,
                                                                  const QLMessageContext& context) = 0;

  // ---- the paired device's account-sync message ----
  virtual void incomingAccountSyncMessageMessageContext(const OptionalDictionary& message,
                                                        const QLMessageContext& context) = 0;
};

}  // namespace hvx::core
