/*
 * Renders the record's set fields as one brace-enclosed line of text, skipping absent ones, so an
 * empty record gives "{}".
 */
#include "platform/metrics/HVXRQMMetricContainer.h"

namespace {

void append(std::string& text, const char* name, const std::optional<uint64_t>& value) {
  if (!value) return;
  // The opening brace alone has length 1, so the first field written gets no separator: sizes 12
  // and 30 give "{messageSentSize = 12, messageDeliveredSize = 30}".
  if (text.size() > 1) text += ", ";
  text += name;
  text += " = ";
  text += std::to_string(*value);
}

}  // namespace

std::string HVXRQMMetricContainer::description() const {
  std::string text = "{";
  append(text, "messageSentSize", messageSentSize);
  append(text, "messageDeliveredSize", messageDeliveredSize);
  append(text, "messageDeliveredDeliveryError", messageDeliveredDeliveryError);
  append(text, "messageDeliveredRTT", messageDeliveredRTT);
  append(text, "messageReceivedSize", messageReceivedSize);
  append(text, "streamBytesSent", streamBytesSent);
  append(text, "streamPacketsSent", streamPacketsSent);
  append(text, "streamBytesReceived", streamBytesReceived);
  append(text, "streamPacketsReceived", streamPacketsReceived);
  text += "}";
  return text;
}
