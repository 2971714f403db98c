/*
 * Creates broadcast proxies and remembers them weakly, so that flushProxy can later remove one
 * client from those still in use. The callers own the proxies; the list never extends their life.
 */
#include "platform/ipc/QLRemoteObjectBroadcaster.h"

#include <algorithm>

std::shared_ptr<QLRemoteObjectBroadcaster> QLRemoteObjectBroadcaster::defaultBroadcaster() {
  static const std::shared_ptr<QLRemoteObjectBroadcaster> broadcaster = std::make_shared<QLRemoteObjectBroadcaster>();
  return broadcaster;
}

std::shared_ptr<QLBroadcastProxy> QLRemoteObjectBroadcaster::broadcastProxyForTargetsMessageContextProtocol(
    std::vector<std::shared_ptr<QLRemoteObject>> targets, std::shared_ptr<QLMessageContext> context,
    std::shared_ptr<const QLProtocol> protocol) {
  auto proxy = std::make_shared<QLBroadcastProxy>(std::move(targets), std::move(context), std::move(protocol));
  std::lock_guard<std::mutex> lock(mutex_);
  // Expired entries are swept at each creation, which keeps the list from growing with every proxy
  // ever made.
  proxies_.erase(std::remove_if(proxies_.begin(), proxies_.end(), [](const auto& weak) { return weak.expired(); }),
                 proxies_.end());
  proxies_.push_back(proxy);
  return proxy;
}

void QLRemoteObjectBroadcaster::flushProxy(const std::shared_ptr<QLRemoteObject>& target) {
  if (!target) return;
  // Strong references are collected first and used after the unlock, so the broadcaster's mutex is
  // not held while a proxy takes its own or is destroyed. A proxy created after this collection is
  // not affected by the flush.
  std::vector<std::shared_ptr<QLBroadcastProxy>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& weak : proxies_) {
      if (auto proxy = weak.lock()) live.push_back(std::move(proxy));
    }
  }
  for (const auto& proxy : live) proxy->removeTarget(target.get());
}
