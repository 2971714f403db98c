/*
 * Carries one run of the relay daemon from its command line to its main loop. An admin request is
 * finished early; otherwise the state directory, the transports, the NAT responder and the admin
 * server are brought up one after another on the main queue, and any step that fails ends the
 * start through relaydFailState. The relay server and its transports point at each other, so they
 * are linked after construction and before any socket opens. The `ports` file is written last,
 * which makes its presence mean that the listeners are up.
 */
#include "tools/hvx-relayd/RelaydProgram.h"

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/log/Logger.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/SignalSources.h"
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

}  // namespace

int runRelayd(int argc, char** argv) {
  platform::SignalSources::prepareProcess();
  RelaydCommandLine parsed = parseRelaydCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) return hvx::tools::finishTool(parsed.status);
  const RelaydOptions& options = *parsed.options;
  // Admin mode leaves before the state directory is opened, because opening takes the lock that
  // the running server holds.
  if (options.mode == RelaydOptions::Mode::admin) return hvx::tools::finishTool(runRelaydAdminCommand(options));
  std::string error;

  hvx::Logger::shared().setDefaultCategory("RelayServer");
  std::unique_ptr<RelaydStateDirectory> state = RelaydStateDirectory::open(options.state, &error);
  if (!state) return relaydFailState(error);
  // Ports left by an earlier run go as soon as the lock is held, so that readers find none until
  // this server has opened its own.
  state->removeFile(RelaydStateDirectory::kPorts);
  std::optional<std::string> adminToken = state->adminToken(&error);
  if (!adminToken) return relaydFailState(error);

  const platform::Queue queue = platform::Queue::main();
  // The server's send callback needs the transports, so they are built first with a null server.
  // setServer must run before open, or a packet could arrive with no server to take it.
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
  // The numbers come from the opened transports and not from the options, where a port may still
  // be its default 0. The fourth number, admin, stays 0 until the admin server has started.
  RelaydStateDirectory::Ports ports{options.address, transports->ports().udp, transports->ports().tcp,
                                    transports->ports().tls, 0, transports->ports().realloc};
  hvx::ValueDictionary status{{"address", options.address},
                              {"udpPort", static_cast<int64_t>(ports.udp)},
                              {"tcpPort", static_cast<int64_t>(ports.tcp)},
                              {"tlsPort", static_cast<int64_t>(ports.tls)},
                              {"reallocPort", static_cast<int64_t>(ports.realloc)}};
  std::unique_ptr<RelaydAdminServer> admin =
      RelaydAdminServer::start(*server, queue, *adminToken, options.adminPort, status, &error);
  if (!admin) return relaydFailState(error);
  ports.admin = admin->port();

  const std::string text = RelaydStateDirectory::portsText(ports);
  if (!state->writeFile(RelaydStateDirectory::kPorts, text, &error)) return relaydFailState(error);
  std::fputs(text.c_str(), stdout);
  // The main loop below would otherwise leave this text in the buffer when stdout is a pipe.
  std::fflush(stdout);
  QLLog("Relaying on %@ udp %d tcp %d tls %d, admin on 127.0.0.1:%d", options.address, static_cast<int64_t>(ports.udp),
        static_cast<int64_t>(ports.tcp), static_cast<int64_t>(ports.tls), static_cast<int64_t>(ports.admin));

  // Everything above lives until the process ends through Process::exit.
  if (!hvx::tools::stopToolOnTerminationSignals()) return relaydFailState("cannot watch signals");
  // Moving the unique_ptrs leaves the objects where they are, so the `sockets` pointer in the send
  // callback and the server pointer in the transports stay valid.
  static auto keep = std::make_tuple(std::move(state), std::move(server), std::move(transports), std::move(admin),
                                     std::move(nexnat));
  platform::runMainLoop();
  return hvx::tools::finishTool(0);
}

}  // namespace hvx::relayd
