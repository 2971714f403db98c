// The delivery controller's single-message paths: chunks and messages handed to the push
// delivery with their result mapping, the server's rate-limit and bad-signature answers,
// accessory messages, prepared server messages and error dictionaries.
#include "HVXAgent/delivery/controller/DeliveryPayloadRules.h"
#include "HVXAgent/delivery/controller/DeliverySendErrors.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/delivery/messages/HVXPeerAggregateMessage.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/TokenURIs.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("Delivery");
constexpr int64_t kRateLimitedResult = 7000;
constexpr int64_t kBadSignatureResult = 5032;
constexpr std::string_view kAccessoryPrefix = "accessory:";

std::string truncated(const std::optional<std::string>& text) {
  return text ? QLTruncatedLoggingStringForString(*text) : std::string("(null)");
}

// The send error of a mapped result: none for success; else one of the mapped code wrapping
// the delivery's error, when there is one.
std::optional<HVXError> mappedError(int64_t mapped, const std::optional<HVXError>& transportError) {
  // A delivery error next to a mapped code of 0 becomes kSendFailedCode, so an error built here
  // never carries the success code.
  if (mapped == 0 && !transportError) return std::nullopt;
  return sendError(mapped == 0 ? kSendFailedCode : mapped, std::nullopt, transportError);
}

}  // namespace

// Sends one chunk of a fan-out. The completion gets back the same toPeople that came in, which
// tells the caller which destinations the answer is for; its lastCall of true refers to this chunk
// only. A null chunk returns without calling the completion.
void HVXDeliveryController::_sendPXFanoutMessage(const std::shared_ptr<HVXPeerAggregateMessage>& chunk,
                                                 const std::optional<URIs>& toPeople, SendCompletion completion) {
  if (!chunk) return;
  std::weak_ptr<HVXDeliveryController> weak = weak_from_this();
  // Set before sendMessage, so that no answer can arrive without a block to take it. The
  // controller is held weakly and may be null when the completion runs.
  chunk->setCompletionBlock([weak, toPeople, completion = std::move(completion)](
                                const std::shared_ptr<HVXBaseMessage>&, const std::optional<HVXError>& error,
                                int64_t resultCode, const std::optional<hvx::ValueDictionary>&) {
    auto self = weak.lock();
    const int64_t mapped = sendCodeForServerResult(resultCode);
    // The mapped code alone decides here: with 0 the delivery's error is dropped, while
    // _sendPXMessage reports an error even then.
    if (completion) completion(self, toPeople, mapped, mapped == 0 ? std::nullopt : mappedError(mapped, error), true);
    if (self) self->_checkFastDormancy();
  });
  options_.messageDelivery->sendMessage(chunk);
  _checkFastDormancy();
}

// The shared way out for single messages: peer sends with a push token, accessory sends with IDs
// only, and server messages with neither. The arguments that are present decide which of the steps
// below apply, and the completion is called once per answer with lastCall true.
void HVXDeliveryController::_sendPXMessage(const std::shared_ptr<HVXMessage>& message,
                                           const std::optional<std::string>& service,
                                           const std::optional<std::string>& fromID,
                                           const std::optional<std::string>& toID,
                                           const std::optional<hvx::Data>& toToken,
                                           const std::optional<hvx::Data>& toSessionToken,
                                           const std::optional<URIs>& toPeople,
                                           const std::optional<hvx::Data>& fromIdentity, SendCompletion completion) {
  if (!message) return;
  // Both IDs must be present; two missing ones do not count as a message to oneself.
  const bool toMe = fromID && toID && *fromID == *toID;
  auto peerMessage = std::dynamic_pointer_cast<HVXPeerMessage>(message);
  // Accessory sends and server messages come without a token and skip this block, so their
  // addressing must already be set on the message.
  if (toToken && peerMessage) {
    std::optional<hvx::Data> sessionToken = toSessionToken;
    std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance();
    // The caller's session token wins. The lookup needs both IDs and the service; without them the
    // message is given no session token.
    if (!sessionToken && peers && toID && fromID && service) {
      sessionToken =
          peers->sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
              *toID, *toToken, *fromID, *service, nullptr, nullptr,
              fromIdentity ? hvx::Value(*fromIdentity) : hvx::Value(), false);
    }
    peerMessage->setTargetToken(toToken);
    peerMessage->setSourcePeerID(fromID);
    peerMessage->setTargetSessionToken(sessionToken);
    peerMessage->setTargetPeerID(toID);
    // No delivery status is asked for when the sender and the target are the same ID.
    if (toMe && peerMessage->wantsDeliveryStatus()) peerMessage->setWantsDeliveryStatus(false);
  }
  std::weak_ptr<HVXDeliveryController> weak = weak_from_this();
  message->setCompletionBlock([weak, service, fromID, toID, toPeople, completion = std::move(completion)](
                                  const std::shared_ptr<HVXBaseMessage>& answered,
                                  const std::optional<HVXError>& error, int64_t resultCode,
                                  const std::optional<hvx::ValueDictionary>& response) {
    auto self = weak.lock();
    // Runs before the completion, so after a bad signature the peer's tokens are already forgotten
    // when the caller hears of the failure. Server messages have no toID and skip it.
    if (self && toID) {
      self->_processMessageResponse(resultCode, std::dynamic_pointer_cast<HVXMessage>(answered), *toID, fromID,
                                    service);
    }
    const int64_t mapped = sendCodeForServerResult(resultCode);
    if (completion) {
      std::optional<HVXError> failure;
      if (response) {
        // A response whose "D" entry is false means the accessory was not reached, even if the
        // result code maps to 0. The completion then gets code 0 together with an error, which is
        // why _handleAccessoryMessage looks at the error and not at the code. A missing or
        // non-boolean "D" changes nothing.
        if (const hvx::Value* online = response->find("D"); online && online->as<bool>() == false) {
          QLLog(kLog, "Was accessory online?: %@", "NO");
          failure = sendError(kSendAccessoryUnreachableCode, std::nullopt, error);
        }
      }
      // The delivery's error replaces the accessory failure set above. With a mapped code of 0 the
      // error carries kSendFailedCode, while the code passed to the completion stays 0.
      if (error) failure = sendError(mapped == 0 ? kSendFailedCode : mapped, std::nullopt, error);
      // A refusal that came without any error still gets one, so a non-zero code is never reported
      // alone.
      if (!failure && mapped != 0) failure = sendError(mapped);
      completion(self, toPeople, mapped, failure, true);
    }
    if (self) self->_checkFastDormancy();
  });
  options_.messageDelivery->sendMessage(message);
  _checkFastDormancy();
}

// Acts on two result codes and ignores the rest. It does not resend or call a completion; the
// caller does the reporting. The message is used only for logging and may be null.
void HVXDeliveryController::_processMessageResponse(int64_t resultCode, const std::shared_ptr<HVXMessage>& message,
                                                    const std::string& toURI,
                                                    const std::optional<std::string>& fromURI,
                                                    const std::optional<std::string>& service) {
  if (resultCode == kRateLimitedResult) {
    QLWarn(kLog, "Message was rate limited from the server, failing message (%@ -> %@)", truncated(fromURI),
           truncated(toURI));
    // A rate limit says nothing about the peer's keys or tokens, so they are kept.
    return;
  }
  if (resultCode != kBadSignatureResult) return;
  QLLog(kLog, "Bad signature for message: %@    blowing peer tokens", message ? message->description() : "(null)");
  std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance();
  if (auto peerMessage = std::dynamic_pointer_cast<HVXPeerMessage>(message)) {
    QLLog(kLog, " targetPeerID: %@  sourcePeerID: %@  targetToken: %@  sessionToken: %@  service: %@",
          truncated(peerMessage->targetPeerID()), truncated(peerMessage->sourcePeerID()),
          peerMessage->targetToken() ? hvx::truncatedLoggingStringForBytes(*peerMessage->targetToken())
                                     : std::string("(null)"),
          peerMessage->targetSessionToken() ? hvx::truncatedLoggingStringForBytes(*peerMessage->targetSessionToken())
                                            : std::string("(null)"),
          service.value_or("(null)"));
  }
  // Forgets the tokens held for this pair of URIs and this service, so they are not used again for
  // the next send. Without a sender or a service there is no such entry to name, and nothing is
  // dropped.
  if (peers && fromURI && service) peers->forgetPeerTokensForURIFromURIService(toURI, *fromURI, *service);
}

// Sends to the first destination only; further ones are not looked at. An empty list fails at once
// with kSendNoTokensCode.
void HVXDeliveryController::_handleAccessoryMessage(const URIs& destinations,
                                                    const std::shared_ptr<HVXPeerMessage>& message,
                                                    const std::string& service, const std::string& fromID,
                                                    const std::optional<hvx::Data>& fromIdentity,
                                                    SendCompletion completion) {
  std::shared_ptr<::HVXDeliveryController> self = shared_from_this();
  if (destinations.empty()) {
    if (completion) completion(self, std::nullopt, kSendNoTokensCode, sendError(kSendNoTokensCode), true);
    return;
  }
  const std::string& uri = destinations.front();
  QLLog(kLog, "Message is destined for an accessory with uri %@", QLTruncatedLoggingStringForString(uri));
  // For example "accessory:ab12" gives the target "ab12", and a URI without the prefix is used
  // unchanged.
  const std::string target =
      uri.starts_with(kAccessoryPrefix) ? uri.substr(kAccessoryPrefix.size()) : uri;
  // Has to be set here, because _sendPXMessage fills in the target only when it is given a push
  // token, and none is passed below.
  message->setTargetPeerID(target);
  QLLog(kLog, "Sending To %@", QLTruncatedLoggingStringForString(target));
  // The lambda captures its own copy of the URI, since the destinations may be gone by the time
  // the answer comes.
  _sendPXMessage(message, service, fromID, target, std::nullopt, std::nullopt, std::nullopt, fromIdentity,
                 [uri, completion = std::move(completion)](const std::shared_ptr<::HVXDeliveryController>& controller,
                                                           const std::optional<URIs>&, int64_t,
                                                           const std::optional<HVXError>& error, bool) {
                   QLLog(kLog, "  Finished sending message to accessory: %@", QLTruncatedLoggingStringForString(uri));
                   if (!completion) return;
                   // Any error, a rate limit as much as an offline accessory, is reported as
                   // kSendAccessoryUnreachableCode with the first error kept inside. Without an
                   // error the code is 0.
                   if (error) {
                     completion(controller, std::nullopt, kSendAccessoryUnreachableCode,
                                sendError(kSendAccessoryUnreachableCode, std::nullopt, error), true);
                   } else {
                     completion(controller, std::nullopt, 0, std::nullopt, true);
                   }
                 });
}

// Sends a prepared message that has no peer address. Must be called on the main queue. A null
// message is reported through the completion as kSendFailedCode.
void HVXDeliveryController::sendHVXMessageServiceTopicCompletionBlock(std::shared_ptr<HVXMessage> message,
                                                                      const std::optional<std::string>& service,
                                                                      const std::optional<std::string>& topic,
                                                                      SendCompletion completion) {
  platform::assertMainQueue();
  if (!message) {
    QLWarn(kLog, "Asked to send no HVXMessage on topic %@", topic.value_or("(null)"));
    if (completion) completion(shared_from_this(), std::nullopt, kSendFailedCode, sendError(kSendFailedCode), true);
    return;
  }
  QLLog(kLog, "Sending HVXMessage: %@  topic: %@", message->description(), topic.value_or("(null)"));
  message->setTopic(topic);
  // With no IDs and no tokens, _sendPXMessage skips both the peer addressing and the bad-signature
  // handling, leaving the result mapping and the completion.
  _sendPXMessage(message, service, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt, std::move(completion));
}

// Sends a dictionary to one device of a peer by the same _sendMessageDictionary path as the
// attachment pointer. Must be called on the main queue.
void HVXDeliveryController::_sendErrorDictionaryOnServiceFromIDFromIdentityToIDToTokenTopicSendCompletionBlock(
    const hvx::ValueDictionary& dictionary, const std::string& service, const std::string& fromID,
    const std::optional<hvx::Data>& fromIdentity, const std::string& toID, const hvx::Data& toToken,
    const std::optional<std::string>& topic, SendCompletion sendCompletionBlock) {
  platform::assertMainQueue();
  QLLog(kLog, "_sendErrorMessage onService %@ fromID %@ toID %@ toToken %@ topic %@", service,
        QLTruncatedLoggingStringForString(fromID), QLTruncatedLoggingStringForString(toID),
        hvx::truncatedLoggingStringForBytes(toToken), topic.value_or("(null)"));
  BuildSend build;
  // Without a message ID buildPeerMessage makes a fresh GUID. Unlike the attachment pointer this
  // send wants a response, and it sets no dataToEncrypt, so its content is the dictionary alone.
  build.message = PeerMessageRequest{.messageDictionary = dictionary,
                                     .messageID = std::nullopt,
                                     .highPriority = true,
                                     .fireAndForget = false,
                                     .wantsResponse = true,
                                     .expirationDate = std::nullopt,
                                     .enforceRemoteTimeouts = false,
                                     .fromID = fromID,
                                     .toID = toID,
                                     .accessToken = std::nullopt,
                                     .topic = topic,
                                     .ackBlock = nullptr};
  build.send.service = service;
  build.send.fromIdentity = fromIdentity;
  build.send.completion = std::move(sendCompletionBlock);
  URIs toPeople;
  if (std::optional<std::string> tokenURI = HVXCopyIDForTokenWithURI(toToken, toID)) toPeople.push_back(*tokenURI);
  build.toPeople = std::move(toPeople);
  _sendMessageDictionary(std::move(build));
}

}  // namespace hvx::delivery
