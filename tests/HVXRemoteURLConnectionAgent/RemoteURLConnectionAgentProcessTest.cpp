// The URL-connection agent as a process on a root of its own: quit, terminate and hang-up end it
// with 0, user signal 1 changes nothing, an interrupt after a broken pipe is only logged; a
// second agent on the same root cannot take the port and exits with 255; a peer without either
// entitlement is cancelled with a warning naming its pid, and one holding only the platform's
// remote-URL entitlement is served (an empty request is answered with an error); started with a
// listening socket handed down, it serves on that one; a local load of the loopback responder
// (allowed by the root's setting) answers its data, status and response, a refused one an error.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/IpcSocketPath.h"
#include "platform/paths/RootDirectory.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EntitlementPolicyFile.h"
#include "tests/support/LoopbackResponder.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::test::ChildProcess;

// The agent on `root`, up and accepting.
std::unique_ptr<ChildProcess> urlAgentStarted(const fs::path& root) {
  // Tests that need a policy or a settings file write it under the root before calling this, so
  // that it is there when the agent starts.
  return hvx::test::agentStartedOnRoot(HVX_REMOTE_URL_CONNECTION_AGENT, root);
}

// Grants this test program `entitlements` (boolean true) on `root`.
void urlAgentPolicy(const fs::path& root, const std::vector<std::string>& entitlements) {
  // The entry is keyed by this test program because the test itself is the connecting peer. An
  // empty list grants nothing, which gives the refused case.
  hvx::test::writeEntitlementPolicyFile(root, {{hvx::test::thisTestProgram(), hvx::test::trueEntitlementEntries(entitlements)}});
}

// Whether the process catches SIGINT now.
bool urlAgentCatchesInterrupt(pid_t pid) {
  // The kernel reports a process's caught signals in this file, so the test can see a handler
  // being installed without any help from the agent.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "SigCgt:" is 7 characters long, so parsing starts right after it, and strtoull skips the
    // white space before the hexadecimal mask. Signal n is bit n-1: SIGINT is 2, so a mask ending
    // in 4002 shifted right by 1 has its lowest bit set.
    if (line.rfind("SigCgt:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGINT - 1)) & 1ULL;
  }
  // A process that is gone, or a status without the line, reads as not catching the signal, so a
  // polling caller just sees "not yet".
  return false;
}

struct URLAgentSignalCase {
  const char* name;
  int signal;
};

}  // namespace

TEST(RemoteURLConnectionAgentProcessTest, QuitTerminateAndHangUpEndItWithZero) {
  for (const URLAgentSignalCase& signalCase : {URLAgentSignalCase{"SIGTERM", SIGTERM}, URLAgentSignalCase{"SIGHUP", SIGHUP},
                                               URLAgentSignalCase{"SIGQUIT", SIGQUIT}}) {
    SCOPED_TRACE(signalCase.name);
    // Each round has a root of its own, so no round can meet the port of the agent before it.
    hvx::test::TemporaryDirectory root("hvx-url-agent");
    std::unique_ptr<ChildProcess> agent = urlAgentStarted(root.path());
    agent->deliver(signalCase.signal);
    // The default action of all three signals would kill the process, so an exit code of 0 shows
    // that the agent handled the signal and left by itself.
    EXPECT_EQ(agent->waitForExitCode(), 0) << agent->output();
  }
}

TEST(RemoteURLConnectionAgentProcessTest, UserSignalOneChangesNothingAndAnInterruptAfterABrokenPipeIsOnlyLogged) {
  hvx::test::TemporaryDirectory root("hvx-url-agent");
  std::unique_ptr<ChildProcess> agent = urlAgentStarted(root.path());
  // Unhandled, this signal would end the process. That the agent goes on to answer the signals
  // below shows it did not.
  agent->deliver(SIGUSR1);
  agent->deliver(SIGPIPE);
  // The interrupt is caught once the broken pipe has been read (its bit in SigCgt).
  ASSERT_TRUE(agent->waitUntil([&] { return urlAgentCatchesInterrupt(agent->pid()); })) << agent->output();
  // Sent before the bit is set, the interrupt would meet the default action and end the agent, so
  // the wait above must come first. SIGINT is signal 2, the number in the expected line.
  agent->deliver(SIGINT);
  EXPECT_TRUE(agent->waitForLineEndingWith("Unhandled signal: 2")) << agent->output();
  // An ordinary end with 0 shows the agent was still running normally after the logged interrupt.
  agent->deliver(SIGTERM);
  EXPECT_EQ(agent->waitForExitCode(), 0) << agent->output();
}

TEST(RemoteURLConnectionAgentProcessTest, ASecondAgentOnATakenPortExitsWith255) {
  hvx::test::TemporaryDirectory root("hvx-url-agent");
  // The first agent is accepting before the second starts, so there is no race over which of them
  // gets the port.
  std::unique_ptr<ChildProcess> first = urlAgentStarted(root.path());
  // Started directly and not through urlAgentStarted(), which is for an agent that comes up; this
  // one is expected to exit instead.
  ChildProcess second({HVX_REMOTE_URL_CONNECTION_AGENT, "--root", root.path().string()},
                      ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(second.waitForExitCode(), 255) << second.output();
  first->deliver(SIGTERM);
  // The failed second start must leave the first agent able to end normally.
  EXPECT_EQ(first->waitForExitCode(), 0);
}

TEST(RemoteURLConnectionAgentProcessTest, APeerWithoutTheEntitlementsIsCancelledAndThePlatformEntitlementIsServed) {
  struct PeerCase {
    const char* name;
    std::vector<std::string> entitlements;
    bool served;
  };
  for (const PeerCase& peer : {PeerCase{"no entitlement", {}, false},
                               PeerCase{"the platform's only", {"com.vexlo.private.qlcore.qlremoteurlconnection"}, true}}) {
    SCOPED_TRACE(peer.name);
    hvx::test::TemporaryDirectory root("hvx-url-agent");
    // A fresh root and policy for each case, written before the agent starts, so one case's grant
    // cannot carry over to the next.
    urlAgentPolicy(root.path(), peer.entitlements);
    std::unique_ptr<ChildProcess> agent = urlAgentStarted(root.path());
    // The client in this process looks for the port under the current root, so this has to name
    // the agent's root before connect().
    platform::RootDirectory::setCurrent(root.path());
    std::string error;
    std::unique_ptr<hvx::client::BlockingServiceConnection> client =
        hvx::client::BlockingServiceConnection::connect(kHVXRemoteURLConnectionDaemonAuthGrantPortName, &error);
    ASSERT_TRUE(client) << error;
    // The request holds three raw bytes instead of the dictionary a load needs. A served peer
    // therefore gets an "error" back without any network load, while a refused peer gets no
    // message at all.
    platform::IpcReply reply = client->sendWithReply(
        platform::IpcMessage(hvx::ValueDictionary{{"request", hvx::Value(hvx::Data{1, 2, 3})}}), 10);
    if (peer.served) {
      ASSERT_TRUE(reply.message) << reply.error << agent->output();
      EXPECT_TRUE(hvx::Value(reply.message->body()).find("error")) << hvx::Value(reply.message->body()).description();
    } else {
      // Connecting succeeds even for the refused peer. The refusal shows afterwards, as a missing
      // reply, then a disconnect, then a log line with this process's pid.
      EXPECT_FALSE(reply.message);
      EXPECT_TRUE(client->waitForDisconnect(10));
      EXPECT_TRUE(hvx::test::waitForLineContainingAll(*agent, hvx::test::entitlementRefusalOf(::getpid())))
          << agent->output();
    }
    client.reset();
    agent->deliver(SIGTERM);
    EXPECT_EQ(agent->waitForExitCode(), 0) << agent->output();
  }
}

TEST(RemoteURLConnectionAgentProcessTest, ItTakesTheListeningSocketALauncherHandsDown) {
  hvx::test::TemporaryDirectory root("hvx-url-agent");
  urlAgentPolicy(root.path(), {"com.vexlo.private.qlcore.qlremoteurlconnection"});
  // bind() creates the socket file but not its directory, and no agent has run on this root yet.
  fs::create_directories(root.path() / "run");
  // Bound and listening here, as a launcher does, and handed down as descriptor 3.
  const fs::path socketPath = root.path() / "run" / platform::IpcSocketPath::fileNameForEndpoint(
                                                        kHVXRemoteURLConnectionDaemonAuthGrantPortName);
  const int launcherSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(launcherSocket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating zero. With the 108 bytes Linux has
  // for sun_path, the longest path that fits is 107 characters.
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(launcherSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once the socket listens, the kernel queues connections to it, even before the agent accepts
  // any.
  ASSERT_EQ(::listen(launcherSocket, 8), 0);
  // LISTEN_PID must be the agent's own pid. $$ is the shell's, and both exec steps, shell to env
  // and env to agent, keep that pid. 3<& copies the launcher's socket to descriptor 3, the first
  // one in this convention, and LISTEN_FDS=1 says there is just one. The single quotes keep paths
  // with spaces whole.
  ChildProcess agent({"/bin/sh", "-c",
                      "exec env LISTEN_PID=$$ LISTEN_FDS=1 '" + std::string(HVX_REMOTE_URL_CONNECTION_AGENT) +
                          "' --root '" + root.path().string() + "' 3<&" + std::to_string(launcherSocket)},
                     ChildProcess::Options{.readErrors = true});
  ::close(launcherSocket);
  // The test's own descriptor is closed by now; the copy the agent inherited keeps the socket
  // listening.
  ASSERT_TRUE(agent.waitForLineEndingWith(hvx::test::kAgentReadyLine)) << agent.output();
  // This line tells the handed-down socket apart from one the agent bound itself, which a client
  // could not distinguish.
  EXPECT_TRUE(agent.waitForLineEndingWith("Taking the listening socket the launcher handed down"));

  platform::RootDirectory::setCurrent(root.path());
  std::string error;
  std::unique_ptr<hvx::client::BlockingServiceConnection> client =
      hvx::client::BlockingServiceConnection::connect(kHVXRemoteURLConnectionDaemonAuthGrantPortName, &error);
  ASSERT_TRUE(client) << error;
  // Any message in reply is enough here, since it proves that the agent accepts on the inherited
  // socket.
  platform::IpcReply reply = client->sendWithReply(platform::IpcMessage(hvx::ValueDictionary{}), 10);
  ASSERT_TRUE(reply.message) << reply.error << agent.output();
  client.reset();
  agent.deliver(SIGTERM);
  EXPECT_EQ(agent.waitForExitCode(), 0) << agent.output();
  // The file was made by the launcher's bind(), so the agent must not remove it when it ends.
  EXPECT_TRUE(fs::exists(socketPath)) << "the launcher's socket file stays";
}

TEST(RemoteURLConnectionAgentProcessTest, ALocalLoadFromTheLoopbackResponderAnswersItsDataStatusAndResponse) {
  hvx::test::LoopbackResponder responder;
  ASSERT_TRUE(responder.started());
  // Status 203 is used because a hard-coded or default 200 would not pass for it.
  responder.answer("page", {203, "hello from the responder", {}, false, 0, false});
  hvx::test::TemporaryDirectory root("hvx-url-agent");
  // This test grants the agent's own entitlement, the counterpart of the platform's one used in
  // the tests above.
  urlAgentPolicy(root.path(), {"com.vexlo.private.hvx.remote-url-connection"});
  // An ofstream creates no directories, so conf has to exist by now. The stream closes at the end
  // of the statement, before the agent is started.
  std::ofstream(root.path() / "conf" / "remote-url.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AllowedAddresses</key><array>"
         "<string>127.0.0.1</string></array></dict></plist>";
  std::unique_ptr<ChildProcess> agent = urlAgentStarted(root.path());
  platform::RootDirectory::setCurrent(root.path());
  std::string error;
  std::unique_ptr<hvx::client::BlockingServiceConnection> client =
      hvx::client::BlockingServiceConnection::connect(kHVXRemoteURLConnectionDaemonAuthGrantPortName, &error);
  ASSERT_TRUE(client) << error;
  struct LocalLoadCase {
    std::string url;
    int64_t status;
    bool answered;
  };
  // The second URL has the responder's own port and page and differs in the address alone, so only
  // the address rule can refuse it. The third is refused for not being a web address at all.
  for (const LocalLoadCase& load : {LocalLoadCase{responder.url("page"), 203, true},
                                    LocalLoadCase{"http://[::1]:" + std::to_string(responder.port()) + "/page", 0, false},
                                    LocalLoadCase{"file:///etc/hostname", 0, false}}) {
    SCOPED_TRACE(load.url);
    // All the loads use one connection, so a refused load must leave it usable for the next
    // request.
    platform::IpcReply reply = client->sendWithReply(
        platform::IpcMessage(hvx::ValueDictionary{
            {"request", hvx::Value(hvx::ValueDictionary{{"URL", hvx::Value(load.url)}})},
            {"concurrentConnections", hvx::Value(2)}}),
        10);
    ASSERT_TRUE(reply.message) << reply.error << agent->output();
    const hvx::Value body(reply.message->body());
    // The status key is required in refused answers as well, where its value is 0.
    ASSERT_TRUE(body.find("statusCode")) << body.description();
    EXPECT_EQ(body.find("statusCode")->int64Value(), load.status) << body.description();
    // "response" and "error" exclude each other: an answered load has only the first, a refused
    // one only the second.
    EXPECT_EQ(static_cast<bool>(body.find("response")), load.answered) << body.description();
    EXPECT_EQ(static_cast<bool>(body.find("error")), !load.answered) << body.description();
    if (load.answered) {
      const hvx::Data* data = body.find("resultData")->dataValue();
      ASSERT_TRUE(data);
      EXPECT_EQ(std::string(data->begin(), data->end()), "hello from the responder");
    }
  }
  // ::1 is not the allowed address: refused before any connection.
  EXPECT_EQ(responder.requestCount(), 1u);
  client.reset();
  agent->deliver(SIGTERM);
  EXPECT_EQ(agent->waitForExitCode(), 0) << agent->output();
}
