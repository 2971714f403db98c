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
    // Every load of the agent shares one multi handle on the main queue.
    auto environment = std::make_shared<platform::RemoteURLConnectionEnvironment>(
        platform::RemoteURLConnectionEnvironment::fromConfiguration(
            hvx::delivery::CurlTransfers::create(platform::Queue::main())));
    server->setRequestHandler([environment](hvx::ValueDictionary request, HVXAgentReplyStep reply) {
      HVXServeRemoteURLLocalRequest(
          request, [reply](const hvx::ValueDictionary& keys) { reply(keys); }, *environment,
          HVXRemoteURLConnectionDaemon::sharedInstance());
    });
    return HVXAgentDaemon::create(HVXRemoteURLConnectionAgentProfile(), server,
                                  [] { HVXRemoteURLConnectionDaemonHVXInterface::sharedInstance(); });
  }();
  return agent;
}
