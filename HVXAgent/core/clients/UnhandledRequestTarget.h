#pragma once

#include <memory>

#include "platform/ipc/QLInvocationTarget.h"

namespace hvx::core {

// The target of the admitted clients' requests until the daemon's request handlers exist: each
// call is logged as not yet available (once per operation) and dropped. Any queue.
class UnhandledRequestTarget final : public QLInvocationTarget {
 public:
  void performInvocation(QLInvocation& invocation, const std::shared_ptr<QLMessageContext>& context) override;
};

}  // namespace hvx::core
