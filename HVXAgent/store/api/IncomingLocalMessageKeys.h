#pragma once

#include <string_view>

namespace hvx::store {

// Keys of the dictionary under which a message from the paired device is kept in the message
// store (transport type 1) until it can be processed (docs/formats.md, "Stored paired-device
// messages"). Each is set only when its value exists.
inline constexpr std::string_view kIncomingLocalMessageServiceKey = "HVXIncomingLocalMessageService";  // push topic
inline constexpr std::string_view kIncomingLocalMessageDeviceIDKey = "HVXIncomingLocalMessageDeviceID";
inline constexpr std::string_view kIncomingLocalMessageBTUUIDKey = "HVXIncomingLocalMessageBTUUID";
inline constexpr std::string_view kIncomingLocalMessageCommandKey = "HVXIncomingLocalMessageCommand";  // number
// A protocol buffer's dictionary form, raw data or an encoded dictionary; none for an
// application-level acknowledgement.
inline constexpr std::string_view kIncomingLocalMessagePayloadKey = "HVXIncomingLocalMessagePayload";
inline constexpr std::string_view kIncomingLocalMessageContextKey = "HVXIncomingLocalMessageContext";  // dictionary

}  // namespace hvx::store
