#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/KeyRef.h"
#include "platform/messages/HVXMessage.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// A message of the invitation protocol: a send for the push server's invitation service on the
// call type's topic under the command's number (1 to 8). Its body holds the sender's side of the
// invitation push keys, which the service forwards to the recipients as the push that the
// receiving push handler decodes, and the addressing the service reads ("peers", "target-id",
// "target-token"). The service's answer gives the session token, the canonicalized peers and
// relay parameters. Keys: docs/formats.md, "Invitation messages". Main queue.
class HVXInvitationMessage : public HVXMessage {
 public:
  // The fields a command's body carries.
  enum Field : uint32_t {
    kSelfPushToken = 1u << 0,    // "P"
    kSelfMedia = 1u << 1,        // "N", "B", "A"
    kReason = 1u << 2,           // "y"
    kPeerList = 1u << 3,         // "peers"
    kTarget = 1u << 4,           // "target-id", "target-token"
    kRelayAllocation = 1u << 5,  // "t", "k", "q", "r", "h", "o", "H", "O"
    kRelayUpdate = 1u << 6,      // "t", "k", "q", "r", "L", "U", "V"
    kRegion = 1u << 7,           // "region"
    kPeerMedia = 1u << 8,        // "peer-media": the accepted peer's "N", "B", "A"
  };

  std::string_view className() const override { return "HVXInvitationMessage"; }
  // The body: "I" the sender's URI and, when set, "s" and "x", then the class's fields.
  std::optional<hvx::ValueDictionary> messageBody() const override;
  // Reads "s" (bytes), "canonicalizedPeers" (array) and the relay keys "t", "k", "q", "r", "h",
  // "o", "H", "O"; a value of another kind counts as absent, with a warning.
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

  // ---- properties ----
  const std::optional<hvx::Data>& sessionToken() const { return sessionToken_; }
  void setSessionToken(std::optional<hvx::Data> token) { sessionToken_ = std::move(token); }
  const std::optional<hvx::Data>& selfPushToken() const { return selfPushToken_; }
  void setSelfPushToken(std::optional<hvx::Data> token) { selfPushToken_ = std::move(token); }
  const std::optional<std::string>& selfURI() const { return selfURI_; }
  void setSelfURI(std::optional<std::string> uri) { selfURI_ = std::move(uri); }
  const std::optional<hvx::Data>& idCertificate() const { return idCertificate_; }
  void setIDCertificate(std::optional<hvx::Data> cert) { idCertificate_ = std::move(cert); }
  const hvx::crypto::KeyRef& identityPrivateKey() const { return identityPrivateKey_; }
  void setIdentityPrivateKey(hvx::crypto::KeyRef key) { identityPrivateKey_ = std::move(key); }
  const std::optional<int64_t>& reason() const { return reason_; }
  void setReason(std::optional<int64_t> reason) { reason_ = reason; }
  const std::optional<hvx::Value::Array>& peers() const { return peers_; }
  void setPeers(std::optional<hvx::Value::Array> peers) { peers_ = std::move(peers); }
  const std::optional<std::string>& peerID() const { return peerID_; }
  void setPeerID(std::optional<std::string> id) { peerID_ = std::move(id); }
  const std::optional<hvx::Data>& peerPushToken() const { return peerPushToken_; }
  void setPeerPushToken(std::optional<hvx::Data> token) { peerPushToken_ = std::move(token); }
  const std::optional<int64_t>& selfNATType() const { return selfNATType_; }
  void setSelfNATType(std::optional<int64_t> type) { selfNATType_ = type; }
  const std::optional<hvx::Data>& selfBlob() const { return selfBlob_; }
  void setSelfBlob(std::optional<hvx::Data> blob) { selfBlob_ = std::move(blob); }
  const std::optional<hvx::Data>& selfNatIP() const { return selfNatIP_; }
  void setSelfNatIP(std::optional<hvx::Data> ip) { selfNatIP_ = std::move(ip); }
  void setSelfNATIP(std::optional<hvx::Data> ip) { setSelfNatIP(std::move(ip)); }
  const std::optional<int64_t>& peerNATType() const { return peerNATType_; }
  void setPeerNATType(std::optional<int64_t> type) { peerNATType_ = type; }
  const std::optional<hvx::Data>& peerBlob() const { return peerBlob_; }
  void setPeerBlob(std::optional<hvx::Data> blob) { peerBlob_ = std::move(blob); }
  const std::optional<hvx::Data>& peerNATIP() const { return peerNATIP_; }
  void setPeerNATIP(std::optional<hvx::Data> ip) { peerNATIP_ = std::move(ip); }
  const std::optional<hvx::ValueDictionary>& regionInformation() const { return regionInformation_; }
  void setRegionInformation(std::optional<hvx::ValueDictionary> info) { regionInformation_ = std::move(info); }
  // The relay values the sender puts ("t", "k", "q", "r", "h", "o", "H", "O", "L", "U", "V").
  const hvx::ValueDictionary& relayFields() const { return relayFields_; }
  void setRelayField(const std::string& key, hvx::Value value) { relayFields_.set(key, std::move(value)); }

  // ---- the service's answer ----
  const std::optional<hvx::Data>& responseSessionToken() const { return responseSessionToken_; }
  const std::optional<hvx::Value::Array>& canonicalizedPeers() const { return canonicalizedPeers_; }
  // The relay parameters of the answer, under their push keys.
  const hvx::ValueDictionary& responseRelayParameters() const { return responseRelay_; }

 protected:
  HVXInvitationMessage() { setWantsResponse(true); }
  HVXInvitationMessage(const HVXInvitationMessage&) = default;
  virtual uint32_t fields() const = 0;

 private:
  std::optional<hvx::Data> sessionToken_, selfPushToken_, idCertificate_, peerPushToken_, selfBlob_, selfNatIP_,
      peerBlob_, peerNATIP_;
  std::optional<std::string> selfURI_, peerID_;
  hvx::crypto::KeyRef identityPrivateKey_;
  std::optional<int64_t> reason_, selfNATType_, peerNATType_;
  std::optional<hvx::Value::Array> peers_;
  std::optional<hvx::ValueDictionary> regionInformation_;
  hvx::ValueDictionary relayFields_;
  std::optional<hvx::Data> responseSessionToken_;
  std::optional<hvx::Value::Array> canonicalizedPeers_;
  hvx::ValueDictionary responseRelay_;
};

// One class per command.
#define HVX_INVITATION_MESSAGE_CLASS(Name, commandNumber, fieldSet)                                 \
  class Name final : public HVXInvitationMessage {                                                  \
   public:                                                                                          \
    static constexpr int64_t kCommand = commandNumber;                                              \
    Name() = default;                                                                               \
    Name(const Name&) = default;                                                                    \
    std::shared_ptr<HVXBaseMessage> copy() const override { return std::make_shared<Name>(*this); } \
    std::string_view className() const override { return #Name; }                                   \
    int64_t command() const override { return kCommand; }                                           \
                                                                                                    \
   protected:                                                                                       \
    uint32_t fields() const override { return fieldSet; }                                           \
  };

HVX_INVITATION_MESSAGE_CLASS(HVXInitiateMessage, 1, kSelfPushToken | kSelfMedia | kPeerList | kRegion)
HVX_INVITATION_MESSAGE_CLASS(HVXAcceptMessage, 2, kSelfPushToken | kSelfMedia | kTarget | kPeerMedia)
HVX_INVITATION_MESSAGE_CLASS(HVXRejectMessage, 3, kSelfPushToken | kReason | kTarget)
HVX_INVITATION_MESSAGE_CLASS(HVXCancelMessage, 4, kReason | kPeerList)
HVX_INVITATION_MESSAGE_CLASS(HVXRelayInitiateMessage, 5,
                             kSelfPushToken | kSelfMedia | kTarget | kPeerMedia | kRelayAllocation)
HVX_INVITATION_MESSAGE_CLASS(HVXRelayUpdateMessage, 6, kSelfPushToken | kTarget | kRelayUpdate)
HVX_INVITATION_MESSAGE_CLASS(HVXRelayCancelMessage, 7, kReason | kTarget | kRelayAllocation)
HVX_INVITATION_MESSAGE_CLASS(HVXSendMessage, 8, kSelfPushToken | kReason | kPeerList)
#undef HVX_INVITATION_MESSAGE_CLASS
