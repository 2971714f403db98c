#include "HVXAgent/core/clients/DaemonRequestHandlers.h"

#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"

namespace hvx::core {

void DaemonRequestHandlers::setListenerServicesCommandsCapabilitiesMessageContext(
    const std::optional<hvx::Value::Array>& services, const std::optional<hvx::Value::Array>& commands,
    uint32_t capabilities, const QLMessageContext& context) {
  if (std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock()) {
    clients->setListenerServicesCommandsCapabilitiesMessageContext(services, commands, capabilities, context);
  }
}

void DaemonRequestHandlers::registerForNotificationsOnServicesMessageContext(
    const std::optional<hvx::Value::Array>& services, const QLMessageContext& context) {
  if (std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock()) {
    clients->registerForNotificationsOnServicesMessageContext(services, context);
  }
}

}  // namespace hvx::core
