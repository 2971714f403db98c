#include "tools/hvx-relayd/RelaydProgram.h"

#include <memory>
#include <string>

#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "tools/common/ToolProgram.h"
#include "tools/hvx-relayd/NexnatResponder.h"
#include "tools/hvx-relayd/RelayServer.h"
#include "tools/hvx-relayd/RelayTransports.h"
#include "tools/hvx-relayd/RelaydAdminCommand.h"
#include "tools/hvx-relayd/RelaydAdminServer.h"
#include "tools/hvx-relayd/RelaydOptions.h"
#include "tools/hvx-relayd/RelaydStateDirectory.h"

namespace hvx::relayd {
namespace {

int relaydFailState(const std::string& reason) { return hvx::tools::failToolState("hvx-relayd", reason); }

int serveRelayd(const RelaydOptions& options, std::unique_ptr<RelaydStateDirectory> state,
                const std::string& adminToken) {
  std::string error;
  const platform::Queue queue = platform::Queue::main();
  auto transports = std::make_unique<RelayTransports>(queue, nullptr);
  RelayTransports* sockets = transports.get();
  auto server = std::make_unique<RelayServer>(
      queue, [sockets](const RelayEndpoint& to, std::span<const uint8_t> packet, bool channelData) {
        sockets->send(to, packet, channelData);
      });
  transports->setServer(server.get());
  if (!transports->open(options.address, {options.udpPort, options.tcpPort, options.tlsPort, options.reallocPort},
                        &error)) {
    return relaydFailState(error);
  }
  server->setReallocAddress(transports->reallocAddress());
  auto nexnat = std::make_unique<NexnatResponder>(queue);
  if (!options.nexnatAddress.empty() && !nexnat->open(options.nexnatAddress, NexnatResponder::kPort, &error)) {
    return relaydFailState(error);
  }
  RelaydStateDirectory::Ports ports{options.address, transports->ports().udp, transports->ports().tcp,
                                    transports->ports().tls, 0, transports->ports().realloc};
  hvx::ValueDictionary status{{"address", options.address},
                              {"udpPort", static_cast<int64_t>(ports.udp)},
                              {"tcpPort", static_cast<int64_t>(ports.tcp)},
                              {"tlsPort", static_cast<int64_t>(ports.tls)},
                              {"reallocPort", static_cast<int64_t>(ports.realloc)}};
  std::unique_ptr<RelaydAdminServer> admin =
      RelaydAdminServer::start(*server, queue, adminToken, options.adminPort, status, &error);
  if (!admin) return relaydFailState(error);
  ports.admin = admin->port();

  const std::string text = RelaydStateDirectory::portsText(ports);
  if (!hvx::tools::publishToolPorts(*state, RelaydStateDirectory::kPorts, text, &error)) return relaydFailState(error);
  QLLog("Relaying on %@ udp %d tcp %d tls %d, admin on 127.0.0.1:%d", options.address, static_cast<int64_t>(ports.udp),
        static_cast<int64_t>(ports.tcp), static_cast<int64_t>(ports.tls), static_cast<int64_t>(ports.admin));

  return hvx::tools::serveToolUntilStopped("hvx-relayd", std::move(state), std::move(server), std::move(transports),
                                           std::move(admin), std::move(nexnat));
}

}  // namespace

int runRelayd(int argc, char** argv) {
  return hvx::tools::runToolProgramWithState<RelaydStateDirectory>(argc, argv, parseRelaydCommandLine,
                                                                    runRelaydAdminCommand, "RelayServer", serveRelayd);
}

}  // namespace hvx::relayd
