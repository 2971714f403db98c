/*
 * Takes each invocation, logs its selector under the daemon's name and returns, without using the
 * message context.
 */
#include "HVXAgent/core/clients/UnhandledRequestTarget.h"

#include "HVXAgent/neighbours/NotYetAvailable.h"

namespace hvx::core {

void UnhandledRequestTarget::performInvocation(QLInvocation& invocation, const std::shared_ptr<QLMessageContext>&) {
  logNotYetAvailable("HVXDaemon", invocation.selector);
}

}  // namespace hvx::core
