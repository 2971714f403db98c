#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/messages/PXHVXMessage.h"

// Asks for the account's other registered devices on a service
// ("id-get-dependent-registrations"). Travels as binary push commands 96 / 97, is created with
// the conference push topic and a wish for a response, and is retried twice on a time-out.
// Main queue.
class HVXGetDependentRegistrationMessage : public PXHVXMessage {
 public:
  static constexpr int64_t kCommand = 96;
  static constexpr int64_t kResponseCommand = 97;

  HVXGetDependentRegistrationMessage();
  HVXGetDependentRegistrationMessage(const HVXGetDependentRegistrationMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXGetDependentRegistrationMessage"; }

  const std::optional<std::string>& service() const { return service_; }
  void setService(std::optional<std::string> service) { service_ = std::move(service); }

  const std::optional<hvx::Value::Array>& responseRegistrations() const { return responseRegistrations_; }

  std::optional<std::string> bagKey() const override { return "id-get-dependent-registrations"; }
  bool wantsBinaryPush() const override { return true; }
  int64_t command() const override { return kCommand; }
  int64_t responseCommand() const override { return kResponseCommand; }
  bool wantsExtraTimeoutRetry() const override { return true; }
  int64_t maxTimeoutRetries() const override { return 2; }
  std::optional<hvx::ValueDictionary> messageBody() const override;
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<std::string> service_;
  std::optional<hvx::Value::Array> responseRegistrations_;
};
