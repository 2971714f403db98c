/*
 * Checks the login, builds its body and headers for HTTP or push, and reads the account details
 * from the answer. Unlike the messages that extend their base class's entries, body and headers
 * here start empty, so they hold only what is added below.
 */
#include "HVXAgent/registration/api/messages/HVXProfileAuthenticationMessage.h"

#include "HVXAgent/registration/api/messages/ProfileVersionText.h"
#include "platform/log/QLLog.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXProfileAuthenticationMessage::copy() const {
  return std::make_shared<HVXProfileAuthenticationMessage>(*this);
}

// The user name is tested first, so when both are empty only "user-name" is reported. The base
// class check runs only once both are non-empty.
bool HVXProfileAuthenticationMessage::hasRequiredKeys(std::vector<std::string>* missing) const {
  if (!username_ || username_->empty()) {
    QLWarn("No username");
    // The reported name is "user-name", while the body key is "username"; code that compares the
    // result must use the former. `missing` may be null.
    if (missing) *missing = {"user-name"};
    return false;
  }
  if (!password_ || password_->empty()) {
    QLWarn("No password");
    if (missing) *missing = {"password"};
    return false;
  }
  return HVXBaseMessage::hasRequiredKeys(missing);
}

std::optional<hvx::ValueDictionary> HVXProfileAuthenticationMessage::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "username", valueOf(username_), kBodyContext);
  // The password leaves its SensitiveString wrapper here, so the returned body holds it as plain
  // text and must not be logged.
  addEntry(body, "password", password_ ? std::optional<hvx::Value>(password_->value()) : std::nullopt, kBodyContext);
  return body;
}

std::optional<HVXHTTPHeaders> HVXProfileAuthenticationMessage::additionalMessageHeaders() const {
  HVXHTTPHeaders headers;
  addHeader(headers, "x-ks-client-id", ksAuthID(), kProfileInfoContext);
  addHeader(headers, "x-protocol-version", hvx::registration_messages::profileVersionText(), kProfileInfoContext);
  return headers;
}

std::optional<hvx::ValueDictionary> HVXProfileAuthenticationMessage::additionalMessageHeadersForOutgoingPush() const {
  hvx::ValueDictionary headers;
  addEntry(headers, "x-ks-client-id", valueOf(ksAuthID()), kProfileInfoContext);
  // The push form carries the version under the short key "xp" as PXProfileVersionNumber() gives
  // it, where the HTTP form sends text under "x-protocol-version".
  addEntry(headers, "xp", valueOf(PXProfileVersionNumber()), kProfileInfoContext);
  return headers;
}

void HVXProfileAuthenticationMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  hvx::ValueDictionary logged = response;
  // Erased from a copy, since the token is still read from `response` below.
  logged.erase("auth-token");
  logResponse("Authentication response: %@", logged);

  ResponseReader reader(response, className());
  responseProfileID_ = reader.string("profile-id");
  const std::optional<std::string> token = reader.string("auth-token");
  responseAuthorizationToken_ = token ? std::optional<hvx::SensitiveString>(hvx::SensitiveString(*token)) : std::nullopt;
  setResponseAlertInfo(reader.dictionary("alert"));
  // Cleared first because the assignment below runs only when the answer has a "self-handle"
  // dictionary; otherwise an earlier handle would remain.
  responseSelfHandle_.reset();
  if (const std::optional<hvx::ValueDictionary> selfHandle = reader.dictionary("self-handle")) {
    responseSelfHandle_ = ResponseReader(*selfHandle, className()).string("uri");
  }
}
