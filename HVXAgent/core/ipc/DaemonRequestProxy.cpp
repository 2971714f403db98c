/*
 * Creates a client's request proxy and gives it the lookup that maps a call's priority to a daemon
 * queue.
 */
#include "HVXAgent/core/ipc/DaemonRequestProxy.h"

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/ipc/ProtocolTableAdapter.h"

namespace hvx {

QLLocalObject::PriorityQueueLookup daemonPriorityQueueLookup() {
  return [](int64_t priority) -> std::optional<platform::Queue> {
    // Filters before the controller is asked: 200 goes on to queueForPriority(), while 0 or 150
    // stops here with nullopt.
    if (priority != 100 && priority != 200 && priority != 300) return std::nullopt;
    return hvx::core::HVXDaemonPriorityQueueController::shared()->queueForPriority(priority);
  };
}

std::shared_ptr<QLLocalObject> createDaemonRequestProxy(std::weak_ptr<QLInvocationTarget> target,
                                                        std::shared_ptr<platform::IpcConnection> connection) {
  std::shared_ptr<QLLocalObject> proxy =
      QLLocalObject::create(std::move(target), std::move(connection), ProtocolTableAdapter::daemonProtocol(), true);
  // A null proxy skips this step and is returned to the caller as it is.
  if (proxy) proxy->setPriorityQueueLookup(daemonPriorityQueueLookup());
  return proxy;
}

}  // namespace hvx
