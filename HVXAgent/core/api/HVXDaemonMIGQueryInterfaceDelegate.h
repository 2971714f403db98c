#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/core/api/HVXDaemonMIGInterfaceDelegate.h"
#include "platform/ipc/AuditToken.h"

class HVXDaemonMIGQueryInterface;

// The four requests of the ID-status query endpoint.
enum class HVXDaemonQueryRequestKind {
  serviceCache,    // "service-cache-request"
  cachedIDStatus,  // "cached-id-status-query"
  idStatus,        // "id-status-query"
  setIDStatus,     // "set-id-status"
};

// Decides which requests of the ID-status query endpoint are answered (the daemon object's
// query admission). It is handed to the endpoint through setDelegate, the setter both endpoints
// share, so it is also a delegate of the client endpoint's kind; the query endpoint has no
// set-up request, and a set-up through this delegate is refused.
class HVXDaemonMIGQueryInterfaceDelegate : public HVXDaemonMIGInterfaceDelegate {
 public:
  // Called once per request of a known kind, on the main queue, with the identity of the peer
  // that sent it. Success: true, the request is served. Failure: false; the endpoint answers as
  // for an unentitled caller (an empty reply, or nothing for "set-id-status").
  virtual bool daemonQueryInterfaceShouldServeRequestFromPeer(HVXDaemonMIGQueryInterface& queryInterface,
                                                              HVXDaemonQueryRequestKind kind,
                                                              const platform::AuditToken& peer) = 0;

  // Failure only: false, the response left empty (this delegate admits no set-up).
  bool daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
      HVXDaemonMIGInterface&, pid_t, const platform::AuditToken&, const std::optional<std::string>&,
      const std::shared_ptr<platform::IpcConnection>&, const std::optional<hvx::ValueDictionary>&,
      std::optional<hvx::Value>*) final {
    return false;
  }
};
