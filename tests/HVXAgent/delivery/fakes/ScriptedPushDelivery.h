#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "HVXAgent/delivery/messages/HVXPeerAggregateMessage.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/messages/HVXMessage.h"

namespace hvx::test {

// The push delivery as the delivery controller's tests play it: it keeps every message sent and
// acknowledges, answers per token and completes each when the test says, as the push-channel
// delivery does (a message still expecting answers hears a last one without a token before an
// error completion). Main queue.
class ScriptedPushDelivery : public PXMessageDelivery {
 public:
  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override {
    sent.push_back(message);
    pending.push_back(message);
  }
  void invalidate() override {}
  std::shared_ptr<HVXBaseMessage> currentMessage() const override {
    return pending.empty() ? nullptr : pending.front();
  }
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override { return pending; }
  int64_t maxMessageSize() const override { return maxSize; }
  int64_t maxLargeMessageSize() const override { return maxLargeSize; }

  static std::shared_ptr<HVXMessage> push(const std::shared_ptr<HVXBaseMessage>& message) {
    return std::dynamic_pointer_cast<HVXMessage>(message);
  }
  // The server took the message.
  void accept(const std::shared_ptr<HVXBaseMessage>& message) {
    std::shared_ptr<HVXMessage> pushMessage = push(message);
    if (pushMessage && pushMessage->deliveryAcknowledgementBlock()) pushMessage->deliveryAcknowledgementBlock()(pushMessage);
  }
  // One destination token's answer.
  void answer(const std::shared_ptr<HVXBaseMessage>& message, const Data& token, int64_t code) {
    std::shared_ptr<HVXMessage> pushMessage = push(message);
    if (pushMessage && pushMessage->expectingMoreResponses()) {
      pushMessage->noteResponseForTokenWithResponseAndError(token, code, std::nullopt);
    }
  }
  // Ends the message with the server's result, or with a transport error and result -1.
  void complete(const std::shared_ptr<HVXBaseMessage>& message, int64_t resultCode,
                std::optional<HVXError> error = std::nullopt,
                std::optional<hvx::ValueDictionary> response = std::nullopt) {
    std::erase(pending, message);
    std::shared_ptr<HVXMessage> pushMessage = push(message);
    if (pushMessage && pushMessage->expectingMoreResponses()) {
      pushMessage->noteResponseForTokenWithResponseAndError(std::nullopt, resultCode,
                                                            error ? error : HVXError("VPSErrorDomain", 6));
    }
    if (message->completionBlock()) message->completionBlock()(message, error, error ? -1 : resultCode, response);
  }
  // Accepts and succeeds every pending message (each token answered 0 first).
  void deliverAll() {
    while (!pending.empty()) {
      std::shared_ptr<HVXBaseMessage> message = pending.front();
      accept(message);
      if (auto chunk = std::dynamic_pointer_cast<HVXPeerAggregateMessage>(message)) {
        for (const Data& token : chunk->pendingResponseTokens()) answer(message, token, 0);
      }
      complete(message, 0);
    }
  }

  int64_t maxSize = 4096;
  int64_t maxLargeSize = 16384;
  std::vector<std::shared_ptr<HVXBaseMessage>> sent;
  std::vector<std::shared_ptr<HVXBaseMessage>> pending;
};

}  // namespace hvx::test
