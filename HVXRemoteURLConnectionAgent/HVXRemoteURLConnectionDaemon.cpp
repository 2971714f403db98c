/*
 * Builds the process's single URL-connection agent and the load environment its loads share, both
 * on first use and kept in function statics. A local request arrives at the IPC server, whose
 * handler passes it on with the shared environment and the agent object.
 */
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemon.h"

#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemonHVXInterface.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLLocalRequests.h"
#include "platform/delivery/CurlTransfers.h"
#include "platform/runtime/Queue.h"

std::shared_ptr<HVXAgentDaemon> HVXRemoteURLConnectionDaemon::sharedInstance() {
  static const std::shared_ptr<HVXAgentDaemon> agent = [] {
    std::shared_ptr<HVXAgentIPCServer> server = HVXAgentIPCServer::create(HVXRemoteURLConnectionAgentProfile());
    // The handler looks up the agent when a request arrives instead of capturing it here. This
    // code runs inside the initialiser of sharedInstance()'s static, and calling sharedInstance()
    // from there would re-enter that initialiser.
    server->setRequestHandler([](hvx::ValueDictionary request, HVXAgentReplyStep reply) {
      HVXServeRemoteURLLocalRequest(
          request, [reply](const hvx::ValueDictionary& keys) { reply(keys); },
          HVXRemoteURLConnectionDaemon::loadEnvironment(), HVXRemoteURLConnectionDaemon::sharedInstance());
    });
    return HVXAgentDaemon::create(HVXRemoteURLConnectionAgentProfile(), server,
                                  [] { HVXRemoteURLConnectionDaemonHVXInterface::sharedInstance(); });
  }();
  return agent;
}

const platform::RemoteURLConnectionEnvironment& HVXRemoteURLConnectionDaemon::loadEnvironment() {
  // Every load of the agent, local or for the paired device, shares one multi handle on the main
  // queue and the root's setting of where loads may go.
  static const platform::RemoteURLConnectionEnvironment environment =
      platform::RemoteURLConnectionEnvironment::fromConfiguration(
          hvx::delivery::CurlTransfers::create(platform::Queue::main()));
  return environment;
}
