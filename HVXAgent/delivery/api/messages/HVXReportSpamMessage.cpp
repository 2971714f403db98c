/*
 * Sends the reported messages under one body key, then logs the answer and stores what it says.
 * The request and response lists are separate properties, so an answer does not overwrite what was
 * reported.
 */
#include "HVXAgent/delivery/api/messages/HVXReportSpamMessage.h"

#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

// A copy does not run this constructor; its time-out is whatever the base's copy constructor
// carries over.
HVXReportSpamMessage::HVXReportSpamMessage() { setTimeout(kReportTimeout); }

std::shared_ptr<HVXBaseMessage> HVXReportSpamMessage::copy() const {
  return std::make_shared<HVXReportSpamMessage>(*this);
}

std::optional<hvx::ValueDictionary> HVXReportSpamMessage::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "spam-messages", valueOf(spamMessages()), kBodyContext);
  return body;
}

void HVXReportSpamMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("Report Spam response: %@", response);
  PXHVXMessage::handleResponseDictionary(response);
  ResponseReader reader(response, className());
  setResponseMessage(reader.string("message"));
  setResponseSpamMessages(reader.array("spam-messages"));
}
