#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/messages/HVXMessage.h"
#include "platform/value/Value.h"

// A bare command to the push server (no destination token): any command number with a
// dictionary payload whose entries stand at the top of the body, over the base's. Main queue,
// like every message.
class HVXServerMessage : public HVXMessage {
 public:
  HVXServerMessage() = default;
  HVXServerMessage(const HVXServerMessage&) = default;
  HVXServerMessage(std::optional<hvx::ValueDictionary> payload, int64_t command)
      : payload_(std::move(payload)), command_(command) {}
  static std::shared_ptr<HVXServerMessage> initWithPayloadCommand(std::optional<hvx::ValueDictionary> payload,
                                                                  int64_t command) {
    return std::make_shared<HVXServerMessage>(std::move(payload), command);
  }

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXServerMessage"; }
  int64_t command() const override { return command_; }
  void setCommand(int64_t command) { command_ = command; }
  const std::optional<hvx::ValueDictionary>& payload() const { return payload_; }
  void setPayload(std::optional<hvx::ValueDictionary> payload) { payload_ = std::move(payload); }
  // The base's body (or an empty one) with every payload entry over it.
  std::optional<hvx::ValueDictionary> messageBody() const override;

 private:
  std::optional<hvx::ValueDictionary> payload_;
  int64_t command_ = 0;
};

// The reply that asks the push server for the messages it stored for the message's topic while
// the device was away: command 160, its retryCount in the base's body.
class HVXPendingOfflineMessageResponse : public HVXMessage {
 public:
  static constexpr int64_t kCommand = 160;

  HVXPendingOfflineMessageResponse() = default;
  HVXPendingOfflineMessageResponse(const HVXPendingOfflineMessageResponse&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXPendingOfflineMessageResponse"; }
  int64_t command() const override { return kCommand; }
};
