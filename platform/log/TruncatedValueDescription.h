#pragma once

#include <string>

#include "platform/value/Value.h"

namespace hvx {

// `value` for a log line with every string and byte list inside it, at any depth, in truncated
// form (QLTruncatedLoggingStringForString, truncatedLoggingStringForBytes); containers keep their
// shape so a reader still sees how many entries there were. With `truncateKeys` the dictionary
// keys are truncated too (keys that are themselves handles). Nesting deeper than a property list
// may hold prints as "[...]" or "{...}", so a value built in code cannot exhaust the stack.
// Any thread.
std::string truncatedLoggingDescription(const Value& value, bool truncateKeys = false);

}  // namespace hvx
