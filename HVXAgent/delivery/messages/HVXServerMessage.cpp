/*
 * Builds a bare server command's body by laying the payload over the base's body, and copies both
 * message types.
 */
#include "HVXAgent/delivery/messages/HVXServerMessage.h"

std::shared_ptr<HVXBaseMessage> HVXServerMessage::copy() const { return std::make_shared<HVXServerMessage>(*this); }

std::optional<hvx::ValueDictionary> HVXServerMessage::messageBody() const {
  hvx::ValueDictionary body = HVXMessage::messageBody().value_or(hvx::ValueDictionary());
  // With no payload, the base's body is returned unchanged.
  if (payload_) {
    for (const auto& [key, value] : *payload_) body.set(key, value);
  }
  return body;
}

std::shared_ptr<HVXBaseMessage> HVXPendingOfflineMessageResponse::copy() const {
  return std::make_shared<HVXPendingOfflineMessageResponse>(*this);
}
