#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/KeyRef.h"
#include "platform/messages/HVXBaseMessage.h"

// The base of the directory requests that are signed for one or more authenticated users:
// besides the push identity it carries each user's authentication certificate and the
// registration key pair that signs for it. It finds its URL by bag key, sends HTTP headers and
// a compressed body and asks for a signature; the delivery computes the signature. Main queue,
// like every message.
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
};
