#pragma once

#include <memory>
#include <utility>

#include "platform/ipc/QLMessageContext.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {

// The messaging requests work on the main queue (the accounts, the send path and the delivery
// controller's preferences live there); a client that names a priority has its request
// performed on a priority queue, so such a request moves to the main queue with a context that
// names the same connection. True when it moved (`work` then runs later with that context).
template <typename Work>
bool movedToMainQueue(const QLMessageContext& context, Work&& work) {
  if (platform::Queue::main().isCurrent()) return false;
  auto copy = std::make_shared<QLMessageContext>();
  copy->setLocalObject(context.localObject());
  copy->setPriority(context.priority());
  platform::Queue::main().async([work = std::forward<Work>(work), copy]() mutable { work(*copy); });
  return true;
}

}  // namespace hvx::core
