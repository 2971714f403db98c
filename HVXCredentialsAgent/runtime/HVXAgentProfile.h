#pragma once

#include <string>
#include <vector>

// What tells the two agents apart: their names, constants and the few behaviours that differ.
struct HVXAgentProfile {
  std::string agentClassName;      // "HVXCredentialsDaemon", "HVXRemoteURLConnectionDaemon"
  std::string serverClassName;     // the IPC server object's class
  std::string portName;            // the agent's auth grant port
  std::vector<std::string> entitlements;  // accepted, in the order they are asked for
  std::string agentLogCategory;
  std::string serverLogCategory;
  std::string registryToken;       // the network token held from the first loader on
  std::string requestToken;        // the network token held while a request is in flight
  bool transactionPerRequest = false;
  bool idleCheckAfterReply = false;  // exit 30 s after a reply when none is in flight
  std::string exceptionWarning;    // logged for an exception out of the run loop
};

// The credentials agent's and the URL-connection agent's.
const HVXAgentProfile& HVXCredentialsAgentProfile();
const HVXAgentProfile& HVXRemoteURLConnectionAgentProfile();
