#pragma once

#include <memory>

#include "HVXAgent/core/ipc/DaemonProtocolHandlers.h"
#include "platform/ipc/QLInvocationTarget.h"
#include "platform/ipc/QLMessageContext.h"

namespace hvx {

// What a client's request proxy performs its calls on: checks each invocation against the
// request table once more and dispatches it to the daemon's handlers (held weakly: calls that
// arrive after the handlers have gone are dropped). Runs on the queue the proxy chose.
class DaemonRequestTarget final : public QLInvocationTarget {
 public:
  explicit DaemonRequestTarget(std::weak_ptr<DaemonProtocolHandlers<QLMessageContext>> handlers)
      : handlers_(std::move(handlers)) {}

  // Success: the handler of the call's operation ran once with `context` (a request without
  // handler is dropped). Failure: an invocation that does not check against the request table,
  // a missing context or handlers: nothing runs (logged).
  void performInvocation(QLInvocation& invocation, const std::shared_ptr<QLMessageContext>& context) override;

 private:
  const std::weak_ptr<DaemonProtocolHandlers<QLMessageContext>> handlers_;
};

}  // namespace hvx
