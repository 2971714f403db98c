#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The credentials protocol between the credentials agents of two paired devices: its service,
// its command numbers and the keys of its messages (values: docs/formats.md, "Credentials
// protocol between paired devices"). Both agents of a pair must use the same values.

inline constexpr std::string_view kHVXRemoteCredentialServiceName = "com.vexlo.private.ferrix.hvxcredentials";

// Commands: odd numbers are requests, each response is its request's number plus one.
inline constexpr uint32_t kHVXRemoteCredentialCommandFetchPassword = 1;
inline constexpr uint32_t kHVXRemoteCredentialCommandFetchPasswordResponse = 2;
inline constexpr uint32_t kHVXRemoteCredentialCommandFetchAuthToken = 3;
inline constexpr uint32_t kHVXRemoteCredentialCommandFetchAuthTokenResponse = 4;
inline constexpr uint32_t kHVXRemoteCredentialCommandRequestPassword = 5;
inline constexpr uint32_t kHVXRemoteCredentialCommandRequestPasswordResponse = 6;
inline constexpr uint32_t kHVXRemoteCredentialCommandRequestAuthToken = 7;
inline constexpr uint32_t kHVXRemoteCredentialCommandRequestAuthTokenResponse = 8;
inline constexpr uint32_t kHVXRemoteCredentialCommandFetchQLPX = 9;
inline constexpr uint32_t kHVXRemoteCredentialCommandFetchQLPXResponse = 10;
inline constexpr uint32_t kHVXRemoteCredentialCommandRequestDeviceInfo = 11;
inline constexpr uint32_t kHVXRemoteCredentialCommandRequestDeviceInfoResponse = 12;
inline constexpr uint32_t kHVXRemoteCredentialCommandRequestIDStatus = 13;
inline constexpr uint32_t kHVXRemoteCredentialCommandRequestIDStatusResponse = 14;
inline constexpr uint32_t kHVXRemoteCredentialCommandAccountSyncMessage = 15;
inline constexpr uint32_t kHVXRemoteCredentialCommandAccountSyncMessageResponse = 16;
inline constexpr uint32_t kHVXRemoteCredentialCommandFetchRA = 17;
inline constexpr uint32_t kHVXRemoteCredentialCommandFetchRAResponse = 18;

// True for 1..18; an odd one is a request.
constexpr bool HVXRemoteCredentialIsKnownCommand(uint32_t command) { return command >= 1 && command <= 18; }
constexpr bool HVXRemoteCredentialIsRequestCommand(uint32_t command) {
  return HVXRemoteCredentialIsKnownCommand(command) && command % 2 == 1;
}

// The description name of a request command (or of the request a response answers), which
// labels the requester's pending entry and its log lines; none for an unknown command.
std::optional<std::string_view> HVXRemoteCredentialCommandDescription(uint32_t command);

// Every message.
inline constexpr std::string_view HVXRemoteCredentialKeyCommand = "command";
inline constexpr std::string_view HVXRemoteCredentialKeyUniqueID = "uniqueID";

// Requests.
inline constexpr std::string_view HVXRemoteCredentialKeyProfileID = "profileID";
inline constexpr std::string_view HVXRemoteCredentialKeyUserName = "userName";
inline constexpr std::string_view HVXRemoteCredentialKeyService = "service";
inline constexpr std::string_view HVXRemoteCredentialKeyBadPassword = "badPassword";
inline constexpr std::string_view HVXRemoteCredentialKeyShowForgotPassword = "showForgotPassword";
inline constexpr std::string_view HVXRemoteCredentialKeyShouldRememberPassword = "shouldRememberPassword";
inline constexpr std::string_view HVXRemoteCredentialKeyIDs = "IDs";
inline constexpr std::string_view HVXRemoteCredentialKeyLightQuery = "lightQuery";
inline constexpr std::string_view HVXRemoteCredentialKeyAllowQuery = "allowQuery";
inline constexpr std::string_view HVXRemoteCredentialKeySyncPayload = "syncPayload";
// The responder reads the service-type list under this literal key.
inline constexpr std::string_view HVXRemoteCredentialKeyServiceTypes = "serviceTypes";

// Responses.
inline constexpr std::string_view HVXRemoteCredentialKeyRequestID = "requestID";
inline constexpr std::string_view HVXRemoteCredentialKeyOutServiceID = "outServiceID";
inline constexpr std::string_view HVXRemoteCredentialKeyOutSelfID = "outSelfID";
inline constexpr std::string_view HVXRemoteCredentialKeyPasswordOrToken = "passwordOrToken";
inline constexpr std::string_view HVXRemoteCredentialKeyWasCancelled = "wasCancelled";
inline constexpr std::string_view HVXRemoteCredentialKeyWasSavedInKeychain = "wasSavedInKeychain";
inline constexpr std::string_view HVXRemoteCredentialKeyForgotPasswordClicked = "forgotPasswordClicked";
inline constexpr std::string_view HVXRemoteCredentialKeyQalmoAccountInfo = "qalmoAccountInfo";
inline constexpr std::string_view HVXRemoteCredentialKeyIdentifier = "identifier";
inline constexpr std::string_view HVXRemoteCredentialKeyEncryptionKey = "encryptionKey";
inline constexpr std::string_view HVXRemoteCredentialKeyEncryptionClassAKey = "encryptionClassAKey";
inline constexpr std::string_view HVXRemoteCredentialKeyEncryptionClassCKey = "encryptionClassCKey";
inline constexpr std::string_view HVXRemoteCredentialKeyPrivateDeviceData = "privateDeviceData";
inline constexpr std::string_view HVXRemoteCredentialKeyDeviceName = "deviceName";
inline constexpr std::string_view HVXRemoteCredentialKeyHardwareVersion = "hardwareVersion";
inline constexpr std::string_view HVXRemoteCredentialKeySuccess = "success";
inline constexpr std::string_view HVXRemoteCredentialKeyIdStatusUpdates = "idStatusUpdates";
inline constexpr std::string_view HVXRemoteCredentialKeyFromURI = "fromURI";
inline constexpr std::string_view HVXRemoteCredentialKeyAccountMap = "accountMap";
