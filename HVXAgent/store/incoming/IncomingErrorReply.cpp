/*
 * Builds and sends the reply that tells the sender's device why its message failed. Both public
 * senders go through sendErrorReply and differ in their log wording; the outcome reaches the
 * caller through done, which runs at most once. The readers of pushed data and message IDs also
 * serve the attachment path.
 */
#include "HVXAgent/store/incoming/IncomingErrorReply.h"

#include <memory>
#include <utility>
#include <vector>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/UUIDData.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/HexData.h"
#include "platform/strings/TokenURIs.h"

namespace hvx::store {

// An ID that parses as a UUID goes in twice, as bytes and as text; one that does not parse goes in
// as text only. Without an ID the reply carries just the reason.
hvx::ValueDictionary incomingErrorReplyDictionary(const std::optional<std::string>& messageID, int32_t reason) {
  hvx::ValueDictionary reply;
  if (messageID) {
    if (std::optional<hvx::Data> uuid = HVXGetUUIDData(*messageID)) reply.set(std::string(HVXFailedUUIDKey), std::move(*uuid));
    reply.set(std::string(HVXFailedMessageIDKey), *messageID);
  }
  reply.set(std::string(HVXFailureReasonKey), static_cast<int64_t>(reason));
  return reply;
}

// Data is taken as it is and a string is decoded as base64; a value of any other kind gives none.
std::optional<hvx::Data> pushedDataValue(const hvx::Value* value) {
  if (!value) return std::nullopt;
  if (const hvx::Data* data = value->dataValue()) return *data;
  if (const std::string* text = value->stringValue()) return _PXDataFromBase64String(*text);
  return std::nullopt;
}

std::optional<std::string> incomingMessageIDOf(const hvx::ValueDictionary& message) {
  const hvx::Value* uuid = message.find(HVXUUIDKey);
  if (!uuid) return std::nullopt;
  return QJUUIDPushObjectToString(*uuid);
}

std::string tokenForLog(const std::optional<hvx::Data>& token) {
  if (!token) return "(none)";
  return QLTruncatedLoggingStringForString(hvx::hexStringFromData(*token));
}

namespace {

// The two lines a finished reply logs: (what, reason, error, token).
struct ReplyLines {
  std::string_view finished;
  std::string_view failed;
};

// The attachment descriptor's replies write "<reason> <error>"; a message's failed decryption
// writes "<reason>, <error>", with two spaces before "to" when it went.
constexpr ReplyLines kDescriptorReplyLines{"Finished sending %@ error: %d %@ to token: %@",
                                           "** Failed sending %@ error: %d %@ to token: %@"};
constexpr ReplyLines kDecryptionReplyLines{"Finished sending %@ error: %d, %@  to token: %@",
                                           "** Failed sending %@ error: %d, %@ to token: %@"};

// With no destination or no daemon, done(false) runs before this function returns; otherwise done
// waits for the daemon's last call. Callers must be ready for both.
void sendErrorReply(const std::optional<std::string>& messageID, int32_t reason, const std::optional<std::string>& toURI,
                    const std::string& fromID, const std::optional<hvx::Data>& senderToken,
                    const std::string& accountUniqueID, std::string_view what, ReplyLines lines,
                    hvx::UniqueFunction<void(bool sent)> done) {
  std::optional<std::string> destination;
  // The token is joined with the sender's URI, so the reply is addressed to the one device that
  // sent the message.
  if (senderToken) destination = HVXCopyIDForTokenWithURI(*senderToken, fromID);
  std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
  if (!destination || !daemon) {
    // Without the sender's token there is no device to answer.
    QLWarn("Not sending %@ error %d for message %@: no %@", what, reason, messageID.value_or("(none)"),
           destination ? "daemon" : "sender token");
    done(false);
    return;
  }
  // The shared holder lets every call of the callback see whether done has been used already.
  auto pending = std::make_shared<hvx::UniqueFunction<void(bool)>>(std::move(done));
  // The callback can run after this call has returned, when the view's text may be gone, so it
  // keeps its own string.
  const std::string whatText(what);
  const std::string shownToken = tokenForLog(senderToken);
  // The dictionary itself is the top-level payload, with no separate data to encrypt. The reply
  // asks for a response and goes at priority 300, the level logged as URGENT.
  daemon->_sendErrorMessageFromIDToDestinationsUsingAccountWithUniqueIDUseDictAsTopLevelDataToEncryptWantsResponseTimeoutCommandPriorityCompletionBlock(
      incomingErrorReplyDictionary(messageID, reason), toURI, std::vector<std::string>{*destination}, accountUniqueID,
      true, std::nullopt, true, -1.0, int64_t{120}, int64_t{300},
      [pending, reason, whatText, shownToken, lines](int64_t responseCode, const std::optional<HVXError>& error,
                                                     bool lastCall) {
        // Interim updates are skipped, as is a repeated last call, which finds the holder empty.
        // Code 0 with lastCall false does nothing, code 0 with lastCall true gives done(true), and
        // code 5 with lastCall true gives done(false).
        if (!lastCall || !*pending) return;
        const bool sent = responseCode == 0;
        const std::string shownError = error ? error->description() : std::string("(none)");
        if (sent) {
          QLLog(lines.finished, whatText, reason, shownError, shownToken);
        } else {
          QLWarn(lines.failed, whatText, reason, shownError, shownToken);
        }
        // The holder is emptied before finish runs, so a callback that comes in during finish
        // cannot run it again.
        hvx::UniqueFunction<void(bool)> finish = std::move(*pending);
        *pending = nullptr;
        finish(sent);
      });
}

}  // namespace

void sendIncomingErrorReply(const std::optional<std::string>& messageID, int32_t reason,
                            const std::optional<std::string>& toURI, const std::string& fromID,
                            const std::optional<hvx::Data>& senderToken, const std::string& accountUniqueID,
                            std::string_view what, hvx::UniqueFunction<void(bool sent)> done) {
  sendErrorReply(messageID, reason, toURI, fromID, senderToken, accountUniqueID, what, kDescriptorReplyLines,
                 std::move(done));
}

// Uses the fixed text "decryption" where sendIncomingErrorReply lets its caller name the failed
// stage.
void sendDecryptionErrorReply(const std::optional<std::string>& messageID, int32_t reason,
                              const std::optional<std::string>& toURI, const std::string& fromID,
                              const std::optional<hvx::Data>& senderToken, const std::string& accountUniqueID,
                              hvx::UniqueFunction<void(bool sent)> done) {
  sendErrorReply(messageID, reason, toURI, fromID, senderToken, accountUniqueID, "decryption", kDecryptionReplyLines,
                 std::move(done));
}

}  // namespace hvx::store
