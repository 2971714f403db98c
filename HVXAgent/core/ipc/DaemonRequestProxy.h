#pragma once

#include <memory>

#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/QLInvocationTarget.h"
#include "platform/ipc/QLLocalObject.h"

namespace hvx {

// The request proxy of one admitted client: a QLLocalObject bound to `connection` that decodes
// against the request table with secure coding forced and performs calls with a priority on the
// daemon's queue of that priority (HVXDaemonPriorityQueueController), calls without on main.
// Success: the bound proxy. Failure: null when the connection has ended or another proxy is
// already bound to it. Any thread (admission runs it on main).
std::shared_ptr<QLLocalObject> createDaemonRequestProxy(std::weak_ptr<QLInvocationTarget> target,
                                                        std::shared_ptr<platform::IpcConnection> connection);

// The lookup such a proxy uses: the queue of 100, 200 or 300; none (the main queue) for any
// other value, so a priority from outside never reaches the controller's abort. Any thread.
QLLocalObject::PriorityQueueLookup daemonPriorityQueueLookup();

}  // namespace hvx
