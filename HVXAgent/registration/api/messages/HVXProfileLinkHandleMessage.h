/*
 * Holds one link request from its setters to its answer. The sender fills in the URI and the
 * authentication data here and the profile ID, token and push identity through the base; the
 * overrides say how the request is sent, and the handler stores the vetting status.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/registration/api/messages/HVXProfileMessage.h"

// Links a vetted handle to the account ("vc-profile-link-handle"), signed with the push
// identity; the answer gives the handle's vetting status. Main queue.
class HVXProfileLinkHandleMessage : public HVXProfileMessage {
 public:
  HVXProfileLinkHandleMessage() = default;
  HVXProfileLinkHandleMessage(const HVXProfileLinkHandleMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXProfileLinkHandleMessage"; }

  const std::optional<std::string>& URI() const { return URI_; }
  void setURI(std::optional<std::string> uri) { URI_ = std::move(uri); }
  const std::optional<hvx::ValueDictionary>& authenticationData() const { return authenticationData_; }
  void setAuthenticationData(std::optional<hvx::ValueDictionary> data) { authenticationData_ = std::move(data); }

  const std::optional<int64_t>& responseVettingStatus() const { return responseVettingStatus_; }

  std::optional<std::string> bagKey() const override { return "vc-profile-link-handle"; }
  bool wantsSignature() const override { return true; }
  bool wantsBodySignature() const override { return true; }
  // These names must match the keys messageBody() writes, since the inherited check looks for them
  // in the body once the token and the profile ID are present.
  std::vector<std::string> requiredKeys() const override { return {"uri", "authentication-data"}; }
  std::optional<hvx::ValueDictionary> messageBody() const override;
  // Only the HTTP headers change here; the push form stays the one HVXProfileMessage builds.
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override { return profileHeadersWithPushToken(); }
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<std::string> URI_;
  std::optional<hvx::ValueDictionary> authenticationData_;
  std::optional<int64_t> responseVettingStatus_;
};
