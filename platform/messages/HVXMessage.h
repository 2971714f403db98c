#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/messages/HVXBaseMessage.h"
#include "platform/value/Value.h"

class HVXMessage;

// Called once when the push server has taken the message, on the main queue.
using HVXMessageDeliveryAcknowledgementBlock = std::function<void(const std::shared_ptr<HVXMessage>& message)>;

// The base of the messages that travel as push commands (peer messages, fan-out chunks, server
// messages). A push delivery (PXMessageDelivery::VPNSMessageDeliveryClass) sends the body under
// the message's topic and command, calls the delivery-acknowledgement block when the server
// takes it and the completion (message, error, server result code, no response dictionary) once
// when it ends; while a message expects more responses, each per-token answer of the server goes
// to noteResponseForTokenWithResponseAndError. Formats: docs/formats.md, "Push messages".
// Filled, sent and read on the main queue, like every message.
class HVXMessage : public HVXBaseMessage {
 public:
  // The body key of retryCount.
  static constexpr std::string_view kRetryCountKey = "rc";

  HVXMessage();
  HVXMessage(const HVXMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXMessage"; }

  // The push command; 0 (this base) means the one the body names under HVXCommandKey.
  int64_t command() const override { return 0; }
  // The base's body: retryCount under kRetryCountKey when it is set; none otherwise.
  std::optional<hvx::ValueDictionary> messageBody() const override;

  // ---- Push-message state ----
  bool highPriority() const { return highPriority_; }
  void setHighPriority(bool high) { highPriority_ = high; }
  bool wantsMultipleResponses() const { return wantsMultipleResponses_; }
  void setWantsMultipleResponses(bool wants) { wantsMultipleResponses_ = wants; }
  bool wantsDeliveryStatus() const { return wantsDeliveryStatus_; }
  void setWantsDeliveryStatus(bool wants) { wantsDeliveryStatus_ = wants; }
  const std::optional<hvx::ValueDictionary>& deliveryStatusContext() const { return deliveryStatusContext_; }
  void setDeliveryStatusContext(std::optional<hvx::ValueDictionary> context) {
    deliveryStatusContext_ = std::move(context);
  }
  // What the sender keeps with the message for itself; never sent.
  const std::optional<hvx::Value>& serviceData() const { return serviceData_; }
  void setServiceData(std::optional<hvx::Value> data) { serviceData_ = std::move(data); }
  const std::optional<hvx::ValueDictionary>& clientInfo() const { return clientInfo_; }
  void setClientInfo(std::optional<hvx::ValueDictionary> info) { clientInfo_ = std::move(info); }
  const std::optional<int64_t>& retryCount() const { return retryCount_; }
  void setRetryCount(std::optional<int64_t> count) { retryCount_ = count; }
  const HVXMessageDeliveryAcknowledgementBlock& deliveryAcknowledgementBlock() const { return ackBlock_; }
  void setDeliveryAcknowledgementBlock(HVXMessageDeliveryAcknowledgementBlock block) { ackBlock_ = std::move(block); }
  // A GUID made with the message, kept by its copies: names it in logs.
  const std::string& uniqueIDString() const { return uniqueIDString_; }

  // ---- Per-token answers (a fan-out's; this base expects none) ----
  // One target's answer; a missing token stands for every target still waiting.
  virtual void noteResponseForTokenWithResponseAndError(const std::optional<hvx::Data>& token, int64_t responseCode,
                                                        const std::optional<HVXError>& error);
  // True while the message waits for per-token answers.
  virtual bool expectingMoreResponses() const { return false; }
  // Logs what is still missing when the answers stop coming.
  virtual void logFailureInfo() const {}

 private:
  bool highPriority_ = false;
  bool wantsMultipleResponses_ = false;
  bool wantsDeliveryStatus_ = false;
  std::optional<hvx::ValueDictionary> deliveryStatusContext_;
  std::optional<hvx::Value> serviceData_;
  std::optional<hvx::ValueDictionary> clientInfo_;
  std::optional<int64_t> retryCount_;
  HVXMessageDeliveryAcknowledgementBlock ackBlock_;
  std::string uniqueIDString_;
};
