#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/UniqueFunction.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {

// Keys of the decryption result: the dictionary that decryption and the attachment download hand
// to their completion. Each is set only when its value exists.
inline constexpr std::string_view kIncomingMessagePushPayloadKey = "HVXIncomingMessagePushPayload";
inline constexpr std::string_view kIncomingMessageDecryptedDataKey = "HVXIncomingMessageDecryptedData";  // absent after a failure
inline constexpr std::string_view kIncomingMessageOriginalEncryptionTypeKey = "HVXIncomingMessageOriginalEncryptionType";

// Turns the encrypted payload of a message from the server into plaintext through the receiving
// account: one retry 2.0 s after a first failure (on the runtime's clock), then an error reply
// (command 120, priority 300) to the sending device's token destination. Retries and replies
// are bounded per sender token, and a sender token no lookup listed (no key for it) gets no
// reply and makes the daemon forget none of its sender's devices (docs/formats.md). Attachments (command
// 104) carry a descriptor of an upload instead: it is decrypted, the upload downloaded and the
// download decrypted the same way. halvixd installs it (hvx::Instances).
class IncomingMessageDecryption : public hvx::SharedInstance<IncomingMessageDecryption> {
 public:
  // The decryption result, or none when no service, no account or no alias of the account
  // matches the message (the message cannot be for this device).
  using Completion = hvx::UniqueFunction<void(const std::optional<hvx::ValueDictionary>& result)>;

  virtual ~IncomingMessageDecryption() = default;

  // Decrypts `message`'s payload: `encryptedData` when given, else its "P". With encryption type
  // 2 (none) or no payload the result carries the payload unchanged, without any account lookup.
  // `completion` is called exactly once, given a message and a completion (with either missing
  // nothing happens); after a final failure it comes once the error reply's send has reported
  // (or at once when no reply can be sent), without "HVXIncomingMessageDecryptedData". Main
  // queue; the completion runs on the main queue.
  virtual void _optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      const std::optional<hvx::ValueDictionary>& message, const std::optional<hvx::Data>& encryptedData,
      const std::optional<std::string>& topic, const std::optional<std::string>& fromID, bool allowRetry,
      Completion completion) = 0;

  // Called at most once, when a message's first decryption failed and it goes on to wait for its
  // retry or its error reply: from then on it needs no turn of its caller's.
  using WhenWaiting = hvx::UniqueFunction<void()>;

  // The receive path's form of the above (the message's "P", a retry allowed): `whenWaiting` is
  // called, before `completion`, when the message's first decryption fails, so that the caller
  // may go on with its other messages while this one waits; not at all for a message that
  // completes without failing first. Same completion rule and queue.
  virtual void decryptIncomingMessageForTopicFromIDWhenWaitingCompletionBlock(
      const std::optional<hvx::ValueDictionary>& message, const std::optional<std::string>& topic,
      const std::optional<std::string>& fromID, WhenWaiting whenWaiting, Completion completion) = 0;

  // The command-104 path: decrypts the descriptor in "P", downloads the upload it names into a
  // temporary file (deleted once read; uploads above the attachment size limit are refused),
  // then decrypts the downloaded bytes as above. Same completion rule and queue; a download that
  // fails completes without decrypted data and sends no reply.
  virtual void _handleIncomingAttachmentMessageForTopicFromIDCompletionBlock(
      const std::optional<hvx::ValueDictionary>& message, const std::optional<std::string>& topic,
      const std::optional<std::string>& fromID, Completion completion) = 0;
};

}  // namespace hvx::store
