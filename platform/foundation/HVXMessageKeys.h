#pragma once

#include <string_view>

// Keys of the message dictionaries the send path builds and the receive path reads, of the
// error reports devices send one another, of proxied messages and of the context dictionaries
// of message events. Short keys travel on the wire in every message; values:
// docs/formats.md, "Message keys".

// ---- the message dictionary and the push body ----
inline constexpr std::string_view HVXCommandKey = "c";
inline constexpr std::string_view HVXUUIDKey = "U";
inline constexpr std::string_view HVXExpirationDateKey = "eX";
inline constexpr std::string_view HVXPayloadKey = "pL";
inline constexpr std::string_view HVXBulkedPayloadKey = "bP";
inline constexpr std::string_view HVXIsBulkedPayloadKey = "iBP";
inline constexpr std::string_view HVXWantsDeliveryStatusKey = "D";
inline constexpr std::string_view HVXDeliveryStatusContextKey = "dC";
inline constexpr std::string_view HVXExpectsPeerResponseKey = "eP";
inline constexpr std::string_view HVXPeerResponseIdentifierKey = "rI";
inline constexpr std::string_view HVXWantsAppAckKey = "wA";
inline constexpr std::string_view HVXAdHocServiceKey = "aS";
inline constexpr std::string_view HVXOriginalCommandKey = "oC";
inline constexpr std::string_view HVXDataLengthKey = "dL";

// ---- a device's report that it could not handle a message ----
inline constexpr std::string_view HVXFailedUUIDKey = "fU";
inline constexpr std::string_view HVXFailedMessageIDKey = "fM";
inline constexpr std::string_view HVXFailureReasonKey = "fR";

// ---- a server message proxied through the paired device ----
inline constexpr std::string_view HVXProxyTopLevelPayloadKey = "xT";
inline constexpr std::string_view HVXProxyPayloadKey = "xP";
inline constexpr std::string_view HVXProxyGuidKey = "xG";
inline constexpr std::string_view HVXProxyFromIDKey = "xF";
inline constexpr std::string_view HVXProxyToIDKey = "xD";
inline constexpr std::string_view HVXProxyTopicKey = "xO";
inline constexpr std::string_view HVXProxyForwardedTimeKey = "xW";

// ---- a resource transfer's message dictionary ----
inline constexpr std::string_view HVXMessageResourceTransferURLKey = "HVXMessageResourceTransferURL";
inline constexpr std::string_view HVXMessageResourceTransferMetadataKey = "HVXMessageResourceTransferMetadata";
inline constexpr std::string_view HVXMessageResourceTransferSandboxExtensionKey =
    "HVXMessageResourceTransferSandboxExtension";
inline constexpr std::string_view HVXMessageResourceTransferOriginalFileSandboxExtensionKey =
    "HVXMessageResourceTransferOriginalFileSandboxExtension";

// ---- the context dictionary of a message event (beside HVXMessageContextBroadcastIDKey) ----
inline constexpr std::string_view HVXMessageContextServiceIdentifierKey = "HVXMessageContextServiceIdentifier";
inline constexpr std::string_view HVXMessageContextOriginalDestinationDeviceKey =
    "HVXMessageContextOriginalDestinationDevice";
inline constexpr std::string_view HVXMessageContextBroadcastTimeKey = "HVXMessageContextBroadcastTime";
inline constexpr std::string_view HVXMessageContextConnectionTypeKey = "HVXMessageContextConnectionType";
inline constexpr std::string_view HVXMessageContextExpectsPeerResponseKey = "HVXMessageContextExpectsPeerResponse";
inline constexpr std::string_view HVXMessageContextIncomingResponseIdentifierKey =
    "HVXMessageContextIncomingResponseIdentifier";
inline constexpr std::string_view HVXMessageContextOriginalCommandKey = "HVXMessageContextOriginalCommand";
inline constexpr std::string_view HVXMessageContextOutgoingResponseIdentifierKey =
    "HVXMessageContextOutgoingResponseIdentifier";
inline constexpr std::string_view HVXMessageContextPriorityKey = "HVXMessageContextPriority";
inline constexpr std::string_view HVXMessageContextSequenceNumberKey = "HVXMessageContextSequenceNumber";
inline constexpr std::string_view HVXMessageContextStorageGuidKey = "HVXMessageContextStorageGuid";
inline constexpr std::string_view HVXMessageContextToIDKey = "HVXMessageContextToID";
inline constexpr std::string_view HVXMessageContextWantsAppAckKey = "HVXMessageContextWantsAppAck";

// The longest time-out a message to another device may have, in seconds (30 days): an expiry
// that lies nearer than this, less a minute, goes on the wire when the sender enforces it.
inline constexpr double HVXMaxMessageTimeout = 2592000;
