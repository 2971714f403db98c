#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/messages/AtomicProperty.h"
#include "platform/messages/PXHVXMessage.h"

// Reports messages the user marked as spam ("id-report-spam"). The sender fills the push token,
// its registration certificate, identity key and the reporting URI (the base's ID-certificate
// form), then the reported messages, which travel as the client described them. The answer's
// "message" and "spam-messages" are only read back. 120 s time-out, up to two retries after a
// time-out, a signed body, no managed retries. The report's own properties may be read and
// written from any thread.
class HVXReportSpamMessage : public PXHVXMessage {
 public:
  static constexpr double kReportTimeout = 120;

  HVXReportSpamMessage();
  HVXReportSpamMessage(const HVXReportSpamMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXReportSpamMessage"; }

  std::optional<hvx::Value::Array> spamMessages() const { return spamMessages_.get(); }
  void setSpamMessages(std::optional<hvx::Value::Array> messages) { spamMessages_.set(std::move(messages)); }
  std::optional<std::string> responseMessage() const { return responseMessage_.get(); }
  void setResponseMessage(std::optional<std::string> message) { responseMessage_.set(std::move(message)); }
  std::optional<hvx::Value::Array> responseSpamMessages() const { return responseSpamMessages_.get(); }
  void setResponseSpamMessages(std::optional<hvx::Value::Array> messages) {
    responseSpamMessages_.set(std::move(messages));
  }

  std::optional<std::string> bagKey() const override { return "id-report-spam"; }
  bool wantsExtraTimeoutRetry() const override { return true; }
  int64_t maxTimeoutRetries() const override { return 2; }
  bool wantsBodySignature() const override { return true; }
  bool wantsManagedRetries() const override { return false; }
  // Only "spam-messages" (the base's keys are not included).
  std::vector<std::string> requiredKeys() const override { return {"spam-messages"}; }
  // {"spam-messages": spamMessages}; without them the key is left out with the missing-entry
  // warning.
  std::optional<hvx::ValueDictionary> messageBody() const override;
  // Logs "Report Spam response: %@", reads "alert" as the base does, then "message" and
  // "spam-messages" (a missing key clears its property).
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  hvx::AtomicProperty<std::optional<hvx::Value::Array>> spamMessages_;
  hvx::AtomicProperty<std::optional<std::string>> responseMessage_;
  hvx::AtomicProperty<std::optional<hvx::Value::Array>> responseSpamMessages_;
};
