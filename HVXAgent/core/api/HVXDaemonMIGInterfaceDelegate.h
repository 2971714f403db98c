#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/AuditToken.h"
#include "platform/ipc/IpcConnection.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXDaemonMIGInterface;

// Decides the admission of the clients of the client endpoint (the daemon object).
class HVXDaemonMIGInterfaceDelegate {
 public:
  virtual ~HVXDaemonMIGInterfaceDelegate() = default;

  // Called once per set-up request, on the main queue, with the peer's process id and audit
  // token, its "portName" and "setupInfo" (absent when missing or of another kind) and its
  // connection. Success: true when the client was admitted (a request proxy is then bound to the
  // connection, so its requests and hand-overs are served). Failure: false; the connection stays
  // open and unbound. `setupResponse` starts empty; a value put there travels in the reply under
  // "response".
  virtual bool daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
      HVXDaemonMIGInterface& daemonInterface, pid_t pid, const platform::AuditToken& auditToken,
      const std::optional<std::string>& portName, const std::shared_ptr<platform::IpcConnection>& listenerConnection,
      const std::optional<hvx::ValueDictionary>& setupInfo, std::optional<hvx::Value>* setupResponse) = 0;
};
