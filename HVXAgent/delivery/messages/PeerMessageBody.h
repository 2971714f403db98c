#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/LogHandle.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"

// The body steps that a peer message and a fan-out chunk share, in the order both apply them
// (docs/formats.md, "Push messages"). Each writes into `body`; a later step overwrites a key an
// earlier one set.
namespace hvx::delivery {

inline constexpr hvx::LogHandle kPeerMessageLog = OSLogHandleForHVXCategory("PeerMessage");

// "Warning, missing <key> to add to <where>".
void warnMissingKey(const hvx::LogHandle& log, std::string_view key, const char* where);

// "U": the 16 bytes of `messageID` when it is a UUID in text form; a text that is not one is
// left out with a warning, so no undefined bytes are sent.
void addMessageUUID(hvx::ValueDictionary& body, const std::optional<std::string>& messageID,
                    const hvx::LogHandle& log);
// Every entry of the additional dictionary under its own key.
void addAdditionalEntries(hvx::ValueDictionary& body, const std::optional<hvx::ValueDictionary>& additional);
// "sP", or a warning and nothing.
void addSourcePeerID(hvx::ValueDictionary& body, const std::optional<std::string>& sourcePeerID,
                     const hvx::LogHandle& log);
// HVXExpirationDateKey: 0 for fire-and-forget; else the expiration date's whole seconds since
// 1970 (cut toward zero, 0 for a date before 1970), unsigned; else nothing.
void addExpiration(hvx::ValueDictionary& body, bool fireAndForget, const std::optional<hvx::Date>& expirationDate);
// "E" unless the type is the one never named on the wire (type 2, ignoring case).
void addEncryptionType(hvx::ValueDictionary& body, const std::optional<std::string>& encryptionType);
// "pri" unless it is the push default 10.
void addPriority(hvx::ValueDictionary& body, const std::optional<int64_t>& priority);

// The expiration as the wire has it (see addExpiration); none for a date that is not a number.
std::optional<uint64_t> expirationSecondsSince1970(const hvx::Date& date);

}  // namespace hvx::delivery
