/*
 * Sends a user ID to the server and turns the answer into a list holding one dictionary. The
 * header step passes a null pointer where a service user ID could go, since that ID is what is
 * being asked for. The base reads the answer before this class does.
 */
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayServiceUserIDsMessage.h"

#include "HVXAgent/delivery/api/messages/DomovaCloudRelayHeaders.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXDomovaCloudRelayServiceUserIDsMessage::copy() const {
  return std::make_shared<HVXDomovaCloudRelayServiceUserIDsMessage>(*this);
}

std::optional<HVXHTTPHeaders> HVXDomovaCloudRelayServiceUserIDsMessage::additionalMessageHeaders() const {
  return domovaCloudRelayHeaders(PXHVXMessage::additionalMessageHeaders(), subService(), nullptr);
}

std::optional<hvx::ValueDictionary> HVXDomovaCloudRelayServiceUserIDsMessage::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "user-id", valueOf(userID()), kBodyContext);
  return body;
}

void HVXDomovaCloudRelayServiceUserIDsMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  PXHVXMessage::handleResponseDictionary(response);
  ResponseReader reader(response, className());
  std::optional<std::string> id = reader.string("service-user-id");
  std::optional<int64_t> expiry = reader.number("expiry");
  // An expiry that comes without an ID is dropped. With "u1" and 60 the result is
  // [{"service-user-id": "u1", "expiry": 60}].
  if (!id) return;
  hvx::ValueDictionary entry{{"service-user-id", hvx::Value(*id)}};
  if (expiry) entry.set("expiry", hvx::Value(*expiry));
  setResponseServiceUserIDs(hvx::Value::Array{hvx::Value(std::move(entry))});
}
