#pragma once

#include <string>

#include "platform/value/Value.h"

namespace hvx::core {

// The description of a request or reply of the ID-status query endpoint for the log: under
// "destinations", "destination" and "cache" every string and every dictionary key (the URIs
// are keys there) prints truncated (QLTruncatedLoggingStringForString). Pure; any thread.
std::string redactedQueryDescription(const hvx::Value& value);

}  // namespace hvx::core
