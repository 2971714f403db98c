// HVXCredentialsAgent: the credentials agent (docs/man/HVXCredentialsAgent.8).
#include "HVXCredentialsAgent/HVXCredentialsAgentUsage.h"
#include "HVXCredentialsAgent/HVXCredentialsDaemon.h"
#include "HVXCredentialsAgent/runtime/HVXAgentMain.h"

// Hands control to the shared agent runtime with this agent's profile and usage text; the daemon
// is reached through a callback, so it isn't created here.
int main(int argc, char** argv) {
  return HVXAgentMain(argc, argv, HVXCredentialsAgentProfile(), hvx::agents::credentialsAgentUsage(),
                      [] { return HVXCredentialsDaemon::sharedInstance(); });
}
