// The socket path between two running daemons: on "com.vexlo.qvt" each session opens a socket
// through its tunnel controller and hands its descriptor to the clients (hvxctl's session
// commands), which carry the datagrams on it. The daemons' tunnel devices are real TUN devices:
// this program's main puts each case's process in a network namespace of its own before
// anything starts (the servers, the relay, both daemons and hvxctl all live there and talk over
// its loopback), and the devices go with it.
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "tests/e2e/DirectoryRegistrations.h"
#include "tests/e2e/SealedMessageSender.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/e2e/SessionHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

using hvx::e2e::SessionHarness;
using hvx::e2e::TwoDeviceHarness;
using hvx::test::ChildProcess;

// Quiet spells of a client's output waited through before a case gives up (each about 20 s).
constexpr int kSessionSocketRounds = 9;
constexpr int kSessionSocketDatagrams = 5;

// The names of the tunnel devices in this namespace: the daemons', since the namespace is this
// case's alone.
std::vector<std::string> sessionSocketTunnelDevices() {
  std::vector<std::string> names;
  if (struct if_nameindex* all = ::if_nameindex()) {
    for (const struct if_nameindex* entry = all; entry->if_index != 0; ++entry) {
      if (std::string(entry->if_name).rfind("utun", 0) == 0) names.emplace_back(entry->if_name);
    }
    ::if_freenameindex(all);
  }
  return names;
}

class TwoDeviceSessionSocketFixture : public ::testing::Test {
 protected:
  TwoDeviceSessionSocketFixture() : harness_(hvx::e2e::kSessionSocketService) { harness_.useTunDevices(); }

  void SetUp() override {
    const std::string& outside = hvx::test::privateNetworkNamespaceFailure();
    ASSERT_TRUE(outside.empty()) << "this case runs its daemons on TUN devices in a network namespace of its own: "
                                 << outside;
    const std::string noTun = hvx::test::tunDeviceUnavailableReason();
    ASSERT_TRUE(noTun.empty()) << noTun;
    ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs(std::getenv("HVX_SESSION_FULL_LOGS") ? 1000000 : 60);
  }

  static std::unique_ptr<ChildProcess> sessionCommand(const TwoDeviceHarness::Device& device,
                                                      const std::vector<std::string>& arguments) {
    std::vector<std::string> all{HVX_HVXCTL, "--root", device.root.string(), "session"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto process = std::make_unique<ChildProcess>(all, ChildProcess::Options{.readErrors = true});
    return process->started() ? std::move(process) : nullptr;
  }

  // Waits (bounded) until the client printed a line that starts with `text`; the line.
  static std::optional<std::string> waitForLineStarting(ChildProcess& client, const std::string& text) {
    std::optional<std::string> found;
    const auto seen = [&] {
      for (const std::string& line : client.lines()) {
        if (line.rfind(text, 0) == 0) {
          found = line;
          return true;
        }
      }
      return false;
    };
    for (int round = 0; round < kSessionSocketRounds && !seen(); ++round) {
      if (client.waitUntil(seen)) break;
    }
    return found;
  }

  // The index of the first line that starts with `text`, or -1.
  static int lineIndex(const ChildProcess& client, const std::string& text) {
    const std::vector<std::string>& lines = client.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(text, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }

  // What both clients printed and the daemons' last lines, for a failure message.
  std::string story(ChildProcess* caller, ChildProcess* answerer) {
    std::string text;
    for (ChildProcess* client : {caller, answerer}) {
      if (client) client->waitUntil([] { return true; });  // takes in what has arrived
    }
    if (caller) text += "--- hvxctl session call on A ---\n" + caller->output();
    if (answerer) text += "--- hvxctl session answer on B ---\n" + answerer->output();
    return text + harness_.logs(std::getenv("HVX_SESSION_FULL_LOGS") ? 1000000 : 60);
  }

  // How many allocations hvx-relayd's sessions still hold (-1 when it could not say).
  long relayAllocationsHeld() const {
    const hvx::relayd::RelaydAdminClient::Reply reply = harness_.relayServer().admin().get("/admin/sessions");
    const hvx::Value* sessions = reply.body.find("sessions");
    if (!sessions || !sessions->arrayValue()) return -1;
    long held = 0;
    for (const hvx::Value& entry : *sessions->arrayValue()) {
      const hvx::Value* allocations = entry.find("allocations");
      if (allocations && allocations->arrayValue()) held += static_cast<long>(allocations->arrayValue()->size());
    }
    return held;
  }

  SessionHarness harness_;
};

}  // namespace

// B's client accepts A's invitation; both daemons open the session's socket through their
// tunnel and hand the descriptor over; numbered datagrams go A to B on it and come back in
// order on the reliable transport's stream; A ends: B hears the END and 7, A's session ends
// with 11, and both allocations are released at the relay.
TEST_F(TwoDeviceSessionSocketFixture, TheHandedOverDescriptorsCarryTheDatagramsBothWaysInOrder) {
  std::unique_ptr<ChildProcess> answerer =
      sessionCommand(harness_.b(), {"answer", std::string("service=") + hvx::e2e::kSessionSocketService});
  ASSERT_TRUE(answerer);
  ASSERT_TRUE(waitForLineStarting(*answerer, "answering on")) << story(nullptr, answerer.get());
  std::unique_ptr<ChildProcess> caller = sessionCommand(
      harness_.a(), {"call", "account=" + harness_.a().uniqueID, std::string("service=") + hvx::e2e::kSessionSocketService,
                     "to=" + harness_.b().uri(), "count=" + std::to_string(kSessionSocketDatagrams)});
  ASSERT_TRUE(caller);

  ASSERT_TRUE(waitForLineStarting(*answerer, "invited session")) << story(caller.get(), answerer.get());
  // Once both have their descriptor, each daemon holds a tunnel device of its own for the peer.
  ASSERT_TRUE(waitForLineStarting(*caller, "handed over socket for ")) << story(caller.get(), answerer.get());
  ASSERT_TRUE(waitForLineStarting(*answerer, "handed over socket for ")) << story(caller.get(), answerer.get());
  EXPECT_EQ(sessionSocketTunnelDevices().size(), 2u) << ::testing::PrintToString(sessionSocketTunnelDevices());
  const std::string last = "received " + std::to_string(kSessionSocketDatagrams) + " ";
  ASSERT_TRUE(waitForLineStarting(*caller, last)) << story(caller.get(), answerer.get());
  ASSERT_TRUE(waitForLineStarting(*answerer, "ended ")) << story(caller.get(), answerer.get());
  EXPECT_EQ(caller->waitForExitCode(), 0) << story(caller.get(), answerer.get());
  EXPECT_EQ(answerer->waitForExitCode(), 0) << story(caller.get(), answerer.get());

  for (ChildProcess* client : {caller.get(), answerer.get()}) {
    SCOPED_TRACE(client == caller.get() ? "caller" : "answerer");
    // The descriptor, not the client channel: the tunnel's stream, its datagrams framed.
    const int handedOver = lineIndex(*client, "handed over socket for ");
    ASSERT_GE(handedOver, 0) << story(caller.get(), answerer.get());
    EXPECT_NE(client->lines()[static_cast<size_t>(handedOver)].find("(stream)"), std::string::npos);
    EXPECT_EQ(lineIndex(*client, "bound session:"), -1) << story(caller.get(), answerer.get());
    int previous = handedOver;
    for (int n = 1; n <= kSessionSocketDatagrams; ++n) {
      const int at = lineIndex(*client, "received " + std::to_string(n) + " ");
      ASSERT_GT(at, previous) << story(caller.get(), answerer.get());
      const std::string& line = client->lines()[static_cast<size_t>(at)];
      const std::string text = ": datagram " + std::to_string(n);
      EXPECT_EQ(line.substr(line.size() - text.size()), text) << line;
      previous = at;
    }
    EXPECT_EQ(lineIndex(*client, "received " + std::to_string(kSessionSocketDatagrams + 1) + " "), -1)
        << story(caller.get(), answerer.get());
  }
  EXPECT_GE(lineIndex(*answerer, "end-received"), 0) << story(caller.get(), answerer.get());
  EXPECT_GE(lineIndex(*answerer, "ended 7"), 0) << story(caller.get(), answerer.get());
  EXPECT_FALSE(harness_.a().daemon->waitForLineWith("stopped with reason 11").empty())
      << story(caller.get(), answerer.get());

  // Each session's close of its sockets is its own device's, not ignored as another's.
  for (TwoDeviceHarness::Device* device : {&harness_.a(), &harness_.b()}) {
    EXPECT_EQ(device->log().find("not this device's, ignored"), std::string::npos) << "device " << device->name;
  }

  // Both allocations released at the relay; both tunnel devices gone with their flows once the
  // global links disconnected.
  const auto released = [&] { return relayAllocationsHeld() == 0 && sessionSocketTunnelDevices().empty(); };
  for (int round = 0; round < kSessionSocketRounds && !released(); ++round) {
    harness_.b().daemon->process().waitUntil(released);
  }
  EXPECT_EQ(relayAllocationsHeld(), 0) << story(caller.get(), answerer.get());
  EXPECT_EQ(sessionSocketTunnelDevices(), std::vector<std::string>()) << story(caller.get(), answerer.get());
}

namespace {

// A session command of the test's own peer (registered at hvx-directoryd, not a daemon) to B.
hvx::ValueDictionary sessionSocketHostileInvitation(const std::string& sessionID) {
  return hvx::ValueDictionary{{std::string(HVXDSessionMessageSessionID), hvx::Value(sessionID)},
                              {std::string(HVXDSessionMessageVersion), hvx::Value(int64_t{1})},
                              {std::string(HVXDSessionMessageTransportType), hvx::Value(int64_t{1})},
                              {std::string(HVXDSessionMessageConnectionCountHint),
                               hvx::Value(std::numeric_limits<int64_t>::max())},
                              {std::string(HVXDSessionMessageNeedsToWaitForPreConnectionData), hvx::Value(false)},
                              {std::string(HVXDSessionMessageBlob), hvx::Value(hvx::Data{1, 2, 3})}};
}

// Seconds a fresh client's set-up took to be answered by the daemon of the test process's root,
// or none when it was not answered within `bound`.
std::optional<double> sessionSocketSetUpSeconds(double bound) {
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  auto connection = hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
  if (!connection) return std::nullopt;
  hvx::ValueDictionary setup{{"setup-request", true}, {"portName", std::string("e2e.b.probe")}, {"setupInfo", hvx::ValueDictionary{}}};
  if (!connection->sendWithReply(platform::IpcMessage(std::move(setup)), bound).message) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

size_t sessionSocketLinesWith(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

}  // namespace

// A peer's INVITATION whose connection-count hint is 2^63-1: B's daemon keeps answering a client's
// set-up within a second while the invitation waits and when it times out (a client shortened
// its time-out to 3 s), takes the hint as absent, and each close of the session's sockets closes
// at most the eight a session may have. A session between the two daemons afterwards, whose
// invitation carries the hint 2 of A's session, still opens B's extra socket ("-0") beside the
// main one and carries its datagram.
TEST_F(TwoDeviceSessionSocketFixture, APeersEndlessConnectionCountHintNeitherStopsTheDaemonNorMultipliesSockets) {
  TwoDeviceHarness::Device& b = harness_.b();
  const std::string service = hvx::e2e::kSessionSocketService;
  const hvx::e2e::SealedMessageSender peer(harness_.devices().directory(), harness_.devices().pushes(), service,
                                           "mailto:hostile-peer@example.com");
  ASSERT_TRUE(peer.ready());
  const std::optional<hvx::e2e::DirectoryRegistration> registration =
      hvx::e2e::directoryRegistrationOf(harness_.devices().directory(), service, b.account.profileID);
  ASSERT_TRUE(registration);
  std::shared_ptr<CRNPublicIdentity> recipient = hvx::e2e::publicIdentityOf(registration->user);
  ASSERT_TRUE(recipient);

  TwoDeviceHarness::useRootOf(b);
  std::unique_ptr<hvx::e2e::ServiceClient> sessions = hvx::e2e::ServiceClient::listen(
      "e2e.b.hostile-hint", service, kHVXListenerCapConsumesLaunchOnDemandSessionMessages);
  ASSERT_TRUE(sessions);
  const std::string sessionID = "5E5510A0-0000-4000-8000-0000000000FF";
  const std::optional<hvx::ValueDictionary> sealed =
      peer.sealCommand(232, sessionSocketHostileInvitation(sessionID), recipient, "mailto:" + b.login, 0x71);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(peer.push(registration->pushToken, *sealed));
  const auto invited = [&] {
    sessions->drain();
    for (const hvx::Value::Array& arguments : sessions->named(
             "sessionInvitationReceivedWithPayload:forTopic:sessionID:toIdentifier:fromID:transportType:")) {
      if (arguments.size() == 6 && arguments[2].stringValue() && *arguments[2].stringValue() == sessionID) return true;
    }
    return false;
  };
  for (int round = 0; round < kSessionSocketRounds && !invited(); ++round) b.daemon->process().waitUntil(invited);
  ASSERT_TRUE(invited()) << story(nullptr, nullptr);
  ASSERT_TRUE(sessions->call("setInviteTimetout:forSessionWithUniqueID:", {hvx::Value(int64_t{3}), hvx::Value(sessionID)}));
  // The daemon takes the call before the first probe: a probe's set-up comes from this process
  // too, so the daemon makes the probe this process's listener and drops the session's client,
  // with a call it has not read yet (the invitation would then wait its whole 30 s).
  const auto shortened = [&] {
    return b.daemon->process().countLinesEndingWith("Setting invite timeout to: 3") > 0;
  };
  for (int round = 0; round < kSessionSocketRounds && !shortened(); ++round) b.daemon->process().waitUntil(shortened);
  ASSERT_TRUE(shortened()) << story(nullptr, nullptr);

  // A set-up after each wait of a quarter of a second, through the time-out and two seconds past
  // it. The probe's set-up comes from this process, so it replaces the session's listening client:
  // from the first probe on that client hears nothing and each wait runs its full quarter second.
  // The probes are bounded by time as well as count, as a loaded machine answers them slower.
  const std::string timedOut = "Session invite timed out after 3.000000 seconds";
  std::optional<std::chrono::steady_clock::time_point> endedAt;
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int probe = 0; probe < 240 && std::chrono::steady_clock::now() < giveUpAt; ++probe) {
    const std::optional<double> seconds = sessionSocketSetUpSeconds(1.0);
    ASSERT_TRUE(seconds) << "the daemon did not answer a set-up within a second (probe " << probe << ")\n"
                         << story(nullptr, nullptr);
    EXPECT_LT(*seconds, 1.0);
    b.daemon->process().waitUntil([] { return true; });
    if (!endedAt && b.log().find(timedOut) != std::string::npos) endedAt = std::chrono::steady_clock::now();
    if (endedAt && std::chrono::steady_clock::now() - *endedAt > std::chrono::seconds(2)) break;
    sessions->awaitEvent(0.25);
  }
  ASSERT_TRUE(endedAt) << "the invitation never timed out\n" << story(nullptr, nullptr);
  const std::string log = b.log();
  EXPECT_EQ(sessionSocketLinesWith(log, "Connection count hint 9223372036854775807 above 8, taken as absent"), 1u);
  const size_t passes = sessionSocketLinesWith(log, "Closing socket for session");
  EXPECT_GE(passes, 1u);
  EXPECT_LE(sessionSocketLinesWith(log, "closeSocket for "), 8 * passes) << "at most 8 sockets a pass";
  sessions.reset();

  // A's session: no hint given, so 2, which its invitation carries; B opens "-0" beside the main.
  std::unique_ptr<ChildProcess> answerer = sessionCommand(b, {"answer", "service=" + service});
  ASSERT_TRUE(answerer);
  ASSERT_TRUE(waitForLineStarting(*answerer, "answering on")) << story(nullptr, answerer.get());
  std::unique_ptr<ChildProcess> caller = sessionCommand(
      harness_.a(), {"call", "account=" + harness_.a().uniqueID, "service=" + service, "to=" + b.uri(), "count=1"});
  ASSERT_TRUE(caller);
  ASSERT_TRUE(waitForLineStarting(*caller, "received 1 ")) << story(caller.get(), answerer.get());
  EXPECT_EQ(caller->waitForExitCode(), 0) << story(caller.get(), answerer.get());
  EXPECT_EQ(answerer->waitForExitCode(), 0) << story(caller.get(), answerer.get());
  const std::string after = b.log();
  EXPECT_NE(after.find("Open socket for session complete (extra #0)"), std::string::npos) << story(caller.get(), answerer.get());
  EXPECT_EQ(after.find("Open socket for session complete (extra #1)"), std::string::npos);
}
