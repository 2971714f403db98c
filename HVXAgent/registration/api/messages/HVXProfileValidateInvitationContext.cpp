/*
 * Sends a base phone number with its region and reads back the server's own region, number and an
 * extra dictionary.
 */
#include "HVXAgent/registration/api/messages/HVXProfileValidateInvitationContext.h"

#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

// The base constructor has already run and set 60 s along with the topic and the wish for a
// response, so this later call decides the time-out.
HVXProfileValidateInvitationContext::HVXProfileValidateInvitationContext() { setTimeout(kValidationTimeout); }

std::shared_ptr<HVXBaseMessage> HVXProfileValidateInvitationContext::copy() const {
  return std::make_shared<HVXProfileValidateInvitationContext>(*this);
}

std::optional<hvx::ValueDictionary> HVXProfileValidateInvitationContext::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "base-phone-number", valueOf(basePhoneNumber_), kBodyContext);
  addEntry(body, "region-id", valueOf(regionID_), kBodyContext);
  return body;
}

void HVXProfileValidateInvitationContext::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("Profile validation response: %@", response);
  HVXProfileMessage::handleResponseDictionary(response);
  // A single reader serves the three fields; the alert was already taken by the base call above.
  ResponseReader reader(response, className());
  responseRegionID_ = reader.string("region-id");
  responseBasePhoneNumber_ = reader.string("base-phone-number");
  responseExtraInfo_ = reader.dictionary("extra");
}
