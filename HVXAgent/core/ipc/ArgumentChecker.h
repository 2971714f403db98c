#pragma once

#include <cstddef>
#include <string>

#include "HVXAgent/core/ipc/ProtocolOperation.h"
#include "platform/value/Value.h"

namespace hvx {

// What the check of one call's arguments found.
struct ArgumentCheckResult {
  std::string refusal;              // empty when the arguments match; else why not (no argument values in it)
  size_t claimedDescriptorCount = 0;  // descriptors the IPC-object arguments refer to

  bool accepted() const { return refusal.empty(); }
};

// The strict check of a call's arguments against its operation: exactly as many values as the
// operation has arguments, each of its kind as ArgumentKind.h describes (null only where the kind
// may be null), int32 and uint32 within range, a set without two equal elements, an error in its
// dictionary form, an IPC object as a uid below `descriptorCount` and no descriptor claimed
// twice, and no uid anywhere else (inside a dictionary, list, set or error). Runs on any thread;
// the work is proportional to the size of the arguments.
ArgumentCheckResult checkCallArguments(const ProtocolOperation& operation, const Value::Array& arguments,
                                       size_t descriptorCount);

}  // namespace hvx
