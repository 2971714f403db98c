/*
 * Queries the account's handles with its own timeout and keeps the returned list and self handle
 * in the form they arrive. Headers and answer handling both run the PXHVXMessage step first and
 * then add to it.
 */
#include "HVXAgent/registration/api/messages/HVXProfileGetHandlesMessage.h"

#include "HVXAgent/registration/api/messages/ProfileVersionText.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

HVXProfileGetHandlesMessage::HVXProfileGetHandlesMessage() { setTimeout(kGetHandlesTimeout); }

std::shared_ptr<HVXBaseMessage> HVXProfileGetHandlesMessage::copy() const {
  return std::make_shared<HVXProfileGetHandlesMessage>(*this);
}

std::optional<HVXHTTPHeaders> HVXProfileGetHandlesMessage::additionalMessageHeaders() const {
  HVXHTTPHeaders headers = startingFrom(PXHVXMessage::additionalMessageHeaders());
  addHeader(headers, "x-ks-client-id", ksAuthID(), kProfileInfoContext);
  // Silent applies to the protocol version only; the client ID above is added without it.
  addHeader(headers, "x-protocol-version", hvx::registration_messages::idProtocolVersionText(), kBodyContext,
            WhenMissing::Silent);
  return headers;
}

void HVXProfileGetHandlesMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("Handle query response: %@", response);
  PXHVXMessage::handleResponseDictionary(response);
  ResponseReader reader(response, className());
  responseHandles_ = reader.array("handles");
  // Kept as the whole dictionary, whereas the sign-in message takes only the "uri" string out of
  // its "self-handle".
  selfHandle_ = reader.dictionary("self-handle");
}
