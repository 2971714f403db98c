// The socket path between two running daemons: on "com.vexlo.qvt" each session opens a socket
// through its tunnel controller and hands its descriptor to the clients (hvxctl's session
// commands), which carry the datagrams on it. The daemons' tunnel devices are real TUN devices:
// this program's main puts each case's process in a network namespace of its own before
// anything starts (the servers, the relay, both daemons and hvxctl all live there and talk over
// its loopback), and the devices go with it.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
