/*
 * Implements what the account-profile requests share: the defaults set at construction, a check of
 * the token and profile ID ahead of the body keys, the account headers in two forms, and the
 * reading of the alert. The HTTP form holds text throughout, while the push form carries the token
 * as bytes and the version as a number. Derived requests call these methods by qualified name and
 * add their own fields.
 */
#include "HVXAgent/registration/api/messages/HVXProfileMessage.h"

#include "HVXAgent/registration/api/messages/ProfileVersionText.h"
#include "platform/log/QLLog.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/QLConferenceSettings.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/HexData.h"

using namespace hvx::messages;

HVXProfileMessage::HVXProfileMessage() {
  setTopic(hvx::conferencePushTopic());
  setWantsResponse(true);
  setTimeout(kProfileTimeout);
}

std::shared_ptr<HVXBaseMessage> HVXProfileMessage::copy() const { return std::make_shared<HVXProfileMessage>(*this); }

bool HVXProfileMessage::hasRequiredKeys(std::vector<std::string>* missing) const {
  // The list is replaced, not extended, so a request that lacks both values reports only "auth
  // token". A caller that wants just the verdict may pass null.
  if (!authToken_ || authToken_->empty()) {
    QLWarn("No auth token");
    if (missing) *missing = {"auth token"};
    return false;
  }
  if (!profileID_ || profileID_->empty()) {
    QLWarn("No profile ID");
    if (missing) *missing = {"profile-id"};
    return false;
  }
  return HVXBaseMessage::hasRequiredKeys(missing);
}

std::optional<HVXHTTPHeaders> HVXProfileMessage::additionalMessageHeaders() const {
  HVXHTTPHeaders headers = startingFrom(HVXBaseMessage::additionalMessageHeaders());
  addHeader(headers, "x-vc-profile-id", profileID_, kProfileInfoContext);
  addHeader(headers, "x-vc-auth-token", authToken_ ? std::optional<std::string>(authToken_->value()) : std::nullopt,
            kProfileInfoContext);
  addHeader(headers, "x-ks-client-id", ksAuthID(), kProfileInfoContext);
  addHeader(headers, "x-protocol-version", hvx::registration_messages::profileVersionText(), kProfileInfoContext);
  return headers;
}

std::optional<hvx::ValueDictionary> HVXProfileMessage::additionalMessageHeadersForOutgoingPush() const {
  // Starts from the HVXBaseMessage headers and not from this class's own override, so the account
  // values are not added a second time under their long HTTP names.
  hvx::ValueDictionary headers = pushHeadersFromHTTPHeaders(HVXBaseMessage::additionalMessageHeaders());
  addEntry(headers, "vp", valueOf(profileID_), kProfileInfoContext);
  // The token travels as its bytes; text that is not hexadecimal counts as missing.
  std::optional<hvx::Value> tokenBytes;
  if (authToken_) {
    // For example, the text "0aff" goes out as the two bytes 0x0a and 0xff.
    if (auto bytes = PXDataFromHexString(authToken_->value())) tokenBytes = hvx::Value(std::move(*bytes));
  }
  addEntry(headers, "va", tokenBytes, kProfileInfoContext);
  addEntry(headers, "x-ks-client-id", valueOf(ksAuthID()), kProfileInfoContext);
  addEntry(headers, "xp", valueOf(PXProfileVersionNumber()), kProfileInfoContext);
  return headers;
}

void HVXProfileMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("Profile response: %@", response);
  setResponseAlertInfo(ResponseReader(response, className()).dictionary("alert"));
}

HVXHTTPHeaders HVXProfileMessage::profileHeadersWithPushToken() const {
  // The qualified call matters: derived requests override additionalMessageHeaders() by calling
  // this helper, so a virtual call here would recurse without end.
  HVXHTTPHeaders headers = startingFrom(HVXProfileMessage::additionalMessageHeaders());
  const std::optional<std::string> token =
      pushToken() ? std::optional<std::string>(PXStringFromBaseData(*pushToken())) : std::nullopt;
  addHeader(headers, "x-push-token", token, kProfileInfoContext, WhenMissing::Silent);
  return headers;
}
