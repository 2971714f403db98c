#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/KeyRef.h"
#include "platform/log/SensitiveString.h"
#include "platform/messages/HVXBaseMessage.h"

// The base of the six account-profile requests. It carries the account's profile ID and token
// and the push identity, sends them as the profile headers ("x-vc-profile-id",
// "x-vc-auth-token", "x-ks-client-id", "x-protocol-version"; in the push form "vp", "va",
// "x-ks-client-id", "xp"), travels as binary push commands 96 / 97, and is created with the
// conference push topic, a wish for a response and a 60 s time-out. Main queue.
class HVXProfileMessage : public HVXBaseMessage {
 public:
  static constexpr double kProfileTimeout = 60;
  static constexpr int64_t kCommand = 96;
  static constexpr int64_t kResponseCommand = 97;

  HVXProfileMessage();
  HVXProfileMessage(const HVXProfileMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXProfileMessage"; }

  const std::optional<std::string>& profileID() const { return profileID_; }
  void setProfileID(std::optional<std::string> id) { profileID_ = std::move(id); }
  // The account token, hexadecimal digits.
  const std::optional<hvx::SensitiveString>& authToken() const { return authToken_; }
  void setAuthToken(std::optional<hvx::SensitiveString> token) { authToken_ = std::move(token); }
  const hvx::crypto::KeyRef& pushPublicKey() const { return pushPublicKey_; }
  void setPushPublicKey(hvx::crypto::KeyRef key) { pushPublicKey_ = std::move(key); }

  bool wantsBagKey() const override { return true; }
  bool wantsHTTPHeaders() const override { return true; }
  bool wantsCompressedBody() const override { return true; }
  bool wantsBinaryPush() const override { return true; }
  int64_t command() const override { return kCommand; }
  int64_t responseCommand() const override { return kResponseCommand; }

  // False with ("auth token") for an empty token, then with ("profile-id") for an empty
  // profile ID; otherwise the base's answer (every required body key present).
  bool hasRequiredKeys(std::vector<std::string>* missing) const override;
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  std::optional<hvx::ValueDictionary> additionalMessageHeadersForOutgoingPush() const override;
  // Logs "Profile response: %@" and reads "alert".
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 protected:
  // The profile headers with "x-push-token" (the push token in base64) added when there is a
  // token: the HTTP headers of the requests signed with the push identity.
  HVXHTTPHeaders profileHeadersWithPushToken() const;

 private:
  std::optional<std::string> profileID_;
  std::optional<hvx::SensitiveString> authToken_;
  hvx::crypto::KeyRef pushPublicKey_;
};
