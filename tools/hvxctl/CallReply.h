#pragma once

#include <optional>
#include <string>

#include "platform/value/Value.h"

namespace hvxctl {

// The identifier a request names for its reply: the text argument of a selector part named
// "requestID" (or ending in "RequestID"). Absent for a request that names none; such a call has
// no reply to wait for.
std::optional<std::string> callRequestIdentifier(const std::string& selector, const hvx::Value::Array& arguments);

// Whether an event is the reply to the request that named `identifier`: one of its request-ID
// parts holds that text.
bool isCallReply(const std::string& identifier, const std::string& eventSelector,
                 const hvx::Value::Array& eventArguments);

}  // namespace hvxctl
