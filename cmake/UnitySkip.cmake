# Files that compile on their own rather than in their target's unity batches (cmake/Hvx.cmake,
# _hvx_unity): each defines for itself (in an anonymous namespace, static, or through a header it
# includes) a name that another file of its target also defines, or reads a name whose meaning
# depends on what was included before it. Paths are relative to the source root.
set(HVX_UNITY_SKIP
  HVXAgent/core/messaging/DaemonAcknowledgements.cpp
  HVXAgent/core/messaging/DaemonMessagingRequests.cpp
  HVXAgent/delivery/controller/FanoutSend.cpp
  HVXAgent/delivery/controller/HVXDeliveryController.cpp
  HVXAgent/delivery/controller/HVXDeliveryControllerAttachments.cpp
  HVXAgent/delivery/controller/HVXDeliveryControllerMessages.cpp
  HVXAgent/delivery/destinations/DestinationSplit.cpp
  HVXAgent/delivery/destinations/LocalDeliveryPreference.cpp
  HVXAgent/delivery/dualmode/HVXWebTunnelRequestMessage.cpp
  HVXAgent/delivery/send/AccountMessageDecryptor.cpp
  HVXAgent/delivery/send/AccountRemoteSend.cpp
  HVXAgent/delivery/send/AccountSendEntry.cpp
  HVXAgent/delivery/send/CombinedSendCompletion.cpp
  HVXAgent/delivery/send/RemoteSendMessage.cpp
  HVXAgent/delivery/send/SendEntrySteps.cpp
  HVXAgent/pairing/HVXPairedDeviceKeychainPersister.cpp
  HVXAgent/pairing/HVXPairedDeviceKeychainSchema.cpp
  HVXAgent/pairing/HVXPairedDeviceRepository.cpp
  HVXAgent/store/handoff/HVXDaemonHandOff.cpp
  HVXAgent/store/handoff/HVXDaemonLocalDelivery.cpp
  HVXAgent/store/incoming/IncomingAttachmentMessage.cpp
  HVXAgent/store/incoming/IncomingMessageDecryptor.cpp
  HVXAgent/store/incoming/IncomingMessageGUIDTracker.cpp
  HVXAgent/store/incoming/IncomingRemoteMessages.cpp
  HVXAgent/store/map/PostponedDeleteSweep.cpp
  HVXAgent/store/paired/LocalMessageForms.cpp
  HVXAgent/store/records/HVXOutgoingMessageRecord.cpp
  HVXAgent/store/replay/StoredIncomingReplay.cpp
  HVXAgent/store/replay/StoredOutgoingProcessing.cpp
  HVXAgent/store/router/HVXDaemonOutgoingRouter.cpp
  HVXAgent/store/store/HVXDMessageStore.cpp
  HVXAgent/store/store/HVXDMessageStoreReads.cpp
  HVXAgent/store/store/HVXDMessageStoreWrites.cpp
  platform/runtime/ProductionEngine.cpp
  # Test files that share a constant's name with a neighbour; left unrenamed while their
  # directory changes.
  tests/HVXAgent/store/DatabaseMigrationTest.cpp
  tests/HVXAgent/store/OutgoingQueriesTest.cpp
)

# Targets that compile file by file: in them HVXAgent/accounts/HVXDAccountController.h means the
# account of the api or the daemon's own account by which of the two was included first.
set(HVX_UNITY_SKIP_TARGETS
  hvx_accounts
  hvx_accounts_record_test
  hvx_accounts_devices_test
)
