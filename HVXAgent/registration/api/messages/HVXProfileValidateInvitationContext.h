/*
 * Holds the two request values and the three response values of one check, side by side in the
 * same object. The sender sets the region and number, the inherited check makes sure the body has
 * both, and the handler fills in the response fields. Only the time-out and the retry answers
 * differ from the profile defaults in how it is sent.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/registration/api/messages/HVXProfileMessage.h"

// Checks a region and base phone number with the account's profile
// ("vc-profile-validate-invitation-context"); 120 s time-out, retried twice on a time-out.
// Main queue.
class HVXProfileValidateInvitationContext : public HVXProfileMessage {
 public:
  // Twice kProfileTimeout, 120 s against 60 s. A sender that wants another value has to call
  // setTimeout() after construction.
  static constexpr double kValidationTimeout = 120;

  HVXProfileValidateInvitationContext();
  HVXProfileValidateInvitationContext(const HVXProfileValidateInvitationContext&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXProfileValidateInvitationContext"; }

  const std::optional<std::string>& regionID() const { return regionID_; }
  void setRegionID(std::optional<std::string> id) { regionID_ = std::move(id); }
  const std::optional<std::string>& basePhoneNumber() const { return basePhoneNumber_; }
  void setBasePhoneNumber(std::optional<std::string> number) { basePhoneNumber_ = std::move(number); }

  const std::optional<std::string>& responseRegionID() const { return responseRegionID_; }
  const std::optional<std::string>& responseBasePhoneNumber() const { return responseBasePhoneNumber_; }
  const std::optional<hvx::ValueDictionary>& responseExtraInfo() const { return responseExtraInfo_; }

  std::optional<std::string> bagKey() const override { return "vc-profile-validate-invitation-context"; }
  bool wantsExtraTimeoutRetry() const override { return true; }
  // A first try and two retries that each wait the full 120 s add up to 360 s.
  int64_t maxTimeoutRetries() const override { return 2; }
  std::vector<std::string> requiredKeys() const override { return {"base-phone-number", "region-id"}; }
  std::optional<hvx::ValueDictionary> messageBody() const override;
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<std::string> regionID_;
  std::optional<std::string> basePhoneNumber_;
  // Kept apart from the request fields, so the server's region and number never overwrite the ones
  // that were sent.
  std::optional<std::string> responseRegionID_;
  std::optional<std::string> responseBasePhoneNumber_;
  std::optional<hvx::ValueDictionary> responseExtraInfo_;
};
