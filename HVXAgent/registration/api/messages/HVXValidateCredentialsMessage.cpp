/*
 * Wraps a user ID and its credential in an inner dictionary, adds the protocol version and push
 * certificate as headers, and copies four typed fields out of the answer. The values to check
 * travel in the body, while the certificate travels only as a header.
 */
#include "HVXAgent/registration/api/messages/HVXValidateCredentialsMessage.h"

#include "HVXAgent/registration/api/messages/ProfileVersionText.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseReader.h"
#include "platform/strings/Base64Data.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXValidateCredentialsMessage::copy() const {
  return std::make_shared<HVXValidateCredentialsMessage>(*this);
}

std::optional<hvx::ValueDictionary> HVXValidateCredentialsMessage::messageBody() const {
  hvx::ValueDictionary inner;
  addEntry(inner, "user-id", valueOf(authenticationDataUserID_), kInnerDictionaryContext);
  // The signature and the account token are alternatives, so the absence of either one is passed
  // over in silence; the user ID is expected with both.
  addEntry(inner, "sig", valueOf(authenticationDataSig_), kInnerDictionaryContext, WhenMissing::Silent);
  addEntry(inner, "auth-token",
           authenticationDataAuthToken_ ? std::optional<hvx::Value>(authenticationDataAuthToken_->value())
                                        : std::nullopt,
           kInnerDictionaryContext, WhenMissing::Silent);
  hvx::ValueDictionary body;
  // Set without a condition, so the outer key is there even when no inner value was given. The
  // inner dictionary is moved and must be complete by now.
  body.set("authentication-data", hvx::Value(std::move(inner)));
  return body;
}

std::optional<HVXHTTPHeaders> HVXValidateCredentialsMessage::additionalMessageHeaders() const {
  HVXHTTPHeaders headers = startingFrom(PXHVXMessage::additionalMessageHeaders());
  addHeader(headers, "x-protocol-version", hvx::registration_messages::idProtocolVersionText(), kBodyContext);
  // The certificate is binary data and a header holds text, hence the base64 form.
  const std::optional<std::string> certificate =
      pushCertificate() ? std::optional<std::string>(PXStringFromBaseData(*pushCertificate())) : std::nullopt;
  addHeader(headers, "x-push-cert", certificate, kBodyContext);
  return headers;
}

void HVXValidateCredentialsMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  ResponseReader reader(response, className());
  responseMessage_ = reader.string("message");
  responseUserID_ = reader.string("user-id");
  responseStatus_ = reader.number("status");
  responseOrigin_ = reader.number("origin");
}
