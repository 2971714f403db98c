/*
 * Logs a server response in redacted form, building the redacted value only after the log is known
 * to be enabled.
 */
#include "platform/messages/ResponseLog.h"

#include "platform/log/QLLog.h"
#include "platform/messages/MessageRedaction.h"

namespace hvx::messages {

void logResponse(std::string_view format, const hvx::ValueDictionary& response) {
  if (!QLWillLog(kRegistrationMessagesLog)) return;
  QLAlwaysLog(kRegistrationMessagesLog, format, RedactedValue(hvx::Value(response)));
}

}  // namespace hvx::messages
