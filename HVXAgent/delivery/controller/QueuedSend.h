#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/delivery/api/HVXRegistrationProperties.h"
#include "HVXAgent/delivery/messages/HVXPeerMessage.h"
#include "platform/value/Data.h"

namespace hvx::delivery {

// One pending send, as it waits in the queue of its destinations for the peer lookup. The wire
// message is the send's identity: two records name the same send exactly when they hold the
// same message object.
struct QueuedSend {
  std::shared_ptr<HVXPeerMessage> message;
  std::optional<hvx::Data> dataToEncrypt;
  ::HVXDeliveryController::SendCompletion block;
  ::HVXDeliveryController::WillSendBlock willSendBlock;
  std::optional<std::string> from;
  std::optional<hvx::Data> fromIdentity;
  std::optional<std::string> to;
  std::optional<::HVXDeliveryController::URIs> originalURIs;
  std::optional<std::string> service;
  bool useLargeSize = false;
  bool onePerToken = false;
  std::optional<HVXRegistrationProperties> registrationProperties;
  bool fakeMessage = false;
  bool alwaysSkipSelf = false;
};

}  // namespace hvx::delivery
