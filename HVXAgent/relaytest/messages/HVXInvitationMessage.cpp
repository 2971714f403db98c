/*
 * Builds the body of an invitation message and reads the service's answer to it. One messageBody()
 * serves all the commands: the concrete class supplies a bit mask through fields(), and the mask
 * decides which stored properties are written. A property that is set but not covered by the mask
 * stays out of the body. Answers go the other way through handleResponseDictionary(), which checks
 * the kind of each value before keeping it apart from the outgoing properties.
 */
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"

#include <initializer_list>

#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"

namespace {

const hvx::LogHandle kInvitationMessageLog = hvx::LogHandle(hvx::LogFamily::HVX, "PXMessageDelivery");

// The three overloads differ only in the type of the optional. An empty optional leaves its key
// out instead of writing an empty value.
void invitationMessagePut(hvx::ValueDictionary& body, const char* key, const std::optional<hvx::Data>& value) {
  if (value) body.set(key, hvx::Value(*value));
}
void invitationMessagePut(hvx::ValueDictionary& body, const char* key, const std::optional<std::string>& value) {
  if (value) body.set(key, hvx::Value(*value));
}
void invitationMessagePut(hvx::ValueDictionary& body, const char* key, const std::optional<int64_t>& value) {
  if (value) body.set(key, hvx::Value(*value));
}

// Copies just the listed keys, so a relay field that was set but does not belong to the command is
// left behind.
void invitationMessageCopyRelay(hvx::ValueDictionary& body, const hvx::ValueDictionary& relay,
                                std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const hvx::Value* value = relay.find(key)) body.set(key, *value);
  }
}

}  // namespace

std::optional<hvx::ValueDictionary> HVXInvitationMessage::messageBody() const {
  hvx::ValueDictionary body;
  // For HVXCancelMessage the mask is kReason | kPeerList, 4 + 8 = 12, so of the masked parts only
  // "y" and "peers" can be written.
  const uint32_t set = fields();
  invitationMessagePut(body, "I", selfURI_);
  invitationMessagePut(body, "s", sessionToken_);
  if (clientInfo()) body.set("x", hvx::Value(*clientInfo()));
  if (set & kSelfPushToken) invitationMessagePut(body, "P", selfPushToken_);
  if (set & kSelfMedia) {
    invitationMessagePut(body, "N", selfNATType_);
    invitationMessagePut(body, "B", selfBlob_);
    invitationMessagePut(body, "A", selfNatIP_);
  }
  if (set & kPeerMedia) {
    // The accepted peer's values use the same letters as the sender's own, so they need a
    // dictionary of their own to avoid overwriting them.
    hvx::ValueDictionary peer;
    invitationMessagePut(peer, "N", peerNATType_);
    invitationMessagePut(peer, "B", peerBlob_);
    invitationMessagePut(peer, "A", peerNATIP_);
    if (!peer.empty()) body.set("peer-media", hvx::Value(std::move(peer)));
  }
  if (set & kReason) invitationMessagePut(body, "y", reason_);
  if ((set & kPeerList) && peers_) body.set("peers", hvx::Value(*peers_));
  if (set & kTarget) {
    invitationMessagePut(body, "target-id", peerID_);
    invitationMessagePut(body, "target-token", peerPushToken_);
  }
  if (set & kRelayAllocation) invitationMessageCopyRelay(body, relayFields_, {"t", "k", "q", "r", "h", "o", "H", "O"});
  if (set & kRelayUpdate) invitationMessageCopyRelay(body, relayFields_, {"t", "k", "q", "r", "L", "U", "V"});
  if ((set & kRegion) && regionInformation_) body.set("region", hvx::Value(*regionInformation_));
  // Merged last, so an entry of the base class replaces one written above under the same key.
  if (const std::optional<hvx::ValueDictionary> base = HVXMessage::messageBody()) {
    for (const auto& [key, value] : *base) body.set(key, value);
  }
  return body;
}

void HVXInvitationMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  HVXMessage::handleResponseDictionary(response);
  // Cleared before reading, so a second answer that lacks a value does not leave the first one's
  // in place.
  responseSessionToken_.reset();
  canonicalizedPeers_.reset();
  responseRelay_.clear();
  if (const hvx::Value* token = response.find("s")) {
    if (const hvx::Data* bytes = token->dataValue()) {
      responseSessionToken_ = *bytes;
    } else {
      QLWarn(kInvitationMessageLog, "%@: the answer's session token is not bytes", std::string(className()));
    }
  }
  if (const hvx::Value* peers = response.find("canonicalizedPeers")) {
    if (const hvx::Value::Array* list = peers->arrayValue()) {
      canonicalizedPeers_ = *list;
    } else {
      QLWarn(kInvitationMessageLog, "%@: the answer's canonicalized peers are not a list", std::string(className()));
    }
  }
  // The relay keys are split by expected kind: these five must be bytes, the three in the next
  // loop integers. One bad value is dropped with a warning and the others are still kept.
  for (const char* key : {"k", "q", "r", "h", "H"}) {
    const hvx::Value* value = response.find(key);
    if (!value) continue;
    if (value->dataValue()) {
      responseRelay_.set(key, *value);
    } else {
      QLWarn(kInvitationMessageLog, "%@: the answer's relay value %@ is not bytes", std::string(className()),
             std::string(key));
    }
  }
  for (const char* key : {"t", "o", "O"}) {
    const hvx::Value* value = response.find(key);
    if (!value) continue;
    if (value->int64Value()) {
      responseRelay_.set(key, *value);
    } else {
      QLWarn(kInvitationMessageLog, "%@: the answer's relay value %@ is not an integer", std::string(className()),
             std::string(key));
    }
  }
}
