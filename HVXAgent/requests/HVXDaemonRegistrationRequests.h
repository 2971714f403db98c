#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/core/api/DaemonRegistrationRequests.h"
#include "platform/error/HVXError.h"

namespace hvx::requests {

// The handlers of the device-wide registration requests, the Nimbro and support-plan sign-in,
// registration control and the spam reports. Each finds its caller through the daemon's request
// frame (core/api/DaemonRequestFrame.h) and the other subsystems through their shared instances
// as installed when the request runs; none keeps state between requests. Only the support plan
// and registration control answer their caller. Main queue, except rollKeys and the simulated
// push (the queue of their priority).
class HVXDaemonRegistrationRequests final : public hvx::core::DaemonRegistrationRequests {
 public:
  void hardDeregisterWithMessageContext(const QLMessageContext& context) override;
  void triggerFinalDeregisterWithMessageContext(const QLMessageContext& context) override;
  void kickGetDependentForAccountMessageContext(const OptionalString& uniqueID,
                                                const QLMessageContext& context) override;
  void reRegisterWithUserIDActionServiceMessageContext(const OptionalString& userID, const OptionalNumber& action,
                                                       const OptionalString& service,
                                                       const QLMessageContext& context) override;
  void rollKeysWithMessageContext(const QLMessageContext& context) override;

  void nimbroSignInHackWithUserNamePasswordMessageContext(const OptionalString& userName,
                                                          const OptionalString& password,
                                                          const QLMessageContext& context) override;
  void nimbroSignOutHackWithMessageContext(const QLMessageContext& context) override;
  void nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandlesMessageContext(
      const OptionalString& userName, const OptionalString& authToken, const OptionalString& password,
      const OptionalDictionary& accountInfo, const OptionalNumber& accountStatus, const OptionalArray& handles,
      const QLMessageContext& context) override;
  void nimbroUpdateForUserNameAccountInfoMessageContext(const OptionalString& userName,
                                                        const OptionalDictionary& accountInfo,
                                                        const QLMessageContext& context) override;
  void nimbroSignOutWithMessageContext(const QLMessageContext& context) override;
  void hvxNimbroSignInDataMigratorForIDMessageContext(const OptionalString& loginID,
                                                      const QLMessageContext& context) override;

  void vexloCareSignInUserNameKSIDAuthTokenRequestIDMessageContext(const OptionalString& userName,
                                                                   const OptionalString& ksID,
                                                                   const OptionalString& authToken,
                                                                   const OptionalString& requestID,
                                                                   const QLMessageContext& context) override;
  void vexloCareSignOutUserWithRequestIDMessageContext(const OptionalString& requestID,
                                                       const QLMessageContext& context) override;

  void registrationControlSetRegistrationStateForRegistrationTypeToStateRequestIDMessageContext(
      int64_t registrationType, int64_t state, const OptionalString& requestID,
      const QLMessageContext& context) override;
  void registrationControlGetRegistrationStateForRegistrationTypeRequestIDMessageContext(
      int64_t registrationType, const OptionalString& requestID, const QLMessageContext& context) override;

  void reportQalmoSpamToURIMessageContext(const OptionalArray& messages, const OptionalString& toURI,
                                          const QLMessageContext& context) override;
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIMessageContext(
      const OptionalString& unknownSender, const OptionalString& messageID, const OptionalNumber& messageServerTimestamp,
      const OptionalString& toURI, const QLMessageContext& context) override;

  // The registration-control state stored for the type: 1 or 2 as set; 0 with an error when no
  // item is stored; 3 with an error when the item cannot be read or holds no archive of one
  // integer. Any queue.
  static int64_t _getCurrentRegistrationControlStatusForRegistrationTypeWithError(int64_t registrationType,
                                                                                  std::optional<HVXError>* error);
};

// Installs the handlers as the daemon's registration request delegate.
void installRegistrationRequestHandlers();

}  // namespace hvx::requests
