#pragma once

#include <memory>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"

// The credentials agent object: the runtime's agent object with the credentials profile, its
// IPC server (HVXCredentialsDaemonMIGInterface) and, made at the end of its start-up, its
// service interface with the paired device, the responder's handlers on this device's stores and
// the handlers of the responses to its own requests. Its registry stays empty: it runs until a
// quit signal ends it.
class HVXCredentialsDaemon {
 public:
  // The process's agent; null while the system shuts down. Main queue.
  static std::shared_ptr<HVXAgentDaemon> sharedInstance();
};
