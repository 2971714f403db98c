#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemon.h"

#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemonHVXInterface.h"

namespace {

// The "error" of a local request the agent cannot load: {domain, code, userInfo}.
hvx::Value remoteURLConnectionUnavailable() {
  return hvx::Value(hvx::ValueDictionary{
      {"domain", hvx::Value("com.vexlo.hvx.remote-url-connection")},
      {"code", hvx::Value(int64_t{1})},
      {"userInfo", hvx::Value(hvx::ValueDictionary{{"Reason", hvx::Value("URL loads are not yet available")}})}});
}

}  // namespace

std::shared_ptr<HVXAgentDaemon> HVXRemoteURLConnectionDaemon::sharedInstance() {
  static const std::shared_ptr<HVXAgentDaemon> agent = [] {
    std::shared_ptr<HVXAgentIPCServer> server = HVXAgentIPCServer::create(HVXRemoteURLConnectionAgentProfile());
    server->setRequestHandler([](hvx::ValueDictionary, HVXAgentReplyStep reply) {
      reply({{"error", remoteURLConnectionUnavailable()}});
    });
    return HVXAgentDaemon::create(HVXRemoteURLConnectionAgentProfile(), server,
                                  [] { HVXRemoteURLConnectionDaemonHVXInterface::sharedInstance(); });
  }();
  return agent;
}
