#pragma once

#include <memory>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"
#include "platform/urlconnection/QLRemoteURLConnection.h"

// The URL-connection agent object: the runtime's agent object with the URL-connection profile,
// its IPC server's local loads and its service interface's loads for the paired device.
class HVXRemoteURLConnectionDaemon {
 public:
  // The process's agent; null while the system shuts down. Main queue.
  static std::shared_ptr<HVXAgentDaemon> sharedInstance();
  // What every load of the agent shares (made at first use). Main queue.
  static const platform::RemoteURLConnectionEnvironment& loadEnvironment();
};
