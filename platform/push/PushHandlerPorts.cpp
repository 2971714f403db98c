#include "platform/push/PushHandlerPorts.h"

#include "platform/instances/Instances.h"
#include "platform/push/HVXPushHandler.h"

namespace hvx {

std::shared_ptr<PushHandlerPorts> PushHandlerPorts::shared() {
  std::shared_ptr<PushHandlerPorts> ports = Instances::sharedInstance<PushHandlerPorts>();
  if (ports) return ports;
  // Without a factory (or after a test's refusal) the handlers live in a table of their own.
  static const std::shared_ptr<PushHandlerPorts> fallback = std::make_shared<PushHandlerPorts>();
  return fallback;
}

std::shared_ptr<HVXPushHandler> PushHandlerPorts::handlerForPort(const std::string& portName) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<HVXPushHandler>& handler = handlers_[portName];
  if (!handler) handler = std::make_shared<HVXPushHandler>(portName);
  return handler;
}

}  // namespace hvx
