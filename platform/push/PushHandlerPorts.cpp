#include "platform/push/PushHandlerPorts.h"

#include "platform/instances/Instances.h"
#include "platform/push/HVXPushHandler.h"

namespace hvx {

std::shared_ptr<PushHandlerPorts> PushHandlerPorts::shared() {
  static std::once_flag factoryInstalled;
  std::call_once(factoryInstalled,
                 [] { Instances::setFactory<PushHandlerPorts>([] { return std::make_shared<PushHandlerPorts>(); }); });
  std::shared_ptr<PushHandlerPorts> ports = Instances::sharedInstance<PushHandlerPorts>();
  if (ports) return ports;
  // Only a test's factory refuses; the handlers then live in a table of their own.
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
