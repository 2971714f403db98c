#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/ipc/QLBroadcastProxy.h"

// Makes event proxies for sets of clients and forgets a client everywhere when it is removed.
class QLRemoteObjectBroadcaster {
 public:
  // The process-wide broadcaster. Any thread.
  static std::shared_ptr<QLRemoteObjectBroadcaster> defaultBroadcaster();

  // A proxy for `targets` (may be empty: it then delivers nothing; duplicates count once) with
  // `context` (may be null) and the event table `protocol`. Never null. Any thread.
  std::shared_ptr<QLBroadcastProxy> broadcastProxyForTargetsMessageContextProtocol(
      std::vector<std::shared_ptr<QLRemoteObject>> targets, std::shared_ptr<QLMessageContext> context,
      std::shared_ptr<const QLProtocol> protocol);

  // Drops `target` from every proxy made earlier that is still alive, so calls made on them
  // later skip it. Any thread.
  void flushProxy(const std::shared_ptr<QLRemoteObject>& target);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<QLBroadcastProxy>> proxies_;
};
