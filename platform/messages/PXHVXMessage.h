#pragma once

#include <cstdint>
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

  // The service the request is made for (its identifier), the sub-service when the service is
  // not a primary one, and the service whose traffic it is accounted under.
  const std::optional<std::string>& service() const { return service_; }
  void setService(std::optional<std::string> service) { service_ = std::move(service); }
  const std::optional<std::string>& subService() const { return subService_; }
  void setSubService(std::optional<std::string> subService) { subService_ = std::move(subService); }
  const std::optional<std::string>& underlyingService() const { return underlyingService_; }
  void setUnderlyingService(std::optional<std::string> service) { underlyingService_ = std::move(service); }
  // How urgent the request is: 2 lets a dual-mode delivery consider the push-channel route, 1
  // keeps it on plain HTTP. 0 until the sender sets it.
  int64_t importanceLevel() const { return importanceLevel_; }
  void setImportanceLevel(int64_t level) { importanceLevel_ = level; }
  // Asks for the cellular link for the next attempt / for every attempt. The HTTP stand-in has
  // one link and only carries the wish.
  bool forceCellular() const { return forceCellular_; }
  void setForceCellular(bool force) { forceCellular_ = force; }
  bool alwaysForceCellular() const { return alwaysForceCellular_; }
  void setAlwaysForceCellular(bool force) { alwaysForceCellular_ = force; }

  // Read after a completion: how the answer came (1 through the push channel, 0 over HTTP) and
  // whether the push-channel route was tried. Set by the delivery.
  int64_t deliveryMechanism() const { return deliveryMechanism_; }
  void setDeliveryMechanism(int64_t mechanism) { deliveryMechanism_ = mechanism; }
  bool attemptedPushChannel() const { return attemptedPushChannel_; }
  void setAttemptedPushChannel(bool attempted) { attemptedPushChannel_ = attempted; }

  // Whether a dual-mode delivery may send the request through the push channel (NO here).
  virtual bool allowDualDelivery() const { return false; }
  // The bundle identifier the request's data usage is counted under; none: the daemon's own.
  virtual std::optional<std::string> dataUsageBundleIdentifier() const { return std::nullopt; }

  // Parameters added to the URL's query string, in order; none: no parameters of the base's own.
  virtual std::optional<HVXQueryStringParameters> additionalQueryStringParameters() const { return std::nullopt; }

  // The body as the HTTP form sends it, for a delivery that carries the request another way
  // (a web-tunnel request): messageBody() of the class.
  std::optional<hvx::ValueDictionary> messageBodyUsingCache() const { return messageBody(); }

  bool wantsBagKey() const override { return true; }
  bool wantsHTTPHeaders() const override { return true; }
  bool wantsCompressedBody() const override { return true; }
  bool wantsSignature() const override { return true; }

  // Reads "alert" (a dictionary) into responseAlertInfo.
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::vector<AuthUser> authUsers_;
  std::optional<hvx::Data> IDCertificate_;
  hvx::crypto::KeyRef identityPrivateKey_;
  std::optional<std::string> selfURI_;
  std::optional<std::string> service_;
  std::optional<std::string> subService_;
  std::optional<std::string> underlyingService_;
  int64_t importanceLevel_ = 0;
  bool forceCellular_ = false;
  bool alwaysForceCellular_ = false;
  int64_t deliveryMechanism_ = 0;
  bool attemptedPushChannel_ = false;
};
