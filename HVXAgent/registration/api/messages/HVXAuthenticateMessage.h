#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/messages/HVXBaseMessage.h"

// Proves an identity to the directory server and asks for its authentication certificate
// ("id-authenticate-" followed by the realm: "ks-id" for an account, "phone-number" for a
// phone number). Sends the certificate request, the realm's user ID and the authentication
// data; the answer gives the certificate and the user ID. Travels as binary push commands
// 96 / 97 and is created with the conference push topic and a wish for a response. Main queue.
class HVXAuthenticateMessage : public HVXBaseMessage {
 public:
  static constexpr int64_t kCommand = 96;
  static constexpr int64_t kResponseCommand = 97;

  HVXAuthenticateMessage();
  HVXAuthenticateMessage(const HVXAuthenticateMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXAuthenticateMessage"; }

  const std::optional<std::string>& realm() const { return realm_; }
  void setRealm(std::optional<std::string> realm) { realm_ = std::move(realm); }
  const std::optional<hvx::Data>& csr() const { return csr_; }
  void setCsr(std::optional<hvx::Data> request) { csr_ = std::move(request); }
  const std::optional<std::string>& userID() const { return userID_; }
  void setUserID(std::optional<std::string> id) { userID_ = std::move(id); }
  const std::optional<hvx::ValueDictionary>& authenticationInfo() const { return authenticationInfo_; }
  void setAuthenticationInfo(std::optional<hvx::ValueDictionary> info) { authenticationInfo_ = std::move(info); }
  const std::optional<std::string>& protocolVersion() const { return protocolVersion_; }
  void setProtocolVersion(std::optional<std::string> version) { protocolVersion_ = std::move(version); }

  const std::optional<hvx::Data>& responseCertificate() const { return responseCertificate_; }
  const std::optional<std::string>& responseUserID() const { return responseUserID_; }

  // "id-authenticate-<realm>"; none while no realm is set.
  std::optional<std::string> bagKey() const override;
  bool wantsBagKey() const override { return true; }
  bool wantsHTTPHeaders() const override { return true; }
  bool wantsCompressedBody() const override { return true; }
  bool wantsBinaryPush() const override { return true; }
  int64_t command() const override { return kCommand; }
  int64_t responseCommand() const override { return kResponseCommand; }
  std::vector<std::string> requiredKeys() const override { return {"csr", "realm-user-id", "authentication-data"}; }
  std::optional<hvx::ValueDictionary> messageBody() const override;
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<std::string> realm_;
  std::optional<hvx::Data> csr_;
  std::optional<std::string> userID_;
  std::optional<hvx::ValueDictionary> authenticationInfo_;
  std::optional<std::string> protocolVersion_;
  std::optional<hvx::Data> responseCertificate_;
  std::optional<std::string> responseUserID_;
};
