/*
 * Builds the consent token request from the message's properties and keeps the returned list on
 * the same message. Headers go through the shared relay helper, in the layout that includes the
 * service user ID. The body is made afresh from the current properties at each call.
 */
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayConsentTokensMessage.h"

#include "HVXAgent/delivery/api/messages/DomovaCloudRelayHeaders.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXDomovaCloudRelayConsentTokensMessage::copy() const {
  return std::make_shared<HVXDomovaCloudRelayConsentTokensMessage>(*this);
}

std::optional<HVXHTTPHeaders> HVXDomovaCloudRelayConsentTokensMessage::additionalMessageHeaders() const {
  const std::optional<std::string> serviceUser = serviceUserID();
  return domovaCloudRelayHeaders(PXHVXMessage::additionalMessageHeaders(), subService(), &serviceUser);
}

std::optional<hvx::ValueDictionary> HVXDomovaCloudRelayConsentTokensMessage::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "accessory-ids", valueOf(accessoryIDs()), kBodyContext);
  addEntry(body, "admin-id", valueOf(adminID()), kBodyContext);
  // The expiry is optional to the request, so its absence is not logged, unlike that of the two
  // entries above.
  addEntry(body, "expiry", valueOf(expiry()), kBodyContext, WhenMissing::Silent);
  return body;
}

void HVXDomovaCloudRelayConsentTokensMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  ResponseReader reader(response, className());
  // Without the list the property is not touched, so a value set earlier remains.
  if (std::optional<hvx::Value::Array> tokens = reader.array("consent-tokens")) setResponseConsentTokens(std::move(tokens));
}
