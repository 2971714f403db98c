#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/client/NexusClientChannel.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/nexus/NexusUUID.h"
#include "platform/paths/RootDirectory.h"
#include "tests/e2e/SessionHarness.h"
#include "tests/support/RelayServerProcess.h"

namespace hvx::bench {

// The client channel's metadata field that says the session's link connected.
inline constexpr uint8_t kSessionBenchLinkConnected = 2;

// One device's session client, as an application holds it: one request connection to its daemon
// and, for each of its sessions once handed over, that session's data channel ("session:<ID>",
// port 1: with metadata).
class SessionBenchClient {
 public:
  struct Session {
    std::unique_ptr<platform::NexusClientChannel> channel;
    bool linkConnected = false;
  };

  explicit SessionBenchClient(std::filesystem::path root) : root_(std::move(root)) {}

  // Connected to the daemon of the root as a session client of `service`, set up.
  bool connect(const std::string& service) {
    platform::RootDirectory::setCurrent(root_);
    std::string error;
    connection_ = hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
    if (!connection_) return false;
    const hvx::Value::Array services{hvx::Value(service)};
    hvx::ValueDictionary setupInfo{{"services", hvx::Value(services)},
                                   {"notificationServices", hvx::Value(services)},
                                   {"capabilities", hvx::Value(uint64_t{kHVXListenerCapConsumesLaunchOnDemandSessionMessages})}};
    hvx::ValueDictionary setup{{"setup-request", hvx::Value(true)},
                               {"portName", hvx::Value("bench." + root_.filename().string())},
                               {"setupInfo", hvx::Value(std::move(setupInfo))}};
    if (!connection_->sendWithReply(platform::IpcMessage(std::move(setup)), 5).message) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<platform::IpcMessage> event = connection_->nextEvent(0.1);
      if (event && hvx::Value(event->body()).get<std::string>(hvx::kCallSelectorKey) == "setupCompleteWithInfo:") {
        return true;
      }
    }
    return false;
  }

  bool request(const std::string& selector, hvx::Value::Array arguments) {
    hvx::ValueDictionary message;
    message.set(hvx::kCallSelectorKey, hvx::Value(selector));
    message.set(hvx::kCallArgumentsKey, hvx::Value(std::move(arguments)));
    return connection_->send(platform::IpcMessage(std::move(message)));
  }

  // Binds the session's data channel once the daemon hands it over.
  void want(const std::string& sessionID) { sessions_.try_emplace(sessionID); }

  // Takes the events that have come: each invitation's session ID (wanted from now on, and
  // returned), each wanted session's handed-over data channel; then each bound channel's
  // metadata until its link connected.
  std::vector<std::string> poll() {
    std::vector<std::string> invited;
    while (std::optional<platform::IpcMessage> event = connection_->nextEvent(0)) {
      const hvx::Value body(event->body());
      const std::string selector = body.get<std::string>(hvx::kCallSelectorKey).value_or("");
      const hvx::Value::Array arguments = body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array());
      if (selector.rfind("sessionInvitationReceivedWithPayload:", 0) == 0 && arguments.size() == 6 &&
          arguments[2].stringValue()) {
        invited.push_back(*arguments[2].stringValue());
        want(invited.back());
      }
      if (selector == "braskObject:objectContext:" && arguments.size() == 2) {
        const auto session = sessions_.find(arguments[1].get<std::string>("sessionID").value_or(""));
        if (session != sessions_.end() && !session->second.channel) session->second.channel = bindChannel(session->first);
      }
    }
    // Before the link connected, the channel carries only metadata.
    for (auto& [id, session] : sessions_) {
      while (session.channel && !session.linkConnected) {
        std::optional<platform::NexusClientChannel::Datagram> datagram = session.channel->receive(0);
        if (!datagram) break;
        if (!datagram->metadata.empty() && datagram->metadata[0] == kSessionBenchLinkConnected) {
          session.linkConnected = true;
        }
      }
    }
    return invited;
  }

  bool linkConnected(const std::string& sessionID) const {
    const auto session = sessions_.find(sessionID);
    return session != sessions_.end() && session->second.linkConnected;
  }
  // The session's channel, handed over to the caller (null when there is none).
  std::unique_ptr<platform::NexusClientChannel> takeChannel(const std::string& sessionID) {
    const auto session = sessions_.find(sessionID);
    return session == sessions_.end() ? nullptr : std::move(session->second.channel);
  }

 private:
  std::unique_ptr<platform::NexusClientChannel> bindChannel(const std::string& sessionID) const {
    platform::NetworkAgentRequest request;
    request.clientUUID = platform::randomNexusUUID();
    request.processUUID = platform::randomNexusUUID();
    request.host = "session:" + sessionID;
    request.port = 1;
    request.dataMode = 2;
    return platform::NexusClientChannel::connect(root_ / "run" / "client-channel-agent", request).channel;
  }

  std::filesystem::path root_;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection_;
  std::map<std::string, Session> sessions_;
};

// The session harness's servers, relay and both daemons, with a session client connected to each.
struct SessionBenchDaemons {
  hvx::e2e::SessionHarness harness;
  std::optional<SessionBenchClient> a;  // each session lives while its client is connected
  std::optional<SessionBenchClient> b;
  std::string error;

  // Starts everything and connects both clients; false with `error`.
  bool start() {
    if (!harness.start()) {
      error = harness.error() + "\n" + harness.logs();
      return false;
    }
    a.emplace(harness.a().root);
    b.emplace(harness.b().root);
    if (!b->connect(harness.service()) || !a->connect(harness.service())) {
      error = "a client did not set up";
      return false;
    }
    return true;
  }
};

// The two data channels of one session from A to B.
struct SessionBenchChannels {
  std::unique_ptr<platform::NexusClientChannel> a;
  std::unique_ptr<platform::NexusClientChannel> b;
};

// Sets up `count` real-time sessions from A's account to B's URI on the harness's service, all
// requested at once, each accepted on B; waits (at most `seconds`) until every session's link
// connected on both sides. Their channels, or none with the daemons' `error`.
inline std::optional<std::vector<SessionBenchChannels>> setUpBenchSessions(SessionBenchDaemons& daemons, int count,
                                                                           double seconds) {
  hvx::e2e::SessionHarness& harness = daemons.harness;
  SessionBenchClient& a = *daemons.a;
  SessionBenchClient& b = *daemons.b;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(StringGUID());
    hvx::ValueDictionary configuration;
    configuration.set(std::string(HVXSessionAccountIDKey), hvx::Value(harness.a().uniqueID));
    configuration.set(std::string(HVXSessionDestinationsKey), hvx::Value(hvx::Value::Array{hvx::Value(harness.b().uri())}));
    configuration.set(std::string(HVXSessionUniqueIDKey), hvx::Value(ids.back()));
    configuration.set(std::string(HVXSessionTransportTypeKey), hvx::Value(int64_t{1}));
    configuration.set(std::string(HVXSessionClientID), hvx::Value("bench"));
    a.want(ids.back());
    a.request("setupNewSessionWithConfiguration:", {hvx::Value(std::move(configuration))});
    a.request("sendInvitation:withOptions:", {hvx::Value(ids.back()), hvx::Value(hvx::ValueDictionary{})});
  }
  // B knows each session by the ID its invitation carries: A's, since A named it.
  const auto connected = [&] {
    for (const std::string& id : ids) {
      if (!a.linkConnected(id) || !b.linkConnected(id)) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline && !connected()) {
    a.poll();
    for (const std::string& invited : b.poll()) b.request("acceptInvitation:", {hvx::Value(invited)});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!connected()) {
    daemons.error = "the sessions' links did not connect\n" + harness.logs();
    return std::nullopt;
  }
  std::vector<SessionBenchChannels> channels;
  for (const std::string& id : ids) channels.push_back({a.takeChannel(id), b.takeChannel(id)});
  return channels;
}

// The packets hvx-relayd has forwarded (channel data and send indications), over all its sessions.
inline int64_t relayedChannelData(const hvx::test::RelayServerProcess& relay) {
  int64_t total = 0;
  const hvx::relayd::RelaydAdminClient::Reply reply = relay.admin().get("/admin/sessions");
  const hvx::Value* sessions = reply.body.find("sessions");
  if (!sessions || !sessions->arrayValue()) return 0;
  for (const hvx::Value& entry : *sessions->arrayValue()) {
    const hvx::Value* counters = entry.find("counters");
    if (!counters) continue;
    for (const char* key : {"channelData", "indications"}) total += counters->get<int64_t>(key).value_or(0);
  }
  return total;
}

}  // namespace hvx::bench
