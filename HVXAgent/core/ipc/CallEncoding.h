#pragma once

#include <cstdint>
#include <string_view>

#include "platform/value/Value.h"

namespace hvx {

// The message of one call: {"selector": selector, "arguments": arguments} and, when `priority`
// is not 0, "priority": priority. Builds what it is given without checking it against a table
// (the typed encoders check; decodeCall checks what arrives). Any thread.
Value encodeCall(std::string_view selector, Value::Array arguments, int64_t priority = 0);

// The descriptor hand-over message: {"brask-object": true, "object": object, "object-context":
// objectContext}, leaving out a null object or context. Any thread.
Value encodeDescriptorHandOver(Value object, Value objectContext);

}  // namespace hvx
