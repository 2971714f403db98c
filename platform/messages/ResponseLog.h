#pragma once

#include <string_view>

#include "platform/log/LogHandle.h"
#include "platform/value/Value.h"

namespace hvx::messages {

// The registration log the messages write their responses to.
inline constexpr hvx::LogHandle kRegistrationMessagesLog = OSLogHandleForRegistrationCategory("Registration");

// Writes `format` (one %@) with the response, secrets truncated, as an always-on line of the
// registration log, when that log will log. Any thread.
void logResponse(std::string_view format, const hvx::ValueDictionary& response);

}  // namespace hvx::messages
