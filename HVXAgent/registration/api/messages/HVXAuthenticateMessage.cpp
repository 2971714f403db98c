/*
 * Builds an authentication request from the fields set on the message and keeps what the server
 * answers. Body and headers both start from what HVXBaseMessage supplies and add their own
 * entries. The realm goes into the bag key rather than the body, so it must be set before the key
 * is asked for.
 */
#include "HVXAgent/registration/api/messages/HVXAuthenticateMessage.h"

#include "platform/messages/MessageEntries.h"
#include "platform/messages/QLConferenceSettings.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

HVXAuthenticateMessage::HVXAuthenticateMessage() {
  setTopic(hvx::conferencePushTopic());
  setWantsResponse(true);
}

std::shared_ptr<HVXBaseMessage> HVXAuthenticateMessage::copy() const {
  return std::make_shared<HVXAuthenticateMessage>(*this);
}

std::optional<std::string> HVXAuthenticateMessage::bagKey() const {
  // Without a realm there is nothing to look up; the delivery reports the missing bag key.
  if (!realm_) return std::nullopt;
  // With realm "phone-number" this gives "id-authenticate-phone-number".
  return "id-authenticate-" + *realm_;
}

std::optional<hvx::ValueDictionary> HVXAuthenticateMessage::messageBody() const {
  hvx::ValueDictionary body = startingFrom(HVXBaseMessage::messageBody());
  addEntry(body, "csr", valueOf(csr_), kBodyContext);
  addEntry(body, "realm-user-id", valueOf(userID_), kBodyContext);
  addEntry(body, "authentication-data", valueOf(authenticationInfo_), kBodyContext);
  return body;
}

std::optional<HVXHTTPHeaders> HVXAuthenticateMessage::additionalMessageHeaders() const {
  HVXHTTPHeaders headers = startingFrom(HVXBaseMessage::additionalMessageHeaders());
  addHeader(headers, "x-protocol-version", protocolVersion_, kBodyContext);
  // Silent because a request may go out without a client ID; the protocol version above is added
  // without that allowance.
  addHeader(headers, "x-ks-client-id", ksAuthID(), kBodyContext, WhenMissing::Silent);
  return headers;
}

void HVXAuthenticateMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("HVX Authentication response: %@", response);
  ResponseReader reader(response, className());
  // Both fields are assigned on every answer, so nothing from an earlier one remains.
  responseCertificate_ = reader.data("cert");
  responseUserID_ = reader.string("user-id");
  setResponseAlertInfo(reader.dictionary("alert"));
}
