#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/registration/api/messages/HVXProfileMessage.h"

// Asks for the account's default region ("vc-profile-get-default-invitation-context"): its
// region ID, base phone number, extra information and whether it is validated. Main queue.
class HVXProfileGetDefaultInvitationContext : public HVXProfileMessage {
 public:
  HVXProfileGetDefaultInvitationContext() = default;
  HVXProfileGetDefaultInvitationContext(const HVXProfileGetDefaultInvitationContext&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXProfileGetDefaultInvitationContext"; }

  const std::optional<std::string>& responseRegionID() const { return responseRegionID_; }
  const std::optional<std::string>& responseBasePhoneNumber() const { return responseBasePhoneNumber_; }
  const std::optional<hvx::ValueDictionary>& responseExtraInfo() const { return responseExtraInfo_; }
  // Whether "validated" has an integer value other than 0 (NO when absent).
  bool responseValidated() const { return responseValidated_; }

  std::optional<std::string> bagKey() const override { return "vc-profile-get-default-invitation-context"; }
  std::optional<hvx::ValueDictionary> messageBody() const override { return hvx::ValueDictionary{}; }
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<std::string> responseRegionID_;
  std::optional<std::string> responseBasePhoneNumber_;
  std::optional<hvx::ValueDictionary> responseExtraInfo_;
  bool responseValidated_ = false;
};
