/*
 * Turns the registration's fields into a body and a version header, and the answer into the
 * registered services, the next interval and the alert. Before sending, hasRequiredKeys() looks at
 * the push identity alone. Body and headers both start from what PXHVXMessage supplies and add to
 * it.
 */
#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"

#include "platform/log/QLLog.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/QLCurrentPreferredLanguage.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXRegistrationMessage::copy() const {
  return std::make_shared<HVXRegistrationMessage>(*this);
}

bool HVXRegistrationMessage::hasRequiredKeys(std::vector<std::string>* missing) const {
  // With a token but no certificate, a hard deregistration passes this test and gets true, while
  // an ordinary registration stops here with "push cert".
  if ((!pushCertificate() || pushCertificate()->empty()) && !hardDeregistration_) {
    QLWarn("Missing push certificate");
    if (missing) *missing = {"push cert"};
    return false;
  }
  if (!pushToken() || pushToken()->empty()) {
    QLWarn("Missing push token");
    if (missing) *missing = {"push token"};
    return false;
  }
  return true;
}

std::optional<hvx::ValueDictionary> HVXRegistrationMessage::messageBody() const {
  hvx::ValueDictionary body = startingFrom(PXHVXMessage::messageBody());
  addEntry(body, "hardware-version", valueOf(hardwareVersion_), kBodyContext);
  addEntry(body, "os-version", valueOf(osVersion_), kBodyContext);
  // Neither this entry nor the device name is in requiredKeys(), and both are added with
  // WhenMissing::Silent: a registration may go without them.
  addEntry(body, "private-device-data", valueOf(privateDeviceData_), kBodyContext, WhenMissing::Silent);
  addEntry(body, "software-version", valueOf(softwareVersion_), kBodyContext);
  addEntry(body, "language", hvx::Value(QLCurrentPreferredLanguage()), kBodyContext);
  addEntry(body, "services", valueOf(services_), kBodyContext);
  addEntry(body, "device-name", valueOf(deviceName_), kBodyContext, WhenMissing::Silent);
  return body;
}

std::optional<HVXHTTPHeaders> HVXRegistrationMessage::additionalMessageHeaders() const {
  HVXHTTPHeaders headers = startingFrom(PXHVXMessage::additionalMessageHeaders());
  // The version is whatever the sender set; the profile requests work theirs out themselves.
  addHeader(headers, "x-protocol-version", protocolVersion_, kBodyContext);
  return headers;
}

void HVXRegistrationMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("Registration response: %@", response);
  ResponseReader reader(response, className());
  responseServices_ = reader.array("services");
  responseHBI_ = reader.number("next-hbi");
  // The alert is stored here because this handler does not pass the answer on to an inherited one.
  setResponseAlertInfo(reader.dictionary("alert"));
}
