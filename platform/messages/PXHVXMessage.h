#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/KeyRef.h"
#include "platform/messages/HVXBaseMessage.h"

// The base of the directory requests that are signed for one or more authenticated users:
// besides the push identity it carries each user's authentication certificate and the
// registration key pair that signs for it, and the sender's own ID certificate with its
// identity key and URI (lookups and reports sign with those). It finds its URL by bag key,
// adds query parameters, sends HTTP headers and a compressed body and asks for a signature; the
// delivery computes the signature. Main queue, like every message.
class PXHVXMessage : public HVXBaseMessage {
 public:
  // One authenticated user whose credentials sign the request.
  struct AuthUser {
    std::string userID;
    hvx::Data certificate;
    hvx::crypto::KeyRef privateKey;
    hvx::crypto::KeyRef publicKey;
  };

  PXHVXMessage() = default;
  PXHVXMessage(const PXHVXMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "PXHVXMessage"; }

  // Adds one user's signing credentials; users sign in the order they were added.
  void addAuthUserIDCertificatePrivateKeyPublicKey(std::string userID, hvx::Data certificate,
                                                   hvx::crypto::KeyRef privateKey, hvx::crypto::KeyRef publicKey);
  const std::vector<AuthUser>& authUsers() const { return authUsers_; }

  // The sender's registration certificate (DER) and the registration key pair's private key,
  // which sign for the sender's own URI.
  const std::optional<hvx::Data>& IDCertificate() const { return IDCertificate_; }
  void setIDCertificate(std::optional<hvx::Data> certificate) { IDCertificate_ = std::move(certificate); }
  const hvx::crypto::KeyRef& identityPrivateKey() const { return identityPrivateKey_; }
  void setIdentityPrivateKey(hvx::crypto::KeyRef key) { identityPrivateKey_ = std::move(key); }
  const std::optional<std::string>& selfURI() const { return selfURI_; }
  void setSelfURI(std::optional<std::string> uri) { selfURI_ = std::move(uri); }

  // Parameters added to the URL's query string, in order; none: no parameters of the base's own.
  virtual std::optional<HVXQueryStringParameters> additionalQueryStringParameters() const { return std::nullopt; }

  bool wantsBagKey() const override { return true; }
  bool wantsHTTPHeaders() const override { return true; }
  bool wantsCompressedBody() const override { return true; }
  bool wantsSignature() const override { return true; }
  // Whether the delivery itself retries a failed send (a class that retries on its own says no).
  virtual bool wantsManagedRetries() const { return true; }

  // Reads "alert" (a dictionary) into responseAlertInfo.
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::vector<AuthUser> authUsers_;
  std::optional<hvx::Data> IDCertificate_;
  hvx::crypto::KeyRef identityPrivateKey_;
  std::optional<std::string> selfURI_;
};
