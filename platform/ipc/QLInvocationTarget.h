#pragma once

#include <memory>

#include "platform/ipc/QLInvocation.h"

class QLMessageContext;

// What a request proxy performs its calls on (the daemon object).
class QLInvocationTarget {
 public:
  virtual ~QLInvocationTarget() = default;

  // Performs one decoded call with the context of the request that carried it. Runs on the
  // queue the proxy chose: the main queue, or the serial queue of the request's priority.
  virtual void performInvocation(QLInvocation& invocation, const std::shared_ptr<QLMessageContext>& context) = 0;
};
