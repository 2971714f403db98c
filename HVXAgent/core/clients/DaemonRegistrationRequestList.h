#pragma once

// The requests whose handlers are the registration request delegate's
// (DaemonRegistrationRequests), one line each: X(method, argument kinds...) as in the request
// table. MAIN lists those that run on the main queue (they touch the account registry); ANY
// those that run on the queue of their priority.
#define HVX_DAEMON_REGISTRATION_REQUESTS_MAIN(X)                                                      \
  X(hardDeregister)                                                                                   \
  X(triggerFinalDeregister)                                                                           \
  X(kickGetDependentForAccount, String)                                                               \
  X(nimbroSignInHackWithUserNamePassword, String, String)                                             \
  X(nimbroSignOutHack)                                                                                \
  X(nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles, String, String, String, \
    Dictionary, Number, List)                                                                         \
  X(nimbroUpdateForUserNameAccountInfo, String, Dictionary)                                           \
  X(nimbroSignOut)                                                                                    \
  X(hvxNimbroSignInDataMigratorForID, String)                                                         \
  X(vexloCareSignInUserNameKSIDAuthTokenRequestID, String, String, String, String)                    \
  X(vexloCareSignOutUserWithRequestID, String)                                                        \
  X(registrationControlSetRegistrationStateForRegistrationTypeToStateRequestID, Int64, Int64, String) \
  X(registrationControlGetRegistrationStateForRegistrationTypeRequestID, Int64, String)               \
  X(reportQalmoSpamToURI, List, String)                                                               \
  X(reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI, String, String, Number, String)

#define HVX_DAEMON_REGISTRATION_REQUESTS_ANY(X) \
  X(reRegisterWithUserIDActionService, String, Number, String) \
  X(rollKeys)

#define HVX_DAEMON_REGISTRATION_REQUESTS(X) \
  HVX_DAEMON_REGISTRATION_REQUESTS_MAIN(X)  \
  HVX_DAEMON_REGISTRATION_REQUESTS_ANY(X)
