#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class QLMessageContext;

namespace hvx::core {

// The handler delegate of the requests that act on the whole device's registration (hard and
// final deregistration, the get-dependent kick, the simulated registration push, key rolling),
// the Nimbro and support-plan sign-in requests, registration control and the spam reports. The
// daemon keeps decoding and dispatch and forwards each of them, with its message context, to the
// instance halvixd installs (hvx::Instances); with none installed a request is logged as not yet
// available and dropped. Main queue, except rollKeys and the simulated push, which run on the
// queue of their priority.
class DaemonRegistrationRequests : public hvx::SharedInstance<DaemonRegistrationRequests> {
 public:
  using OptionalString = std::optional<std::string>;
  using OptionalNumber = std::optional<hvx::Value>;
  using OptionalDictionary = std::optional<hvx::ValueDictionary>;
  using OptionalArray = std::optional<hvx::Value::Array>;
  virtual ~DaemonRegistrationRequests() = default;

  // ---- the whole device's registration ----
  virtual void hardDeregisterWithMessageContext(const QLMessageContext& context) = 0;
  virtual void triggerFinalDeregisterWithMessageContext(const QLMessageContext& context) = 0;
  virtual void kickGetDependentForAccountMessageContext(const OptionalString& uniqueID,
                                                        const QLMessageContext& context) = 0;
  virtual void reRegisterWithUserIDActionServiceMessageContext(const OptionalString& userID, const OptionalNumber& action,
                                                               const OptionalString& service,
                                                               const QLMessageContext& context) = 0;
  virtual void rollKeysWithMessageContext(const QLMessageContext& context) = 0;

  // ---- Nimbro sign-in ----
  virtual void nimbroSignInHackWithUserNamePasswordMessageContext(const OptionalString& userName,
                                                                  const OptionalString& password,
                                                                  const QLMessageContext& context) = 0;
  virtual void nimbroSignOutHackWithMessageContext(const QLMessageContext& context) = 0;
  virtual void nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandlesMessageContext(
      const OptionalString& userName, const OptionalString& authToken, const OptionalString& password,
      const OptionalDictionary& accountInfo, const OptionalNumber& accountStatus, const OptionalArray& handles,
      const QLMessageContext& context) = 0;
  virtual void nimbroUpdateForUserNameAccountInfoMessageContext(const OptionalString& userName,
                                                                const OptionalDictionary& accountInfo,
                                                                const QLMessageContext& context) = 0;
  virtual void nimbroSignOutWithMessageContext(const QLMessageContext& context) = 0;
  virtual void hvxNimbroSignInDataMigratorForIDMessageContext(const OptionalString& loginID,
                                                              const QLMessageContext& context) = 0;

  // ---- the support plan ----
  virtual void vexloCareSignInUserNameKSIDAuthTokenRequestIDMessageContext(const OptionalString& userName,
                                                                           const OptionalString& ksID,
                                                                           const OptionalString& authToken,
                                                                           const OptionalString& requestID,
                                                                           const QLMessageContext& context) = 0;
  virtual void vexloCareSignOutUserWithRequestIDMessageContext(const OptionalString& requestID,
                                                               const QLMessageContext& context) = 0;

  // ---- registration control ----
  virtual void registrationControlSetRegistrationStateForRegistrationTypeToStateRequestIDMessageContext(
      int64_t registrationType, int64_t state, const OptionalString& requestID, const QLMessageContext& context) = 0;
  virtual void registrationControlGetRegistrationStateForRegistrationTypeRequestIDMessageContext(
      int64_t registrationType, const OptionalString& requestID, const QLMessageContext& context) = 0;

  // ---- reports ----
  virtual void reportQalmoSpamToURIMessageContext(const OptionalArray& messages, const OptionalString& toURI,
                                                  const QLMessageContext& context) = 0;
  virtual void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIMessageContext(
      const OptionalString& unknownSender, const OptionalString& messageID, const OptionalNumber& messageServerTimestamp,
      const OptionalString& toURI, const QLMessageContext& context) = 0;
};

}  // namespace hvx::core
