/*
 * Turns the message's properties into request headers and a body, and stores the server's answer
 * back into the same object. The headers come from the shared relay helper, while the body and the
 * reading of the answer are done here. Sender and reader therefore work on one message: request
 * properties are set before sending, response properties read afterwards.
 */
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayAdminAccessTokenMessage.h"

#include "HVXAgent/delivery/api/messages/DomovaCloudRelayHeaders.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXDomovaCloudRelayAdminAccessTokenMessage::copy() const {
  return std::make_shared<HVXDomovaCloudRelayAdminAccessTokenMessage>(*this);
}

std::optional<HVXHTTPHeaders> HVXDomovaCloudRelayAdminAccessTokenMessage::additionalMessageHeaders() const {
  // A named local, because the getter returns by value and the helper takes an address.
  const std::optional<std::string> serviceUser = serviceUserID();
  return domovaCloudRelayHeaders(PXHVXMessage::additionalMessageHeaders(), subService(), &serviceUser);
}

std::optional<hvx::ValueDictionary> HVXDomovaCloudRelayAdminAccessTokenMessage::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "accessory-id", valueOf(accessoryID()), kBodyContext);
  addEntry(body, "pairing-token", valueOf(pairingToken()), kBodyContext);
  return body;
}

void HVXDomovaCloudRelayAdminAccessTokenMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  ResponseReader reader(response, className());
  // Each key is handled separately, so a partial answer still stores the fields it has.
  if (std::optional<std::string> id = reader.string("accessory-id")) setResponseAccessoryID(std::move(id));
  if (std::optional<hvx::Data> token = reader.data("access-token")) setResponseAdminAcccessToken(std::move(token));
  if (std::optional<int64_t> expiry = reader.number("expiry")) setResponseExpiry(expiry);
}
