/*
 * Writes the push body of a message to one destination, and of its accessory variant. Each
 * messageBody starts from its base class's body, or an empty one, and adds its own keys, so the
 * accessory body is a full peer body plus "hT". Unset destination fields and payload are left out
 * without a word here.
 */
#include "HVXAgent/delivery/messages/HVXPeerMessage.h"

#include "HVXAgent/delivery/messages/PeerMessageBody.h"

using hvx::delivery::kPeerMessageLog;

HVXPeerMessage::HVXPeerMessage() { setWantsResponse(true); }

std::shared_ptr<HVXPeerMessage> HVXPeerMessage::initWithHighPriority(bool highPriority) {
  auto message = std::make_shared<HVXPeerMessage>();
  message->setHighPriority(highPriority);
  if (!highPriority) message->setTimeout(kNormalPriorityTimeout);
  return message;
}

std::shared_ptr<HVXBaseMessage> HVXPeerMessage::copy() const { return std::make_shared<HVXPeerMessage>(*this); }

std::vector<std::string> HVXPeerMessage::requiredKeys() const {
  std::vector<std::string> keys = HVXMessage::requiredKeys();
  // The destination "tP" and the payload "P" are not asked for, although messageBody writes them
  // when set.
  keys.insert(keys.end(), {"sP", "t", "sT"});
  return keys;
}

std::optional<hvx::ValueDictionary> HVXPeerMessage::messageBody() const {
  hvx::ValueDictionary body = HVXMessage::messageBody().value_or(hvx::ValueDictionary());
  hvx::delivery::addMessageUUID(body, messageID(), kPeerMessageLog);
  hvx::delivery::addAdditionalEntries(body, additionalDictionary());
  hvx::delivery::addSourcePeerID(body, sourcePeerID(), kPeerMessageLog);
  // The getters return copies, so moving out of them leaves the properties intact and the body can
  // be built again.
  if (std::optional<std::string> uri = targetPeerID()) body.set("tP", std::move(*uri));
  if (std::optional<hvx::Data> token = targetSessionToken()) body.set("sT", std::move(*token));
  if (std::optional<hvx::Data> token = targetToken()) body.set("t", std::move(*token));
  if (std::optional<hvx::Data> payload = encryptedData()) body.set("P", std::move(*payload));
  hvx::delivery::addExpiration(body, fireAndForget(), expirationDate());
  hvx::delivery::addEncryptionType(body, encryptionType());
  hvx::delivery::addPriority(body, priority());
  return body;
}

std::shared_ptr<HVXPeerAccessoryMessage> HVXPeerAccessoryMessage::initWithHighPriority(bool highPriority) {
  auto message = std::make_shared<HVXPeerAccessoryMessage>();
  message->setHighPriority(highPriority);
  if (!highPriority) message->setTimeout(kNormalPriorityTimeout);
  return message;
}

std::shared_ptr<HVXBaseMessage> HVXPeerAccessoryMessage::copy() const {
  // Without this override the inherited copy would build a plain HVXPeerMessage and lose the
  // access token.
  return std::make_shared<HVXPeerAccessoryMessage>(*this);
}

std::optional<hvx::ValueDictionary> HVXPeerAccessoryMessage::messageBody() const {
  hvx::ValueDictionary body = HVXPeerMessage::messageBody().value_or(hvx::ValueDictionary());
  if (std::optional<hvx::Data> token = accessToken()) {
    body.set("hT", std::move(*token));
  } else {
    // A missing token is only logged: the body still goes back to the caller, without the "hT"
    // that requiredKeys lists.
    hvx::delivery::warnMissingKey(kPeerMessageLog, "hT", "dictionary");
  }
  return body;
}
