#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/HVXSessionKeys.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;
class QLMessageContext;

namespace hvx::store {

// Commands 232 to 238 (session invitation, accept, decline, cancel, message, end, re-initiate).
bool _commandIsSessionCommand(int64_t command);

// What a decoded incoming message carries for the non-messaging test.
struct NonMessagingPayload {
  std::optional<int64_t> command;
  std::optional<hvx::ValueDictionary> dictionaryPayload;
  std::optional<hvx::Data> senderToken;
  std::string topic;
  std::optional<std::string> toIdentifier;
  std::optional<std::string> fromID;
  std::optional<std::string> peerResponseIdentifier;
  std::optional<std::string> storageGuid;
  std::shared_ptr<HVXDService> service;
};

// True when the message was an instruction for the daemon itself, handled here, and must not be
// broadcast: session commands go to the session controller (an unknown or unnamed session's
// command is consumed all the same), an application-level acknowledgement (244) becomes a
// delivered event for the sending client. A nil context is replaced by a boosted one. Main queue.
bool _processNonMessagingPayloadWithCommand(const NonMessagingPayload& payload,
                                            std::shared_ptr<QLMessageContext> messageContext);

// A peer's report that it could not handle a message of ours (command 120), read from the push
// dictionary: logs the failure reason, notes decryption failures with the encryption controller,
// forgets the peer's tokens where the reason calls for it, and gives the top-level dictionary to
// use from then on (with kIncomingMessageShouldShowPeerErrorsKey added). Main queue.
hvx::ValueDictionary processPeerErrorReport(const hvx::ValueDictionary& message, const hvx::ValueDictionary& topLevel,
                                            const std::shared_ptr<HVXDService>& service,
                                            const std::optional<std::string>& fromID,
                                            const std::optional<std::string>& toIdentifier);

// The fields of a peer error report: the reporter's push token ("t", data or base64 text), the
// failure reason ("fR", as a 32-bit integer; 0 when absent or not a number) and the failed
// message's UUID ("fU", text). Pure.
struct PeerErrorReport {
  std::optional<hvx::Data> token;
  int32_t reason = 0;
  std::optional<std::string> failedUUID;
};
PeerErrorReport readPeerErrorReport(const hvx::ValueDictionary& message);

// The handling of one failure reason: its log line, whether it is noted as a decryption error
// (and of which type) and whether the peer's tokens are forgotten. Pure.
struct PeerErrorReason {
  const char* logFormat = nullptr;  // null: the unknown-reason warning
  std::optional<int64_t> decryptionErrorType;
  bool forgetsTokens = false;
};
PeerErrorReason peerErrorReasonFor(int32_t reason);

// The push token of a message ("t"): data as it stands, base64 text decoded. Pure.
std::optional<hvx::Data> senderTokenOf(const hvx::ValueDictionary& message);

}  // namespace hvx::store
