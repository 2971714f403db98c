#include "HVXCredentialsAgent/HVXCredentialsDaemon.h"

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"

namespace {

// The "error" of a local request the agent does not serve yet: {domain, code, userInfo}.
hvx::Value credentialsDaemonUnavailable() {
  return hvx::Value(hvx::ValueDictionary{
      {"domain", hvx::Value("com.vexlo.hvx.remote-credentials")},
      {"code", hvx::Value(int64_t{1})},
      {"userInfo", hvx::Value(hvx::ValueDictionary{{"Reason", hvx::Value("credential requests are not yet available")}})}});
}

}  // namespace

std::shared_ptr<HVXAgentDaemon> HVXCredentialsDaemon::sharedInstance() {
  static const std::shared_ptr<HVXAgentDaemon> agent = [] {
    std::shared_ptr<HVXAgentIPCServer> server = HVXAgentIPCServer::create(HVXCredentialsAgentProfile());
    server->setRequestHandler([](hvx::ValueDictionary, HVXAgentReplyStep reply) {
      reply({{"error", credentialsDaemonUnavailable()}});
    });
    return HVXAgentDaemon::create(HVXCredentialsAgentProfile(), server,
                                  [] { HVXCredentialsDaemonHVXInterface::sharedInstance(); });
  }();
  return agent;
}
