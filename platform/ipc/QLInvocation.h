#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/value/Value.h"

// One call of a protocol: the operation's selector and its argument values in order, in the
// kinds the protocol's table names. A descriptor argument is a uid indexing `descriptors`.
// Move-only (it owns descriptors).
struct QLInvocation {
  std::string selector;
  hvx::Value::Array arguments;
  std::vector<hvx::UniqueFd> descriptors;

  QLInvocation() = default;
  QLInvocation(std::string selectorName, hvx::Value::Array values)
      : selector(std::move(selectorName)), arguments(std::move(values)) {}
  QLInvocation(QLInvocation&&) noexcept = default;
  QLInvocation& operator=(QLInvocation&&) noexcept = default;

  // A copy whose descriptors are duplicates; none when one cannot be duplicated. Any thread.
  static std::optional<QLInvocation> copyOf(const QLInvocation& invocation);
};
