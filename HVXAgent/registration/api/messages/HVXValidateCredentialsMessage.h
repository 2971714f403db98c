#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/log/SensitiveString.h"
#include "platform/messages/PXHVXMessage.h"

// Checks a record's credential with the directory server ("id-validate-credentials"): the
// user ID with its account token or SMS signature. The answer gives a message, the user ID, a
// status (0 is success) and an origin (the re-register action the server asks for). Main
// queue.
class HVXValidateCredentialsMessage : public PXHVXMessage {
 public:
  HVXValidateCredentialsMessage() = default;
  HVXValidateCredentialsMessage(const HVXValidateCredentialsMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXValidateCredentialsMessage"; }

  const std::optional<std::string>& authenticationDataUserID() const { return authenticationDataUserID_; }
  void setAuthenticationDataUserID(std::optional<std::string> id) { authenticationDataUserID_ = std::move(id); }
  const std::optional<hvx::SensitiveString>& authenticationDataAuthToken() const {
    return authenticationDataAuthToken_;
  }
  void setAuthenticationDataAuthToken(std::optional<hvx::SensitiveString> token) {
    authenticationDataAuthToken_ = std::move(token);
  }
  const std::optional<hvx::Data>& authenticationDataSig() const { return authenticationDataSig_; }
  void setAuthenticationDataSig(std::optional<hvx::Data> signature) { authenticationDataSig_ = std::move(signature); }

  const std::optional<std::string>& responseMessage() const { return responseMessage_; }
  const std::optional<std::string>& responseUserID() const { return responseUserID_; }
  const std::optional<int64_t>& responseStatus() const { return responseStatus_; }
  const std::optional<int64_t>& responseOrigin() const { return responseOrigin_; }

  std::optional<std::string> bagKey() const override { return "id-validate-credentials"; }
  // Exactly one key, "authentication-data", whose inner dictionary always tries to hold
  // "user-id".
  std::optional<hvx::ValueDictionary> messageBody() const override;
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  // Typed reads of "message", "user-id", "status" and "origin"; nothing else.
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<std::string> authenticationDataUserID_;
  std::optional<hvx::SensitiveString> authenticationDataAuthToken_;
  std::optional<hvx::Data> authenticationDataSig_;
  std::optional<std::string> responseMessage_;
  std::optional<std::string> responseUserID_;
  std::optional<int64_t> responseStatus_;
  std::optional<int64_t> responseOrigin_;
};
