#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HVXAgent/core/ipc/ProtocolOperation.h"
#include "platform/base/UniqueFd.h"
#include "platform/value/Value.h"

namespace hvx {

struct CallDecodeResult;
class ProtocolTable;

// A call that decoded against a table: its operation, its arguments (checked against the
// operation's kinds), its priority and, once adopted, the descriptors that came with it.
// Only the decoders make one, so a DecodedCall always holds checked arguments. Move-only; may be
// handed to another queue, used on one at a time.
class DecodedCall {
 public:
  DecodedCall(DecodedCall&&) noexcept = default;
  DecodedCall& operator=(DecodedCall&&) noexcept = default;

  const ProtocolOperation& operation() const { return *operation_; }
  const Value::Array& arguments() const { return arguments_; }
  // 0 (no priority), 100, 200 or 300.
  int64_t priority() const { return priority_; }
  // The descriptor count the call was checked against, and how many of them it refers to. A
  // message whose descriptors the call does not all claim carries one nobody will close.
  size_t descriptorCount() const { return descriptorCount_; }
  size_t claimedDescriptorCount() const { return claimedDescriptorCount_; }

  // Takes the message's descriptors, which the IPC-object arguments index. Success: true.
  // Failure (not as many as the call was checked against): false, the descriptors are closed.
  bool adoptDescriptors(std::vector<UniqueFd> descriptors);

  // For the dispatch: the arguments and descriptors, from which the handler's values are taken.
  Value::Array& mutableArguments() { return arguments_; }
  std::vector<UniqueFd>& descriptors() { return descriptors_; }

 private:
  DecodedCall(const ProtocolOperation& operation, Value::Array arguments, int64_t priority, size_t descriptorCount,
              size_t claimedDescriptorCount)
      : operation_(&operation),
        arguments_(std::move(arguments)),
        priority_(priority),
        descriptorCount_(descriptorCount),
        claimedDescriptorCount_(claimedDescriptorCount) {}

  friend CallDecodeResult decodeCall(const Value& message, const ProtocolTable& table, size_t descriptorCount);
  friend CallDecodeResult decodeDescriptorHandOver(const Value& message, size_t descriptorCount);

  const ProtocolOperation* operation_;
  Value::Array arguments_;
  int64_t priority_ = 0;
  size_t descriptorCount_ = 0;
  size_t claimedDescriptorCount_ = 0;
  std::vector<UniqueFd> descriptors_;
};

}  // namespace hvx
