#pragma once

#include <cstddef>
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

// Entries a peer's value shows in a log line, counted over all its lists and dictionaries.
inline constexpr size_t kPeerValueLoggedEntries = 64;

// The same form for a value a peer sent (a whole message, a set-up dictionary), bounded
// whatever its size: keys are truncated too, and only the first kPeerValueLoggedEntries
// entries (depth first) are shown; the rest of each list or dictionary is summed up as
// "<N more>". Any thread.
std::string peerValueLoggingDescription(const Value& value);

}  // namespace hvx
