#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/messages/AtomicProperty.h"
#include "platform/messages/PXHVXMessage.h"

// Reports one messaging-service message from a sender the user does not know
// ("id-report-unknown"): the sender's URI, the message's identifier and its server timestamp (a
// signed 32-bit number, 0 until set). Signed and sent as HVXReportSpamMessage is; the answer's
// "message" is only read back. The report's own properties may be read and written from any
// thread.
class HVXReportUnknownSenderMessage : public PXHVXMessage {
 public:
  static constexpr double kReportTimeout = 120;

  HVXReportUnknownSenderMessage();
  HVXReportUnknownSenderMessage(const HVXReportUnknownSenderMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXReportUnknownSenderMessage"; }

  std::optional<std::string> unknownSenderURI() const { return unknownSenderURI_.get(); }
  void setUnknownSenderURI(std::optional<std::string> uri) { unknownSenderURI_.set(std::move(uri)); }
  std::optional<std::string> messageID() const { return messageID_.get(); }
  void setMessageID(std::optional<std::string> id) { messageID_.set(std::move(id)); }
  int32_t messageServerTimestamp() const { return messageServerTimestamp_.get(); }
  void setMessageServerTimestamp(int32_t timestamp) { messageServerTimestamp_.set(timestamp); }
  std::optional<std::string> responseMessage() const { return responseMessage_.get(); }
  void setResponseMessage(std::optional<std::string> message) { responseMessage_.set(std::move(message)); }

  std::optional<std::string> bagKey() const override { return "id-report-unknown"; }
  bool wantsExtraTimeoutRetry() const override { return true; }
  int64_t maxTimeoutRetries() const override { return 2; }
  bool wantsBodySignature() const override { return true; }
  bool wantsManagedRetries() const override { return false; }
  // "message-id", "sender-uri", "time-of-message", in this order (the base's keys are not
  // included).
  std::vector<std::string> requiredKeys() const override { return {"message-id", "sender-uri", "time-of-message"}; }
  // {"message-id", "sender-uri", "time-of-message"}; an absent text is left out with the
  // missing-entry warning, the timestamp is always there.
  std::optional<hvx::ValueDictionary> messageBody() const override;
  // Logs "Report Unknown Sender response: %@", reads "alert" as the base does, then "message".
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  hvx::AtomicProperty<std::optional<std::string>> unknownSenderURI_;
  hvx::AtomicProperty<std::optional<std::string>> messageID_;
  hvx::AtomicProperty<int32_t> messageServerTimestamp_{0};
  hvx::AtomicProperty<std::optional<std::string>> responseMessage_;
};
