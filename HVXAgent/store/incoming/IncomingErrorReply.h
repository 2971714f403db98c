#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/UniqueFunction.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {

// The error reply a receiver sends to the device whose message it could not use: the failed
// message's UUID bytes and ID text and the reason, each set only when it exists.
hvx::ValueDictionary incomingErrorReplyDictionary(const std::optional<std::string>& messageID, int32_t reason);

// The message ID text of the message's UUID value (data or base64 text); none otherwise.
std::optional<std::string> incomingMessageIDOf(const hvx::ValueDictionary& message);

// Data as pushed: the bytes, or the bytes of base64 text; none for anything else.
std::optional<hvx::Data> pushedDataValue(const hvx::Value* value);

// A short form of a push token for the log (never the whole token).
std::string tokenForLog(const std::optional<hvx::Data>& token);

// Sends the error reply of `reason` from `toURI` to the sending device's token destination
// through the daemon (command 120, priority 300, wants-response YES, time-out -1) and calls
// `done` once with the send's success when the send reports its last call. Without a sender
// token (or a token destination, or a daemon) nothing is sent: the reason is logged and `done`
// gets NO at once. `what` names the failure in the log ("decryption" or "download (bad field)").
void sendIncomingErrorReply(const std::optional<std::string>& messageID, int32_t reason,
                            const std::optional<std::string>& toURI, const std::string& fromID,
                            const std::optional<hvx::Data>& senderToken, const std::string& accountUniqueID,
                            std::string_view what, hvx::UniqueFunction<void(bool sent)> done);
// The same reply for a message whose decryption failed for good, with that path's own log lines.
void sendDecryptionErrorReply(const std::optional<std::string>& messageID, int32_t reason,
                              const std::optional<std::string>& toURI, const std::string& fromID,
                              const std::optional<hvx::Data>& senderToken, const std::string& accountUniqueID,
                              hvx::UniqueFunction<void(bool sent)> done);

}  // namespace hvx::store
