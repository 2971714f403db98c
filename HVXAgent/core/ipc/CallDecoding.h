#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/core/ipc/DecodedCall.h"
#include "HVXAgent/core/ipc/ProtocolTable.h"
#include "platform/value/Value.h"

namespace hvx {

// What decoding a message gives: the call, or why the message was refused (for logs; it names
// the selector, the argument's position and kinds, never argument values).
struct CallDecodeResult {
  std::optional<DecodedCall> call;
  std::string refusal;  // empty on success

  explicit operator bool() const { return call.has_value(); }
};

// Decodes one call message against `table`, strictly: a dictionary with exactly the keys
// "selector" (a string naming an operation of the table), "arguments" (an array that passes
// checkCallArguments against `descriptorCount`, the number of descriptors the message carries)
// and optionally "priority" (see readCallPriority). Any other key, an unknown selector, and a
// request that only a descriptor hand-over may make (braskObject:objectContext:) are refused.
// Never throws on any value. Any thread.
CallDecodeResult decodeCall(const Value& message, const ProtocolTable& table, size_t descriptorCount);

// Builds the request braskObject:objectContext: from a descriptor hand-over message (one with
// "brask-object" = true; any other message is refused): its
// "object" (a uid below `descriptorCount`, or missing) and "object-context" (a dictionary, or
// missing) become the two arguments, checked like any call's; the message's other keys are
// the hand-over's own and are not read. The call has no priority. Any thread.
CallDecodeResult decodeDescriptorHandOver(const Value& message, size_t descriptorCount);

// The priority of a call message: 0 when "priority" is missing, else its value when it is the
// integer 0, 100, 200 or 300. Absent for anything else (another number, another kind), which
// refuses the message: a priority names one of the daemon's queues. Any thread.
std::optional<int64_t> readCallPriority(const Value& message);

}  // namespace hvx
