#pragma once

#include <memory>

#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"

// The credentials agent's IPC server: the runtime's server on the agent's port with the
// credentials profile, handing every local request to the service interface's forwarding (an
// unknown command is answered at once and empty). Main queue.
class HVXCredentialsDaemonMIGInterface {
 public:
  // The process's one server, made at the first call.
  static std::shared_ptr<HVXAgentIPCServer> sharedInstance();
};
