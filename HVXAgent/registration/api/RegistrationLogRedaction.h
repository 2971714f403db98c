#pragma once

#include <string>

#include "platform/value/Value.h"

namespace hvx::registration {

// The description of a record dictionary or blob for logs: the values under the handle, token,
// certificate and signature keys (docs/formats.md, "Names whose values a description
// truncates") in truncated form, everything else as Value::description prints it. Any thread.
std::string redactedDescription(const hvx::Value& value);

// The log form of one value read under `key`: truncated when the key is one of those names.
std::string redactedValueForKey(std::string_view key, const hvx::Value& value);

}  // namespace hvx::registration
