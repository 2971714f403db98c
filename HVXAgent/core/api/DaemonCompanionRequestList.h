#pragma once

// The requests whose handlers are the companion request delegate's (DaemonCompanionRequests),
// one line each: X(method, argument kinds...) as in the request table. All run on the main
// queue: they touch the paired-device peer, the account registry, the proximity radio and the
// tunnel controller's companion sockets.
#define HVX_DAEMON_COMPANION_REQUESTS(X)                                                                       \
  X(initialLocalSyncStartedForServices, List)                                                                 \
  X(initialLocalSyncCompletedForServices, List)                                                               \
  X(reunionSyncStartedForServicesRequestID, List, String)                                                     \
  X(reunionSyncCompletedForServicesRequestID, List, String)                                                   \
  X(updateSubServicesForServiceDeviceUniqueID, List, String, String)                                          \
  X(setBTUUIDOnDeviceWithUniqueIDForService, String, String, String)                                          \
  X(velithClientInstanceCreated)                                                                              \
  X(velithStartAdvertisingOfTypeWithDataWithOptions, Int64, Data, Dictionary)                                 \
  X(velithStopAdvertisingOfType, Int64)                                                                       \
  X(velithStartScanningForTypeWithDataMask, Int64, Data, Data)                                                \
  X(velithStartScanningForTypeWithDataMaskPeers, Int64, Data, Data, List)                                     \
  X(velithStartScanningForTypeWithDataMaskBoostedScanDuplicates, Int64, Data, Data, Bool, Bool)               \
  X(velithStartScanningForTypeWithDataMaskPeersBoostedScanDuplicates, Int64, Data, Data, List, Bool, Bool)    \
  X(velithStopScanningForType, Int64)                                                                         \
  X(velithConnectToPeer, String)                                                                              \
  X(velithDisconnectFromPeer, String)                                                                         \
  X(velithStartTrackingPeerForType, String, Int64)                                                            \
  X(velithStopTrackingPeerForType, String, Int64)                                                             \
  X(domovaGetServiceUserIDs)                                                                                  \
  X(domovaGetAdminAccessTokensWithServiceUserIDAccessoryIDPairingToken, String, String, Data)                 \
  X(domovaGetConsentTokensWithServiceUserIDAccessoryIDsAdminID, String, List, String)                         \
  X(domovaGetUserAccessTokensWithServiceUserIDUserIDUserHandleAccessoryRequests, String, String, String, List) \
  X(domovaRefreshUserAccessTokensWithServiceUserIDUserIDAccessoryRequests, String, String, List)             \
  X(openSocketWithOptions, Dictionary)                                                                        \
  X(closeSocketWithOptions, Dictionary)                                                                       \
  X(getDeliveryStats)                                                                                          \
  HVX_DAEMON_SESSION_REQUESTS(X)

// The real-time session requests, one line each as above: they drive the session controller
// and its sessions, which belong to the main queue. Handled by the same delegate.
#define HVX_DAEMON_SESSION_REQUESTS(X)                                    \
  X(setupNewSessionWithConfiguration, Dictionary)                         \
  X(cleanupSession, String)                                               \
  X(sendInvitationWithOptions, String, Dictionary)                        \
  X(sendInvitationWithDataDeclineOnError, String, Data, Bool)             \
  X(cancelInvitation, String)                                             \
  X(cancelInvitationWithData, String, Data)                               \
  X(cancelInvitationWithRemoteEndedReasonOverride, String, UInt32)        \
  X(acceptInvitation, String)                                             \
  X(acceptInvitationWithData, String, Data)                               \
  X(declineInvitation, String)                                            \
  X(declineInvitationWithData, String, Data)                              \
  X(endSession, String)                                                   \
  X(endSessionWithData, String, Data)                                     \
  X(sendSessionMessageToSession, Data, String)                            \
  X(setAudioEnabledForSessionWithUniqueID, Bool, String)                  \
  X(setMutedForSessionWithUniqueID, Bool, String)                         \
  X(setPreferencesForSessionWithUniqueID, Dictionary, String)             \
  X(setInviteTimetoutForSessionWithUniqueID, Int64, String)               \
  X(acknowledgeSessionIDClientID, String, String)
