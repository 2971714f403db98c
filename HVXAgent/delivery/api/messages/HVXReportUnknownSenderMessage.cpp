/*
 * Reports a single message by its identifier, sender and server time, then logs the answer and
 * keeps its text. Request values are read through the getters when the body is built, so they must
 * be set before then.
 */
#include "HVXAgent/delivery/api/messages/HVXReportUnknownSenderMessage.h"

#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseLog.h"
#include "platform/messages/ResponseReader.h"

using namespace hvx::messages;

HVXReportUnknownSenderMessage::HVXReportUnknownSenderMessage() { setTimeout(kReportTimeout); }

std::shared_ptr<HVXBaseMessage> HVXReportUnknownSenderMessage::copy() const {
  return std::make_shared<HVXReportUnknownSenderMessage>(*this);
}

std::optional<hvx::ValueDictionary> HVXReportUnknownSenderMessage::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "message-id", valueOf(messageID()), kBodyContext);
  addEntry(body, "sender-uri", valueOf(unknownSenderURI()), kBodyContext);
  // The timestamp is not optional, so an unset one goes out as 0. It is widened to 64 bits for the
  // value type.
  addEntry(body, "time-of-message", hvx::Value(int64_t{messageServerTimestamp()}), kBodyContext);
  return body;
}

void HVXReportUnknownSenderMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  logResponse("Report Unknown Sender response: %@", response);
  PXHVXMessage::handleResponseDictionary(response);
  setResponseMessage(ResponseReader(response, className()).string("message"));
}
