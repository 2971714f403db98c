/*
 * Builds the body from the handle's URI, the push token and the device name, and keeps the vetting
 * status from the answer.
 */
#include "HVXAgent/registration/api/messages/HVXProfileValidateHandleMessage.h"

#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXProfileValidateHandleMessage::copy() const {
  return std::make_shared<HVXProfileValidateHandleMessage>(*this);
}

std::optional<hvx::ValueDictionary> HVXProfileValidateHandleMessage::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "uri", valueOf(URI_), kBodyContext);
  // The push token is part of the body here, taken from the inherited property; the link and
  // unlink requests send it as a base64 header instead.
  addEntry(body, "push-token", valueOf(pushToken()), kBodyContext);
  addEntry(body, "device-name", valueOf(deviceName_), kBodyContext);
  return body;
}

void HVXProfileValidateHandleMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("Validate handles query response: %@", response);
  HVXProfileMessage::handleResponseDictionary(response);
  responseVettingStatus_ = ResponseReader(response, className()).number("vetting-status");
}
