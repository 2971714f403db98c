#pragma once

#include <cstddef>

#include "platform/tabulo/TBLORecordClass.h"

// The three tables of every message database, as record classes of the database wrapper: their
// names and ordered columns (docs/formats.md, "Message databases", gives them with their flags).

// outgoing_message: one row per stored outgoing message, 39 columns.
const TBLORecordClass& HVXOutgoingMessageRecordClass();
// incoming_message: one row per stored incoming message, 6 columns.
const TBLORecordClass& HVXIncomingMessageRecordClass();
// outgoing_messages_to_delete: postponed deletes, written only in the class D database.
const TBLORecordClass& HVXOutgoingMessageToDeleteRecordClass();

// Column positions of outgoing_message, in table order.
enum HVXOutgoingMessageColumn : size_t {
  kHVXOutgoingGUID,
  kHVXOutgoingAlternateGUID,
  kHVXOutgoingAccountGUID,
  kHVXOutgoingFromIdentifier,
  kHVXOutgoingMessageData,
  kHVXOutgoingData,
  kHVXOutgoingProtobufData,
  kHVXOutgoingDestinations,
  kHVXOutgoingDataToEncrypt,
  kHVXOutgoingEncryptPayload,
  kHVXOutgoingCompressPayload,
  kHVXOutgoingUseTopLevelDict,
  kHVXOutgoingWantsResponse,
  kHVXOutgoingExpirationDate,
  kHVXOutgoingCommand,
  kHVXOutgoingWantsDeliveryStatus,
  kHVXOutgoingDeliveryStatusContext,
  kHVXOutgoingMessageUUID,
  kHVXOutgoingPriority,
  kHVXOutgoingDate,
  kHVXOutgoingIsSent,
  kHVXOutgoingIdentifier,
  kHVXOutgoingForcedLocal,
  kHVXOutgoingPeerResponseIdentifier,
  kHVXOutgoingExpectsPeerResponse,
  kHVXOutgoingWantsAppAck,
  kHVXOutgoingNonWaking,
  kHVXOutgoingFireAndForget,
  kHVXOutgoingStoredSize,
  kHVXOutgoingCadenzIdentifiers,
  kHVXOutgoingBypassCadenz,
  kHVXOutgoingQueueOneIdentifier,
  kHVXOutgoingEnforceRemoteTimeout,
  kHVXOutgoingMainAccountGUID,
  kHVXOutgoingPendingDelete,
  kHVXOutgoingLocalDestinationDeviceUUID,
  kHVXOutgoingEnqueuedDate,
  kHVXOutgoingMessageType,
  kHVXOutgoingSkipSelf,
  kHVXOutgoingColumnCount,
};

// Column positions of incoming_message.
enum HVXIncomingMessageColumn : size_t {
  kHVXIncomingGUID,
  kHVXIncomingTopic,
  kHVXIncomingFromID,
  kHVXIncomingMessageData,
  kHVXIncomingDate,
  kHVXIncomingIsLocal,
  kHVXIncomingColumnCount,
};
