/*
 * Holds one validation request and its result. The sender sets the URI and device name here and
 * the profile ID, token and push token through the base; the handler later fills in the vetting
 * status, which the sender reads back from the same object.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/registration/api/messages/HVXProfileMessage.h"

// Asks the account's profile to vet a handle for this device ("vc-profile-validate-handle");
// the answer gives the handle's vetting status. Main queue.
class HVXProfileValidateHandleMessage : public HVXProfileMessage {
 public:
  HVXProfileValidateHandleMessage() = default;
  HVXProfileValidateHandleMessage(const HVXProfileValidateHandleMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXProfileValidateHandleMessage"; }

  const std::optional<std::string>& URI() const { return URI_; }
  void setURI(std::optional<std::string> uri) { URI_ = std::move(uri); }
  const std::optional<std::string>& deviceName() const { return deviceName_; }
  void setDeviceName(std::optional<std::string> name) { deviceName_ = std::move(name); }

  const std::optional<int64_t>& responseVettingStatus() const { return responseVettingStatus_; }

  // Unlike the link and unlink requests, this one leaves the signature choices and the HTTP
  // headers as inherited.
  std::optional<std::string> bagKey() const override { return "vc-profile-validate-handle"; }
  // "push-token" has no field in this class, so setting the two fields below is not enough.
  std::vector<std::string> requiredKeys() const override { return {"uri", "push-token", "device-name"}; }
  std::optional<hvx::ValueDictionary> messageBody() const override;
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<std::string> URI_;
  std::optional<std::string> deviceName_;
  std::optional<int64_t> responseVettingStatus_;
};
