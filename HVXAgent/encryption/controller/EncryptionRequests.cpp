// The asynchronous flows: the key check on the priority's queue, a lookup on the main queue
// when the key is missing, the scheme on the priority's queue, the answer on the main queue.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/controller/RequestAnswer.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/HVXEncryptionType.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace hvx::encryption {
namespace {

constexpr hvx::LogHandle kRequestLog = OSLogHandleForHVXCategory("Encryption");

// Answers false both when the store has no instance and when the request has no token, so callers
// treat either case like a missing key and go on to a lookup. Only the peer keys are asked; a
// personal key of the user's own device does not count.
bool hasPublicKey(const EncryptionRequest& request) {
  std::shared_ptr<::HVXPublicKeyStorage> store = ::HVXPublicKeyStorage::sharedInstance();
  return store && request.token &&
         store->hasPublicKeyForTokenForURIFromURIForService(*request.token, request.peerURI, request.myURI,
                                                            request.service);
}

// The lookup's error for the peer URI, for the log; none when it gave none.
std::optional<hvx::Value> errorForURI(const std::optional<hvx::Value>& errors, const std::string& uri) {
  // The lookup is by the URI exactly as the request spelled it. The found pointer refers into the
  // caller's errors, hence the copy on return.
  const hvx::Value* found = errors ? errors->find(uri) : nullptr;
  if (!found) return std::nullopt;
  return *found;
}

std::string typeText(int64_t type) { return HVXEncryptionTypeStringFromEncryptionType(type); }

// An absent result counts as 0 bytes, so the failure log lines can print a size without testing
// for it.
size_t byteCount(const std::optional<hvx::Data>& data) { return data ? data->size() : 0; }

}  // namespace

// ---- encryption ----

void HVXEncryptionController::encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
    const hvx::Data& data, const std::string& myURI, const hvx::Value& myIdentity, const std::string& toURI,
    const hvx::Data& toToken, const std::string& service, int64_t priority, EncryptionCompletion completion) {
  QLLogDebug(kRequestLog, "Request to encrypt message data for token: %@", toToken);
  auto answer = std::make_shared<RequestAnswer>(std::move(completion), toToken, HVXEncryptionTypePublicPrivate,
                                                HVXEncryptionErrorTypePublicPrivateEncryptionFailed);
  EncryptionRequest request{data, myURI, myIdentity, toURI, toToken, service, HVXEncryptionTypePublicPrivate, priority};
  std::weak_ptr<HVXEncryptionController> weak = weak_from_this();
  performBlockPriority([weak, request = std::move(request), answer] {
    if (auto self = weak.lock()) self->encryptOnQueue(request, answer);
  }, priority);
}

void HVXEncryptionController::encryptOnQueue(const EncryptionRequest& request,
                                             const std::shared_ptr<RequestAnswer>& answer) {
  if (hasPublicKey(request)) {
    QLLogDebug(kRequestLog, "We have a key, just doing the work");
    runEncryptionStep(request, answer);
    return;
  }
  QLLog(kRequestLog, "We have no key, sending off a query");
  if (request.peerURI.empty()) {
    // Nothing to look up: answered as a failed lookup, once.
    QLLog(kRequestLog, "Query failed, encryption failed! (Error: %@)", "no destination URI to look up");
    answer->answerOnMain(request.token, HVXEncryptionTypePublicPrivate, false, std::nullopt,
                         HVXEncryptionErrorTypeLookupBeforeEncryptionFailed);
    return;
  }
  answer->setDroppedErrorType(HVXEncryptionErrorTypeLookupBeforeEncryptionFailed);
  std::weak_ptr<HVXEncryptionController> weak = weak_from_this();
  platform::Queue::main().async([weak, request, answer] {
    if (auto self = weak.lock()) self->lookUpThenEncrypt(request, answer);
  });
}

void HVXEncryptionController::lookUpThenEncrypt(const EncryptionRequest& request,
                                                const std::shared_ptr<RequestAnswer>& answer) {
  std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance();
  if (!peers) return;  // the answer reports the failed lookup
  std::weak_ptr<HVXEncryptionController> weak = weak_from_this();
  // The two flags are forSending true and forRefresh false. The callback can run inside this very
  // call, for instance when the URI is already cached. Such a success sends no message and brings
  // no new key, so success here does not promise that the encryption step will find one.
  peers->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      std::vector<std::string>{request.peerURI}, request.myIdentity, request.myURI, request.service, true, false,
      [weak, request, answer](const std::string&, const hvx::Value&, const std::string&, bool success,
                              const std::optional<hvx::Value>& errors, bool) {
        if (!success) {
          QLLog(kRequestLog, "Query failed, encryption failed! (Error: %@)", errorForURI(errors, request.peerURI));
          answer->answer(request.token, HVXEncryptionTypePublicPrivate, false, std::nullopt,
                         HVXEncryptionErrorTypeLookupBeforeEncryptionFailed);
          return;
        }
        QLLog(kRequestLog, "Query complete, doing encryption now");
        std::shared_ptr<HVXEncryptionController> self = weak.lock();
        // Returning here leaves the lookup error type in place, since it is replaced only once the
        // controller is known to exist.
        if (!self) return;
        // The lookup has done its part, so a request lost from here on is reported as a failed
        // encryption.
        answer->setDroppedErrorType(HVXEncryptionErrorTypePublicPrivateEncryptionFailed);
        // Back to the priority's queue, because the key store's identity operations expect the
        // encryption queue of the priority they are given.
        self->performBlockPriority([weak, request, answer] {
          if (auto controller = weak.lock()) controller->runEncryptionStep(request, answer);
        }, request.priority);
      });
}

void HVXEncryptionController::runEncryptionStep(const EncryptionRequest& request,
                                                const std::shared_ptr<RequestAnswer>& answer) {
  int64_t type = HVXEncryptionTypePublicPrivate;
  int64_t errorType = HVXEncryptionErrorTypeNone;
  std::optional<hvx::Data> result;
  if (std::shared_ptr<::HVXEncryptionHelpers> helpers = ::HVXEncryptionHelpers::sharedInstance()) {
    result = helpers->encryptMessageForURIFromURIForServiceForTokenEncryptionTypePriorityError(
        request.data, request.peerURI, request.myURI, request.service, request.token, &type, request.priority,
        &errorType);
  } else {
    errorType = HVXEncryptionErrorTypePublicPrivateEncryptionFailed;
  }
  if (result) {
    QLLogDebug(kRequestLog, "Encryption succeeded! (Type: %@   Source size: %d  Result size: %d  From token: %@)",
          typeText(type), request.data.size(), result->size(), request.token);
  } else {
    QLLog(kRequestLog,
          "Encryption failed! (Type: %@   Source size: %d  Result size: %d  From token: %@  ErrorType: %d)",
          typeText(type), request.data.size(), byteCount(result), request.token, errorType);
  }
  if (!answer->wantsAnswer()) return;
  platform::Queue::main().async([request, answer, type, errorType, result = std::move(result)] {
    if (errorType != HVXEncryptionErrorTypeNone) {
      // The next send looks the peer up afresh.
      QLLog(kRequestLog, "Flushing peer tokens, in hopes this resolves in the next error");
      if (std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance()) {
        peers->forgetPeerTokensForURIFromURIService(request.peerURI, request.myURI, request.service);
      }
    }
    answer->answer(request.token, type, result.has_value(), result, errorType);
  });
}

// ---- decryption ----

void HVXEncryptionController::decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
    const hvx::Data& data, const std::string& myURI, const hvx::Value& myIdentity, const std::string& fromURI,
    const std::optional<hvx::Data>& token, const std::string& service, int64_t type, int64_t priority,
    EncryptionCompletion completion) {
  QLLogDebug(kRequestLog, "Request to decrypt message data from token: %@  type: %@", token, typeText(type));
  if (type == HVXEncryptionTypeNone) {
    if (completion) completion(token, HVXEncryptionTypeNone, true, data, HVXEncryptionErrorTypeNone);
    return;
  }
  auto answer = std::make_shared<RequestAnswer>(std::move(completion), token, type,
                                                HVXEncryptionErrorTypePublicPrivateDecryptionFailed);
  if (type != HVXEncryptionTypeOTR && type != HVXEncryptionTypePublicPrivate) {
    // A type no scheme has is refused at once: a peer must not be able to trigger lookups.
    QLLog(kRequestLog, "Unknown encryption type %ld, decryption failed", type);
    answer->answerOnMain(token, type, false, std::nullopt, HVXEncryptionErrorTypePublicPrivateDecryptionFailed);
    return;
  }
  EncryptionRequest request{data, myURI, myIdentity, fromURI, token, service, type, priority};
  std::weak_ptr<HVXEncryptionController> weak = weak_from_this();
  performBlockPriority([weak, request = std::move(request), answer] {
    if (auto self = weak.lock()) self->decryptOnQueue(request, answer);
  }, priority);
}

void HVXEncryptionController::decryptOnQueue(const EncryptionRequest& request,
                                             const std::shared_ptr<RequestAnswer>& answer) {
  if (!request.token || request.token->empty()) {
    // Without a sender there is no key to verify with: a failure, never the bytes as they came.
    QLLog(kRequestLog, "No sender token, decryption failed");
    answer->answerOnMain(std::nullopt, request.type, false, std::nullopt,
                         HVXEncryptionErrorTypePublicPrivateDecryptionFailed);
    return;
  }
  if (request.type == HVXEncryptionTypeOTR) {
    QLLog(kRequestLog, "Supported OTR input");
    answer->answerOnMain(request.token, HVXEncryptionTypeOTR, false, std::nullopt,
                         HVXEncryptionErrorTypeOTRNotSupported);
    return;
  }
  const bool keyPresent = hasPublicKey(request);
  QLLogDebug(kRequestLog, "Has public/private key: %@", keyPresent ? "YES" : "NO");
  if (keyPresent) {
    QLLogDebug(kRequestLog, "We have a(n) %@ key, just doing the work  (From: %@)", typeText(request.type),
          QLTruncatedLoggingStringForString(request.peerURI));
    runDecryptionStep(request, answer);
    return;
  }
  QLLog(kRequestLog, "We have no %@ key, sending off a query  (From: %@)", typeText(request.type),
        QLTruncatedLoggingStringForString(request.peerURI));
  if (request.peerURI.empty()) {
    QLLog(kRequestLog, "Query failed, decryption failed! (Error: %@)", "no sender URI to look up");
    answer->answerOnMain(request.token, HVXEncryptionTypePublicPrivate, false, std::nullopt,
                         HVXEncryptionErrorTypeLookupBeforeDecryptionFailed);
    return;
  }
  answer->setDroppedErrorType(HVXEncryptionErrorTypeLookupBeforeDecryptionFailed);
  std::weak_ptr<HVXEncryptionController> weak = weak_from_this();
  platform::Queue::main().async([weak, request, answer] {
    if (auto self = weak.lock()) self->lookUpThenDecrypt(request, answer);
  });
}

void HVXEncryptionController::lookUpThenDecrypt(const EncryptionRequest& request,
                                                const std::shared_ptr<RequestAnswer>& answer) {
  std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance();
  if (!peers) return;  // the answer reports the failed lookup
  const UnlistedSenderTokens::Key key{*request.token, request.peerURI, request.myURI, request.service};
  if (unlistedSenderTokens_.heldOff(key, platform::Clock::monotonicNow())) {
    // Its URI was looked up a moment ago and listed no such device: asking again would tell
    // the same, and a sender could make us ask once a message.
    QLLog(kRequestLog, "Not looking up %@ again for token %@: the last lookup did not list it", request.peerURI,
          request.token);
    answer->answer(request.token, request.type, false, std::nullopt, HVXEncryptionErrorTypeLookupBeforeDecryptionFailed);
    return;
  }
  // A refresh, so that a device the cache does not list yet is asked for; the devices it does
  // list keep their keys until the answer replaces them, whatever device the message claims.
  std::weak_ptr<HVXEncryptionController> weak = weak_from_this();
  peers->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      std::vector<std::string>{request.peerURI}, request.myIdentity, request.myURI, request.service, false, true,
      [weak, request, answer, key](const std::string&, const hvx::Value&, const std::string&, bool success,
                                   const std::optional<hvx::Value>& errors, bool) {
        std::shared_ptr<HVXEncryptionController> self = weak.lock();
        if (self && success) {
          if (hasPublicKey(request)) {
            self->unlistedSenderTokens_.noteListed(key);
          } else {
            self->unlistedSenderTokens_.noteUnlisted(key, platform::Clock::monotonicNow());
          }
        }
        if (!success) {
          QLLog(kRequestLog, "Query failed, decryption failed! (Error: %@)", errorForURI(errors, request.peerURI));
          answer->answer(request.token, HVXEncryptionTypePublicPrivate, false, std::nullopt,
                         HVXEncryptionErrorTypeLookupBeforeDecryptionFailed);
          return;
        }
        QLLog(kRequestLog, "Query complete, doing decryption now");
        if (!self) return;
        answer->setDroppedErrorType(HVXEncryptionErrorTypePublicPrivateDecryptionFailed);
        self->performBlockPriority([weak, request, answer] {
          if (auto controller = weak.lock()) controller->runDecryptionStep(request, answer);
        }, request.priority);
      });
}

void HVXEncryptionController::runDecryptionStep(const EncryptionRequest& request,
                                                const std::shared_ptr<RequestAnswer>& answer) {
  int64_t errorType = HVXEncryptionErrorTypeNone;
  std::optional<hvx::Data> result;
  if (std::shared_ptr<::HVXEncryptionHelpers> helpers = ::HVXEncryptionHelpers::sharedInstance()) {
    result = helpers->decryptMessageForURIFromURIForServiceFromTokenEncryptionTypePriorityError(
        request.data, request.peerURI, request.myURI, request.service, request.token, request.type, request.priority,
        &errorType);
  } else {
    errorType = HVXEncryptionErrorTypePublicPrivateDecryptionFailed;
  }
  if (result) {
    QLLogDebug(kRequestLog, "Decryption succeeded! (Type: %@   Result size: %d  From token: %@)", typeText(request.type),
          result->size(), request.token);
  } else {
    QLLog(kRequestLog, "Decryption failed! (Type: %@   Result size: %d From token: %@)", typeText(request.type),
          byteCount(result), request.token);
  }
  const bool success = result.has_value();
  answer->answerOnMain(request.token, request.type, success, std::move(result), errorType);
}

}  // namespace hvx::encryption
