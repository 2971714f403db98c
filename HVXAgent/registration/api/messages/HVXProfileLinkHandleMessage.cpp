/*
 * Builds the body that names the handle and carries its authentication data, then reads the
 * vetting status from the answer on top of what the shared profile handling takes.
 */
#include "HVXAgent/registration/api/messages/HVXProfileLinkHandleMessage.h"

#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXProfileLinkHandleMessage::copy() const {
  return std::make_shared<HVXProfileLinkHandleMessage>(*this);
}

std::optional<hvx::ValueDictionary> HVXProfileLinkHandleMessage::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "uri", valueOf(URI_), kBodyContext);
  addEntry(body, "authentication-data", valueOf(authenticationData_), kBodyContext);
  return body;
}

void HVXProfileLinkHandleMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("Link handles query response: %@", response);
  // The answer is logged twice, here and under the base's own text in the next call, which also
  // stores the alert.
  HVXProfileMessage::handleResponseDictionary(response);
  responseVettingStatus_ = ResponseReader(response, className()).number("vetting-status");
}
