/*
 * Builds the agent's IPC server on first use and connects it to the service interface, so that
 * each local request is forwarded and its reply keys come back through the server's reply step.
 */
#include "HVXCredentialsAgent/local/HVXCredentialsDaemonMIGInterface.h"

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/local/HVXCredentialsLocalRequests.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"

std::shared_ptr<HVXAgentIPCServer> HVXCredentialsDaemonMIGInterface::sharedInstance() {
  static const std::shared_ptr<HVXAgentIPCServer> server = [] {
    std::shared_ptr<HVXAgentIPCServer> made = HVXAgentIPCServer::create(HVXCredentialsAgentProfile());
    // The handler looks the interface up per request, so making the server does not create it.
    made->setRequestHandler([](hvx::ValueDictionary request, HVXAgentReplyStep reply) {
      HVXCredentialsForwardIPCRequestToHVX(*HVXCredentialsDaemonHVXInterface::sharedInstance(), request,
                                           [reply](const hvx::ValueDictionary& keys) { reply(keys); });
    });
    return made;
  }();
  return server;
}
