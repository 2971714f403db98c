#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/messages/PXHVXMessage.h"

// Asks for the handles of the account's user ("id-get-handles"): each with its URI, status and
// device name, and the account's own handle. 240 s time-out, retried twice on a time-out. Main
// queue.
class HVXProfileGetHandlesMessage : public PXHVXMessage {
 public:
  static constexpr double kGetHandlesTimeout = 240;

  HVXProfileGetHandlesMessage();
  HVXProfileGetHandlesMessage(const HVXProfileGetHandlesMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXProfileGetHandlesMessage"; }

  const std::optional<hvx::Value::Array>& responseHandles() const { return responseHandles_; }
  const std::optional<hvx::ValueDictionary>& selfHandle() const { return selfHandle_; }

  std::optional<std::string> bagKey() const override { return "id-get-handles"; }
  bool wantsExtraTimeoutRetry() const override { return true; }
  int64_t maxTimeoutRetries() const override { return 2; }
  std::optional<hvx::ValueDictionary> messageBody() const override { return hvx::ValueDictionary{}; }
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  // Logs "Handle query response: %@", reads "alert" as every signed request does, then
  // "handles" and "self-handle".
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<hvx::Value::Array> responseHandles_;
  std::optional<hvx::ValueDictionary> selfHandle_;
};
