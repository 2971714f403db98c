/*
 * Requests access tokens for one user and keeps the returned list unread. The service user ID
 * travels in the headers, while the user ID, handle and accessory requests travel in the body.
 */
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayUserAccessTokensMessage.h"

#include "HVXAgent/delivery/api/messages/DomovaCloudRelayHeaders.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXDomovaCloudRelayUserAccessTokensMessage::copy() const {
  return std::make_shared<HVXDomovaCloudRelayUserAccessTokensMessage>(*this);
}

std::optional<HVXHTTPHeaders> HVXDomovaCloudRelayUserAccessTokensMessage::additionalMessageHeaders() const {
  // The getter returns by value, so a named local is needed to have an address to pass; it stays
  // alive through the call.
  const std::optional<std::string> serviceUser = serviceUserID();
  return domovaCloudRelayHeaders(PXHVXMessage::additionalMessageHeaders(), subService(), &serviceUser);
}

std::optional<hvx::ValueDictionary> HVXDomovaCloudRelayUserAccessTokensMessage::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "user-id", valueOf(userID()), kBodyContext);
  addEntry(body, "user-handle", valueOf(userHandle()), kBodyContext);
  addEntry(body, "tokens", valueOf(accessoryRequests()), kBodyContext, WhenMissing::Silent);
  return body;
}

void HVXDomovaCloudRelayUserAccessTokensMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  ResponseReader reader(response, className());
  // When no list can be read, tokens from an earlier answer stay in place.
  if (std::optional<hvx::Value::Array> tokens = reader.array("access-tokens")) setResponseAccessTokens(std::move(tokens));
}
