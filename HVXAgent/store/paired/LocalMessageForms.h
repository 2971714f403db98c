#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/store/api/IncomingLocalMessageKeys.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// The dictionaries of the paired device's messages: the stored form of an incoming one, the
// fields of a proxied server message, the "pair" shape of a paired message event and the send
// request rebuilt from a message sent on the paired device's behalf. All pure; any thread.
namespace hvx::store {

// Commands of the paired device with a meaning of their own.
inline constexpr int64_t kSendOnBehalfCommand = 228;
inline constexpr int64_t kProxiedServerMessageCommand = 229;
inline constexpr int64_t kAppLevelAckCommand = 244;

// What one incoming message of the paired device is stored as.
struct LocalMessageStorageFields {
  std::optional<hvx::Value> payload;  // absent for an application-level acknowledgement
  std::string topic;
  std::optional<std::string> deviceID;
  std::optional<std::string> btUUID;
  std::optional<int64_t> command;
  std::optional<std::string> messageUUID;
  std::optional<int64_t> sequenceNumber;
  bool wantsAppAck = false;
  bool expectsPeerResponse = false;
  std::optional<std::string> peerResponseIdentifier;
};
// The stored form with its message context; none for an empty topic.
std::optional<hvx::ValueDictionary> localMessageStorageDictionary(const LocalMessageStorageFields& fields);

// The fields of a proxied server message (command 229), each only when it has its kind.
struct ProxiedServerMessage {
  std::optional<int64_t> innerCommand;
  std::optional<hvx::ValueDictionary> topLevel;
  std::optional<hvx::Data> payload;
  std::optional<std::string> guid;
  std::optional<std::string> toID;
  std::optional<std::string> fromID;
};
ProxiedServerMessage readProxiedServerMessage(const hvx::ValueDictionary& payload);

// The client event a command of the paired device raises.
enum class LocalEvent {
  pairedMessage,   // messageReceived: in the "pair" shape
  data,            // dataReceived:
  message,         // messageReceived: {oC, payload}
  protobuf,        // protobufReceived:
  delivered,       // messageIdentifier:...hasBeenDeliveredWithContext:
  sendOnBehalf,    // 228: no event
  proxied,         // 229: by the inner command
  unknown,
};
LocalEvent localEventForCommand(int64_t command);
// The event of a proxied server message's inner command: message, data or protobuf; unknown
// for any other.
LocalEvent proxiedEventForInnerCommand(int64_t innerCommand);

// The top-level payload of a paired message event from the message's payload dictionary ("dd"
// the encoded inner message, "U" its UUID). `phoneURI` fills "sP" and "tP", `pairedPushToken`
// "t".
hvx::ValueDictionary pairedMessageTopLevel(int64_t command, const hvx::ValueDictionary& payload,
                                           const std::optional<std::string>& phoneURI,
                                           const std::optional<hvx::Value>& pairedPushToken);

// The send request of a message sent on the paired device's behalf: the payload data (maybe
// gzip'd) holds an encoded dictionary of send parameters. Only the fields that describe the
// message itself are taken (docs/formats.md, "Sending on the paired device's behalf"); the paired
// device itself is left out of the destinations. None when the data does not decode, carries no
// message, names no destination left, or names a priority or command outside what a client may
// send.
std::optional<HVXSendParameters> sendOnBehalfParameters(const hvx::Data& payload, size_t* removedPairedDevice = nullptr);

}  // namespace hvx::store
