#pragma once

#include <memory>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"

// The URL-connection agent object: the runtime's agent object with the URL-connection profile,
// its IPC server and its service interface. Until the URL loader is built, every local request
// is answered at once with "error" (docs/formats.md, "The agent runtime").
class HVXRemoteURLConnectionDaemon {
 public:
  // The process's agent; null while the system shuts down. Main queue.
  static std::shared_ptr<HVXAgentDaemon> sharedInstance();
};
