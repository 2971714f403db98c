#pragma once

#include <cstdint>
#include <string_view>

// Keys of the real-time session commands (232 INVITATION to 238 REINITIATE) exchanged between
// devices, and of the options a client or an INVITATION gives a session. The values are ours
// (docs/formats.md, "Real-time session keys"); peers of this system rely on them.

// ---- session command keys (short: they travel in every command) ----
inline constexpr std::string_view HVXDSessionMessageVersion = "v";
inline constexpr std::string_view HVXDSessionMessageSessionID = "sI";
inline constexpr std::string_view HVXDSessionMessageParticipantID = "pI";
inline constexpr std::string_view HVXDSessionMessageBlob = "bl";
inline constexpr std::string_view HVXDSessionMessageTransportType = "tT";
inline constexpr std::string_view HVXDSessionMessageDeclineOnNetworkError = "dE";
inline constexpr std::string_view HVXDSessionMessageInviteOptions = "iO";
inline constexpr std::string_view HVXDSessionMessageContext = "cx";
inline constexpr std::string_view HVXDSessionMessageInfo = "in";
inline constexpr std::string_view HVXDSessionMessageTrexaSessionToken = "tS";
inline constexpr std::string_view HVXDSessionMessageNeedsToWaitForPreConnectionData = "wP";
inline constexpr std::string_view HVXDSessionMessageDisableEncryption = "nE";
inline constexpr std::string_view HVXDSessionMessageSingleChannelDirectMode = "sD";
inline constexpr std::string_view HVXDSessionMessageUseStunMessageIntegrity = "mI";
inline constexpr std::string_view HVXDSessionMessageUseSecureTXControlMessage = "sC";
inline constexpr std::string_view HVXDSessionMessageConnectionCountHint = "cH";
inline constexpr std::string_view HVXDSessionMessageUseCloudPairedControlChannel = "cP";
inline constexpr std::string_view HVXDSessionMessageUsePhoneVelithLocalMessage = "lM";
inline constexpr std::string_view HVXDSessionMessageKeyMaterial = "kM";
inline constexpr std::string_view HVXDSessionMessageSelfSSRC = "ss";
inline constexpr std::string_view HVXDSessionMessageSelfSeqStart = "sq";
inline constexpr std::string_view HVXDSessionMessageRemoteEndReason = "rE";
inline constexpr std::string_view HVXDSessionMessageReinitiateSubcommand = "rS";

// The length of a legacy session's key material.
inline constexpr size_t kHVXSessionKeyMaterialLength = 60;

// ---- session option keys (from a client's request or built from an INVITATION) ----
inline constexpr std::string_view HVXSessionAccountIDKey = "HVXSessionAccountID";
inline constexpr std::string_view HVXSessionDestinationsKey = "HVXSessionDestinations";
inline constexpr std::string_view HVXSessionUniqueIDKey = "HVXSessionUniqueID";
inline constexpr std::string_view HVXSessionTransportTypeKey = "HVXSessionTransportType";
inline constexpr std::string_view HVXSessionIsInitiatorKey = "HVXSessionIsInitiator";
inline constexpr std::string_view HVXSessionClientID = "HVXSessionClientID";
inline constexpr std::string_view HVXSessionPeerProtocolVersionKey = "HVXSessionPeerProtocolVersion";
inline constexpr std::string_view HVXSessionConnectionCountHintKey = "HVXSessionConnectionCountHint";
inline constexpr std::string_view HVXSessionWaitForPreConnectionDataKey = "HVXSessionWaitForPreConnectionData";
inline constexpr std::string_view HVXSessionDisallowCellularInterfaceKey = "HVXSessionDisallowCellularInterface";
inline constexpr std::string_view HVXSessionDisallowWifiInterfaceKey = "HVXSessionDisallowWifiInterface";
inline constexpr std::string_view HVXSessionPreferredAddressFamilyKey = "HVXSessionPreferredAddressFamily";
inline constexpr std::string_view HVXSessionPreferCellularForCallSetupKey = "HVXSessionPreferCellularForCallSetup";
inline constexpr std::string_view HVXSessionDisableEncryptionKey = "HVXSessionDisableEncryption";
inline constexpr std::string_view HVXSessionSingleChannelDirectModeKey = "HVXSessionSingleChannelDirectMode";
inline constexpr std::string_view HVXSessionAlwaysSkipSelfKey = "HVXSessionAlwaysSkipSelf";
inline constexpr std::string_view HVXSessionUseStunMessageIntegrityKey = "HVXSessionUseStunMessageIntegrity";
inline constexpr std::string_view HVXSessionUseSecureTXControlMessageKey = "HVXSessionUseSecureTXControlMessage";
inline constexpr std::string_view HVXSessionClientUUIDKey = "HVXSessionClientUUID";

// The version of the real-time session protocol this side speaks, sent as the INVITATION's
// Version and taken as the peer's when an INVITATION carries none.
constexpr uint32_t HVXSessionProtocolVersionNumber() { return 1; }
