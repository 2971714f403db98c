/*
 * Holds the fixed settings of the two agents, each built on first use and handed out by reference.
 * The values are positional, so their order must follow the fields of HVXAgentProfile.
 */
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"

#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXPortNames.h"

// Both flags are false here: the server counts no transactions and arms no exit after a reply.
const HVXAgentProfile& HVXCredentialsAgentProfile() {
  static const HVXAgentProfile profile{
      "HVXCredentialsDaemon",
      "HVXCredentialsDaemonMIGInterface",
      std::string(kHVXRemoteCredentialDaemonAuthGrantPortName),
      {std::string(kHVXRemoteCredentialsEntitlement)},
      "HVXCredentialsDaemon",
      "RemoteCredentialsAgent",
      "HVXCredentialsDaemon",
      "HVXRemoteCredentialsAgent",
      false,
      false,
      "HVXCredentialsDaemon exception caught on main thread: %@",
  };
  return profile;
}

// Either of two entitlements admits a peer here, and both flags are true, so each reply arms the
// server's own 30 s idle check.
const HVXAgentProfile& HVXRemoteURLConnectionAgentProfile() {
  static const HVXAgentProfile profile{
      "HVXRemoteURLConnectionDaemon",
      "HVXRemoteURLConnectionDaemonMIGInterface",
      std::string(kHVXRemoteURLConnectionDaemonAuthGrantPortName),
      {std::string(kHVXRemoteURLConnectionEntitlement), "com.vexlo.private.qlcore.qlremoteurlconnection"},
      "HVXRemoteURLConnectionDaemon",
      "RemoteLoading",
      "HVXRemoteURLConnectionDaemon",
      "HVXRemoteURLLoaderAgent",
      true,
      true,
      "QLAVAgent exception caught on main thread: %@",
  };
  return profile;
}
