/*
 * Answers every set-up request with false; it reads only the pid, for the log line, and never
 * touches the response pointer, which may therefore be null.
 */
#include "HVXAgent/core/DaemonAdmissionDelegate.h"

#include "platform/log/QLLog.h"

namespace hvx::core {

bool DaemonAdmissionDelegate::
    daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
        HVXDaemonMIGInterface&, pid_t pid, const platform::AuditToken&, const std::optional<std::string>&,
        const std::shared_ptr<platform::IpcConnection>&, const std::optional<hvx::ValueDictionary>&,
        std::optional<hvx::Value>*) {
  QLWarn("Refusing the set-up of pid %d: the client registry is not yet available", static_cast<int>(pid));
  return false;
}

}  // namespace hvx::core
