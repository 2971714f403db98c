#include "HVXAgent/store/incoming/IncomingMessageDecryptor.h"

#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/store/incoming/IncomingDecryptionSteps.h"
#include "HVXAgent/store/incoming/IncomingErrorReply.h"
#include "HVXAgent/store/incoming/IncomingSenderKey.h"
#include "HVXAgent/store/incoming/PlaintextPushCheck.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/HVXEncryptionType.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::store {
namespace {

constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("Daemon");

// Absent data stays absent, which lets the caller turn to its next source of the payload.
std::optional<hvx::Data> decompressed(const std::optional<hvx::Data>& data) {
  if (!data) return std::nullopt;
  return _PXOptionallyDecompressData(*data);
}

// A missing key and a value that is not text both give none, so callers cannot tell the two apart.
std::optional<std::string> stringAt(const hvx::ValueDictionary& message, std::string_view key) {
  const hvx::Value* value = message.find(key);
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

}  // namespace

// Without plaintext the decrypted-data key is left out, not set to a null value. The failure paths
// below use this to hand the message back and still show that nothing was decrypted.
hvx::ValueDictionary incomingDecryptionResult(const hvx::ValueDictionary& message, const std::optional<hvx::Data>& plaintext,
                                      const std::optional<std::string>& encryptionName) {
  hvx::ValueDictionary result;
  result.set(std::string(kIncomingMessagePushPayloadKey), message);
  if (plaintext) result.set(std::string(kIncomingMessageDecryptedDataKey), *plaintext);
  if (encryptionName) result.set(std::string(kIncomingMessageOriginalEncryptionTypeKey), *encryptionName);
  return result;
}

std::shared_ptr<IncomingMessageDecryptor::Receipt> incomingReceiptFor(const hvx::ValueDictionary& message,
                                                              const std::optional<std::string>& topic,
                                                              const std::optional<std::string>& fromID) {
  auto receipt = std::make_shared<IncomingMessageDecryptor::Receipt>();
  receipt->message = message;
  receipt->topic = topic;
  receipt->fromID = fromID.value_or("");
  receipt->toURI = stringAt(message, "tP");
  receipt->senderToken = pushedDataValue(message.find("t"));
  receipt->encryptionName = stringAt(message, "E");

  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  receipt->service = services ? services->serviceWithPushTopic(topic) : nullptr;
  if (!receipt->service) {
    QLWarn("Incoming message for topic: %@  but no service found", topic.value_or("(none)"));
    return nullptr;
  }
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (accounts && receipt->toURI) {
    receipt->account = accounts->accountWithServiceNameAliasURI(receipt->service->identifier(), *receipt->toURI);
  }
  if (!receipt->account) {
    QLWarn("No account found for topic: %@   toURI: %@", topic.value_or("(none)"),
           QLTruncatedLoggingStringForString(receipt->toURI.value_or("(none)")));
    return nullptr;
  }
  if (!receipt->account->shouldRegisterUsingKSHandle() && !receipt->account->hasAliasURI(receipt->toURI)) {
    QLWarn("Account: %@ does not have alias URI: %@", receipt->account->uniqueID(), QLTruncatedLoggingStringForString(*receipt->toURI));
    return nullptr;
  }
  return receipt;
}

namespace {
// Noting and forgetting peer tokens both take the service name from here, so that they address the
// same cache entries.
std::string queryServiceOf(const IncomingMessageDecryptor::Receipt& receipt) {
  return receipt.service->queryService().value_or(receipt.service->identifier());
}
}  // namespace

void incomingNotePeerToken(const IncomingMessageDecryptor::Receipt& receipt) {
  if (!receipt.senderToken) return;
  QLLogDebug(kDaemonLog, "Noting peer token: %@   for service: %@   from URI: %@", tokenForLog(receipt.senderToken),
        queryServiceOf(receipt), QLTruncatedLoggingStringForString(receipt.fromID));
  if (std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance()) {
    peers->notePeerTokenForURIFromURIService(*receipt.senderToken, receipt.fromID, receipt.toURI.value_or(""),
                                             queryServiceOf(receipt));
  }
}

bool incomingSenderIsKnownDevice(const IncomingMessageDecryptor::Receipt& receipt) {
  return incomingSenderTokenHasKey(receipt.senderToken, receipt.fromID, receipt.toURI, receipt.service->identifier());
}

void incomingForgetPeerTokens(const IncomingMessageDecryptor::Receipt& receipt) {
  QLLog(kDaemonLog, "Blowing away local peer cache for peer tokens for URI: %@", QLTruncatedLoggingStringForString(receipt.fromID));
  if (std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance()) {
    peers->forgetPeerTokensForURIFromURIService(receipt.fromID, receipt.toURI.value_or(""), queryServiceOf(receipt));
  }
}

// The sender and receiver URIs are compared without regard to ASCII case. When they differ, or
// there is no receiver URI, no check is issued.
void incomingIssueDependantCheckForOwnDevice(const IncomingMessageDecryptor::Receipt& receipt) {
  if (!receipt.toURI || !hvx::asciiEqualIgnoringCase(receipt.fromID, *receipt.toURI)) return;
  QLLog(kDaemonLog, "  => Also issuing dependant check for account: %@", receipt.account->uniqueID());
  receipt.account->_issueDependantCheck();
}

// Reduces the account's several result values to one outcome: a flag, the plaintext and a single
// error code.
void incomingDecryptThroughAccount(const IncomingMessageDecryptor::Receipt& receipt, const hvx::Data& data,
                                   IncomingDecryptOutcome outcome) {
  receipt.account->decryptMessageDataMyURIFromURITokenEncryptionTypeCompletionBlock(
      data, receipt.toURI, receipt.fromID, receipt.senderToken,
      HVXEncryptionTypeFromEncryptionTypeString(receipt.encryptionName),
      [outcome = std::move(outcome)](const std::optional<hvx::Data>&, int64_t, bool success,
                                     const std::optional<hvx::Data>& result, int64_t errorType) mutable {
        // All three conditions must hold. Success with error type 0 but no data gives ok = false
        // and code -1, while a failure with error type 5 keeps code 5.
        const bool ok = success && errorType == 0 && result.has_value();
        // A failure without an error type still counts as one (reason -1 then).
        const int64_t code = ok ? 0 : (errorType != 0 ? errorType : -1);
        // The outcome leads back into methods that belong to the main queue, so it is moved there
        // from wherever the account calls back. The plaintext is passed on only with ok, so bytes
        // that came with a failure are dropped.
        platform::Queue::main().async([outcome = std::move(outcome), ok, plaintext = ok ? result : std::nullopt,
                                       code]() mutable { outcome(ok, std::move(plaintext), code); });
      });
}

void IncomingMessageDecryptor::_optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
    const std::optional<hvx::ValueDictionary>& message, const std::optional<hvx::Data>& encryptedData,
    const std::optional<std::string>& topic, const std::optional<std::string>& fromID, bool allowRetry,
    Completion completion) {
  if (!message || !completion) return;
  decrypt(*message, encryptedData, topic, fromID, allowRetry, nullptr, std::move(completion));
}

void IncomingMessageDecryptor::decryptIncomingMessageForTopicFromIDWhenWaitingCompletionBlock(
    const std::optional<hvx::ValueDictionary>& message, const std::optional<std::string>& topic,
    const std::optional<std::string>& fromID, WhenWaiting whenWaiting, Completion completion) {
  if (!message || !completion) return;
  decrypt(*message, std::nullopt, topic, fromID, true, std::move(whenWaiting), std::move(completion));
}

void IncomingMessageDecryptor::decrypt(const hvx::ValueDictionary& message, const std::optional<hvx::Data>& encryptedData,
                                       const std::optional<std::string>& topic,
                                       const std::optional<std::string>& fromID, bool allowRetry,
                                       WhenWaiting whenWaiting, Completion completion) {
  platform::assertMainQueue();
  std::optional<hvx::Data> payload = decompressed(encryptedData);
  if (!payload) payload = decompressed(pushedDataValue(message.find("P")));
  const std::optional<std::string> encryptionName = stringAt(message, "E");
  if (!payload || HVXEncryptionTypeFromEncryptionTypeString(encryptionName) == HVXEncryptionTypeNone) {
    // Nothing vouches for the sender of a message in the clear but the peer lookup.
    if (!plaintextPushMayPass(message, topic, fromID)) {
      completion(std::nullopt);
      return;
    }
    completion(incomingDecryptionResult(message, payload, encryptionName));
    return;
  }
  std::shared_ptr<Receipt> receipt = incomingReceiptFor(message, topic, fromID);
  if (!receipt) {
    completion(std::nullopt);
    return;
  }
  incomingNotePeerToken(*receipt);
  std::weak_ptr<IncomingMessageDecryptor> weak = weak_from_this();
  incomingDecryptThroughAccount(
      *receipt, *payload,
      [weak, receipt, encryptedData, allowRetry, whenWaiting = std::move(whenWaiting),
       completion = std::move(completion)](bool ok, std::optional<hvx::Data> plaintext, int64_t errorCode) mutable {
        if (ok) {
          completion(incomingDecryptionResult(receipt->message, plaintext, receipt->encryptionName));
          return;
        }
        std::shared_ptr<IncomingMessageDecryptor> self = weak.lock();
        if (!self) {
          completion(incomingDecryptionResult(receipt->message, std::nullopt, receipt->encryptionName));
          return;
        }
        self->decryptionFailed(receipt, std::move(encryptedData), allowRetry, errorCode, std::move(whenWaiting),
                               std::move(completion));
      });
}

void IncomingMessageDecryptor::decryptionFailed(std::shared_ptr<Receipt> receipt, std::optional<hvx::Data> encryptedData,
                                                bool allowRetry, int64_t errorCode, WhenWaiting whenWaiting,
                                                Completion completion) {
  const bool senderKnown = incomingSenderIsKnownDevice(*receipt);
  if (senderKnown) {
    incomingForgetPeerTokens(*receipt);
  } else {
    QLLog(kDaemonLog, "Keeping the devices of %@: no lookup listed token %@", receipt->fromID,
          tokenForLog(receipt->senderToken));
  }
  // From here on the message waits (for its retry or its reply) beside the caller's others.
  if (whenWaiting) whenWaiting();
  const hvx::Data token = receipt->senderToken.value_or(hvx::Data());
  if (allowRetry && !senderBounds_.takeRetry(token, platform::Clock::monotonicNow())) {
    QLLog(kDaemonLog, "Not retrying decryption for message %@: token %@ has as many retries waiting as it may",
          incomingMessageIDOf(receipt->message).value_or("(none)"), tokenForLog(receipt->senderToken));
    allowRetry = false;
  } else if (allowRetry) {
    QLLog(kDaemonLog, "Retrying decryption for message in %f seconds", kRetryDelaySeconds);
    std::weak_ptr<IncomingMessageDecryptor> weak = weak_from_this();
    ql_dispatch_after(
        [weak, receipt, token, encryptedData = std::move(encryptedData), completion = std::move(completion)]() mutable {
          std::shared_ptr<IncomingMessageDecryptor> self = weak.lock();
          if (!self) {
            completion(incomingDecryptionResult(receipt->message, std::nullopt, receipt->encryptionName));
            return;
          }
          self->senderBounds_.endRetry(token);
          self->decrypt(receipt->message, encryptedData, receipt->topic, receipt->fromID, false, nullptr,
                        std::move(completion));
        },
        kRetryDelaySeconds);
    return;
  }
  finalFailure(receipt, errorCode, senderKnown, false, std::move(completion));
}

void IncomingMessageDecryptor::finalFailure(const std::shared_ptr<Receipt>& receipt, int64_t errorCode,
                                            bool senderKnown, bool descriptor, Completion completion) {
  QLLog(kDaemonLog, "** Had decryption error: %d", errorCode);
  auto finish = [receipt, completion = std::move(completion)](bool) mutable {
    completion(incomingDecryptionResult(receipt->message, std::nullopt, receipt->encryptionName));
  };
  if (!mayReplyTo(*receipt, senderKnown)) {
    finish(false);
  } else if (descriptor) {
    sendIncomingErrorReply(incomingMessageIDOf(receipt->message), static_cast<int32_t>(errorCode), receipt->toURI,
                           receipt->fromID, receipt->senderToken, receipt->account->uniqueID(), "decryption",
                           std::move(finish));
  } else {
    sendDecryptionErrorReply(incomingMessageIDOf(receipt->message), static_cast<int32_t>(errorCode), receipt->toURI,
                             receipt->fromID, receipt->senderToken, receipt->account->uniqueID(), std::move(finish));
  }
  incomingIssueDependantCheckForOwnDevice(*receipt);
}

bool IncomingMessageDecryptor::mayReplyTo(const Receipt& receipt, bool senderKnown) {
  // Without a token the reply's own step says there is no device to answer.
  if (!receipt.senderToken) return true;
  const std::string messageID = incomingMessageIDOf(receipt.message).value_or("(none)");
  if (!senderKnown) {
    // A token no lookup of the sender listed: the reply could reach no device of it.
    QLLog(kDaemonLog, "Not sending decryption error for message %@: no lookup of %@ listed token %@", messageID,
          receipt.fromID, tokenForLog(receipt.senderToken));
    return false;
  }
  if (!senderBounds_.takeErrorReply(*receipt.senderToken, platform::Clock::monotonicNow())) {
    QLLog(kDaemonLog, "Not sending decryption error for message %@: token %@ had as many error replies as it may "
                      "within %g s",
          messageID, tokenForLog(receipt.senderToken), IncomingSenderBounds::kErrorReplyWindowSeconds);
    return false;
  }
  return true;
}

}  // namespace hvx::store
