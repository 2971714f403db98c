/*
 * Reads the account's default region from the answer, after the HVXProfileMessage handler has
 * processed the same dictionary.
 */
#include "HVXAgent/registration/api/messages/HVXProfileGetDefaultInvitationContext.h"

#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXProfileGetDefaultInvitationContext::copy() const {
  return std::make_shared<HVXProfileGetDefaultInvitationContext>(*this);
}

void HVXProfileGetDefaultInvitationContext::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("Default invitation context response: %@", response);
  HVXProfileMessage::handleResponseDictionary(response);
  ResponseReader reader(response, className());
  responseRegionID_ = reader.string("region-id");
  responseBasePhoneNumber_ = reader.string("base-phone-number");
  responseExtraInfo_ = reader.dictionary("extra");
  // Becomes a plain yes or no: 1 or 2 gives true, while 0 or no integer value gives false, so a
  // missing answer counts as not validated.
  responseValidated_ = reader.integerValue("validated").value_or(0) != 0;
}
