#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ipc/QLInvocation.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/ipc/QLProtocol.h"
#include "platform/ipc/QLRemoteObject.h"

// An event proxy for a set of clients, made by QLRemoteObjectBroadcaster: each call forwarded
// to it goes to each of its targets (each target once, in the order given). The generated
// event-table proxies call forwardInvocation for every operation.
class QLBroadcastProxy {
 public:
  QLBroadcastProxy(std::vector<std::shared_ptr<QLRemoteObject>> targets, std::shared_ptr<QLMessageContext> context,
                   std::shared_ptr<const QLProtocol> protocol);

  // Sends `invocation` to every target still present and valid; a target that cannot take it
  // does not stop the others. Returns the number it was sent to. Any thread.
  size_t forwardInvocation(const QLInvocation& invocation);

  // Drops `target` from this proxy (flushProxy). Any thread.
  void removeTarget(const QLRemoteObject* target);

  std::vector<std::shared_ptr<QLRemoteObject>> targets() const;
  const std::shared_ptr<QLMessageContext>& messageContext() const { return context_; }
  const std::shared_ptr<const QLProtocol>& protocol() const { return protocol_; }

 private:
  const std::shared_ptr<QLMessageContext> context_;
  const std::shared_ptr<const QLProtocol> protocol_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<QLRemoteObject>> targets_;
};
