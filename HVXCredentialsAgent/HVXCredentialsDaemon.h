#pragma once

#include <memory>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"

// The credentials agent object: the runtime's agent object with the credentials profile, its
// IPC server and, at the end of its start-up, its service interface with the paired device's
// agent. Its local requests are not served yet: each is answered at once with "error"
// (docs/formats.md, "The agent runtime").
class HVXCredentialsDaemon {
 public:
  // The process's agent; null while the system shuts down. Main queue.
  static std::shared_ptr<HVXAgentDaemon> sharedInstance();
};
