#pragma once

#include <cstdint>
#include <string>

#include "platform/value/ValueDictionary.h"

// The message context the push connection gives with each push and notice (docs/formats.md,
// "Push connection"): what the connection knows of the delivery beyond the message itself.
inline constexpr const char* kVPSMessageContextMessageIDKey = "VPSMessageID";        // integer: the server's id
inline constexpr const char* kVPSMessageContextServerTimeKey = "VPSServerTimestamp";  // integer ms since 1970 ("e")
inline constexpr const char* kVPSMessageContextFromStorageKey = "VPSFromStorage";     // bool: "H" bit 1
inline constexpr const char* kVPSMessageContextLastFromStorageKey = "VPSLastFromStorage";  // bool: "H" bit 2
inline constexpr const char* kVPSMessageContextTopicKey = "VPSTopic";                 // string: the notice's topic

// The context of push `id` whose dictionary is `message`. Pure.
hvx::ValueDictionary VPSPushContext(uint64_t id, const hvx::ValueDictionary& message);

// The context of a "pending" or "nothing stored" notice for `topic`. Pure.
hvx::ValueDictionary VPSNoticeContext(const std::string& topic);
