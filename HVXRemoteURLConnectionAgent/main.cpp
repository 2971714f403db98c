// HVXRemoteURLConnectionAgent: the URL-connection agent (docs/man/HVXRemoteURLConnectionAgent.8).
#include "HVXCredentialsAgent/runtime/HVXAgentMain.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionAgentUsage.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemon.h"

// The shared agent runner's result becomes the exit code. The daemon is passed as a callback, so
// it is not requested before the runner calls for it.
int main(int argc, char** argv) {
  return HVXAgentMain(argc, argv, HVXRemoteURLConnectionAgentProfile(), hvx::agents::remoteURLConnectionAgentUsage(),
                      [] { return HVXRemoteURLConnectionDaemon::sharedInstance(); });
}
