#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/registration/api/messages/HVXProfileMessage.h"
#include "platform/log/SensitiveString.h"

// Signs an account in with its login and password ("vc-profile-authenticate"); the answer
// gives the profile ID, the account token and the account's own handle. Needs neither a
// profile ID nor a token; its body (the password) is never logged, and its answer is logged
// without the token. Main queue.
class HVXProfileAuthenticationMessage : public HVXProfileMessage {
 public:
  HVXProfileAuthenticationMessage() = default;
  HVXProfileAuthenticationMessage(const HVXProfileAuthenticationMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXProfileAuthenticationMessage"; }

  const std::optional<std::string>& username() const { return username_; }
  void setUsername(std::optional<std::string> name) { username_ = std::move(name); }
  const std::optional<hvx::SensitiveString>& password() const { return password_; }
  void setPassword(std::optional<hvx::SensitiveString> password) { password_ = std::move(password); }

  const std::optional<std::string>& responseProfileID() const { return responseProfileID_; }
  const std::optional<hvx::SensitiveString>& responseAuthorizationToken() const { return responseAuthorizationToken_; }
  const std::optional<std::string>& responseSelfHandle() const { return responseSelfHandle_; }

  std::optional<std::string> bagKey() const override { return "vc-profile-authenticate"; }
  std::vector<std::string> requiredKeys() const override { return {"username", "password"}; }
  // False with ("user-name") for an empty user name, then ("password") for an empty password;
  // otherwise every required body key present.
  bool hasRequiredKeys(std::vector<std::string>* missing) const override;
  bool payloadCanBeLogged() const override { return false; }
  std::optional<hvx::ValueDictionary> messageBody() const override;
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  std::optional<hvx::ValueDictionary> additionalMessageHeadersForOutgoingPush() const override;
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<std::string> username_;
  std::optional<hvx::SensitiveString> password_;
  std::optional<std::string> responseProfileID_;
  std::optional<hvx::SensitiveString> responseAuthorizationToken_;
  std::optional<std::string> responseSelfHandle_;
};
