#pragma once

#include "HVXAgent/core/ipc/HVXDaemonMIGInterfaceDelegate.h"

namespace hvx::core {

// The admission decision of the daemon's two endpoints. The client registry makes the real
// decision; until it is connected here, every set-up request is refused (logged), so a client
// that connects is never half admitted. Main queue.
class DaemonAdmissionDelegate final : public HVXDaemonMIGInterfaceDelegate {
 public:
  // Failure only: false, the response left empty.
  bool daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
      HVXDaemonMIGInterface& daemonInterface, pid_t pid, const platform::AuditToken& auditToken,
      const std::optional<std::string>& portName, const std::shared_ptr<platform::IpcConnection>& listenerConnection,
      const std::optional<hvx::ValueDictionary>& setupInfo, std::optional<hvx::Value>* setupResponse) override;
};

}  // namespace hvx::core
