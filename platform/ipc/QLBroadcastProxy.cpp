/*
 * Fans one call out to a set of clients. The constructor reduces the given targets to distinct
 * non-null ones, and forwardInvocation sends to a copy of that list, so the mutex guards the list
 * and is not held while sending.
 */
#include "platform/ipc/QLBroadcastProxy.h"

#include <algorithm>

QLBroadcastProxy::QLBroadcastProxy(std::vector<std::shared_ptr<QLRemoteObject>> targets,
                                   std::shared_ptr<QLMessageContext> context,
                                   std::shared_ptr<const QLProtocol> protocol)
    : context_(std::move(context)), protocol_(std::move(protocol)) {
  // Null entries and repeats are skipped: a list A, null, A, B leaves A, B.
  for (auto& target : targets) {
    if (!target) continue;
    if (std::find(targets_.begin(), targets_.end(), target) != targets_.end()) continue;
    targets_.push_back(std::move(target));
  }
}

size_t QLBroadcastProxy::forwardInvocation(const QLInvocation& invocation) {
  // Without a protocol there is no selector filter, and each target decides for itself.
  if (protocol_ && !protocol_->hasSelector(invocation.selector)) return 0;
  size_t sent = 0;
  // Iterates a snapshot, so a target removed during the loop can still get this call. With three
  // targets of which one is invalid, the result is 2.
  for (const auto& target : targets()) {
    if (target->sendInvocation(invocation, context_.get())) ++sent;
  }
  return sent;
}

void QLBroadcastProxy::removeTarget(const QLRemoteObject* target) {
  // Declared before the lock so it is destroyed after the unlock: this may be the last reference,
  // and the target's destructor then calls into its connection.
  std::shared_ptr<QLRemoteObject> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(targets_.begin(), targets_.end(), [&](const auto& t) { return t.get() == target; });
  if (found == targets_.end()) return;
  removed = std::move(*found);
  targets_.erase(found);
}

std::vector<std::shared_ptr<QLRemoteObject>> QLBroadcastProxy::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}
