/*
 * Asks for the registrations of one service and keeps the returned array as it came. Body and
 * headers extend those of PXHVXMessage, which this message adds to rather than replaces. The array
 * is not checked entry by entry here, so its users must expect values of any kind in it.
 */
#include "HVXAgent/registration/api/messages/HVXGetDependentRegistrationMessage.h"

#include "HVXAgent/registration/api/messages/ProfileVersionText.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/QLConferenceSettings.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

HVXGetDependentRegistrationMessage::HVXGetDependentRegistrationMessage() {
  setTopic(hvx::conferencePushTopic());
  setWantsResponse(true);
}

std::shared_ptr<HVXBaseMessage> HVXGetDependentRegistrationMessage::copy() const {
  return std::make_shared<HVXGetDependentRegistrationMessage>(*this);
}

std::optional<hvx::ValueDictionary> HVXGetDependentRegistrationMessage::messageBody() const {
  hvx::ValueDictionary body = startingFrom(PXHVXMessage::messageBody());
  // The service is optional: without one the request still goes out, and Silent marks the gap as
  // expected.
  addEntry(body, "service", valueOf(service_), kBodyContext, WhenMissing::Silent);
  return body;
}

std::optional<HVXHTTPHeaders> HVXGetDependentRegistrationMessage::additionalMessageHeaders() const {
  HVXHTTPHeaders headers = startingFrom(PXHVXMessage::additionalMessageHeaders());
  addHeader(headers, "x-protocol-version", hvx::registration_messages::idProtocolVersionText(), kBodyContext,
            WhenMissing::Silent);
  return headers;
}

void HVXGetDependentRegistrationMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("Get Dependent Registrations response: %@", response);
  ResponseReader reader(response, className());
  responseRegistrations_ = reader.array("registrations");
  // The alert is handed on here because this override does not call the PXHVXMessage handler.
  setResponseAlertInfo(reader.dictionary("alert"));
}
