// Descriptors a client hands in to a real halvixd for a session: a socket end for a legacy
// session of the client's account reaches the session, which keeps it; a pipe end is closed
// with the warning; for an unknown session, or once the caller lost the session entitlement,
// nothing of what it handed in stays open in the daemon.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/base/UniqueFd.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/HVXAgent/entry/HalvixdTestClient.h"
#include "tests/e2e/EntitlementPolicyFile.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::ValueDictionary;
using hvx::test::HalvixdDaemon;

// Sessions of this service are legacy sessions: they take a client's raw socket.
constexpr const char* kHandInService = "com.vexlo.private.ferrix.screensharing";
constexpr const char* kHandInAccount = "HANDIN-ACCOUNT";
constexpr const char* kHandInSession = "4A4D0000-0000-4000-8000-0000000000A1";

// This program holds the session entitlement for the legacy service, or nothing.
void handInPolicy(const fs::path& root, bool entitled) {
  hvx::e2e::writeEntitlementPolicyFile(
      root, {{hvx::e2e::thisTestProgram(),
              entitled ? std::string("<key>com.vexlo.private.hvx.session</key><array><string>") + kHandInService +
                             "</string></array>"
                       : std::string()}});
}

ino_t handInInode(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// Whether process `pid` holds a descriptor of inode `inode` (a socket or a pipe).
bool handInHeldBy(pid_t pid, ino_t inode) {
  const std::string socketName = "socket:[" + std::to_string(inode) + "]";
  const std::string pipeName = "pipe:[" + std::to_string(inode) + "]";
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    if (target == socketName || target == pipeName) return true;
  }
  return false;
}

// A client that can hand a descriptor in, as the client library's hand-over does.
class HandInClient {
 public:
  static std::unique_ptr<HandInClient> connect(const std::string& listenerID) {
    auto connection = hvx::e2e::connectAndSetUp(listenerID);
    if (!connection) return nullptr;
    std::unique_ptr<HandInClient> client(new HandInClient(std::move(connection)));
    return client;
  }
  bool call(const std::string& selector, Value::Array arguments) {
    ValueDictionary message;
    message.set(hvx::kCallSelectorKey, Value(selector));
    message.set(hvx::kCallArgumentsKey, Value(std::move(arguments)));
    return connection_->send(platform::IpcMessage(std::move(message)));
  }
  // Hands `fd` in for `sessionID` as a session socket.
  bool handIn(hvx::UniqueFd fd, const std::string& sessionID) {
    platform::IpcMessage message{ValueDictionary{}};
    const hvx::Uid uid = message.addDescriptor(std::move(fd));
    message.body().set("brask-object", Value(true));
    message.body().set("object", Value(uid));
    message.body().set("object-context", Value(ValueDictionary{{"object-type", Value("socket")},
                                                               {"socket-type", Value("session-socket")},
                                                               {"sessionID", Value(sessionID)}}));
    return connection_->send(std::move(message));
  }

 private:
  explicit HandInClient(std::unique_ptr<hvx::client::BlockingServiceConnection> connection)
      : connection_(std::move(connection)) {}
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection_;
};

class HandedInSocketProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    hvx::test::storeAccount(scratch_.path(), kHandInService, kHandInAccount);
    handInPolicy(scratch_.path(), true);
  }
  // A new socket pair: the end to hand in, and ours.
  static std::pair<hvx::UniqueFd, hvx::UniqueFd> socketEnds() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {hvx::UniqueFd(ends[0]), hvx::UniqueFd(ends[1])};
  }
  // The daemon's lines with `text` once they have come, bounded.
  static bool handInLogged(HalvixdDaemon& daemon, const std::string& text) { return !daemon.waitForLineWith(text).empty(); }
  // Waits, bounded, until the daemon no longer holds `inode`.
  static bool handInReleased(HalvixdDaemon& daemon, ino_t inode) {
    return daemon.process().waitUntil([&] { return !handInHeldBy(daemon.process().pid(), inode); });
  }

  hvx::test::TemporaryDirectory scratch_{"hvx-e2e-handin"};
};

}  // namespace

// A legacy session of the client's account takes the handed-in socket and keeps it; a pipe end
// and a socket for an unknown session are closed at once.
TEST_F(HandedInSocketProcessTest, ASessionSocketReachesTheSessionAndOtherDescriptorsAreClosed) {
  HalvixdDaemon daemon(scratch_.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<HandInClient> client = HandInClient::connect("e2e.handin.client");
  ASSERT_TRUE(client);
  const ValueDictionary configuration{
      {std::string(HVXSessionAccountIDKey), Value(kHandInAccount)},
      {std::string(HVXSessionDestinationsKey), Value(Value::Array{Value("mailto:peer@example.com")})},
      {std::string(HVXSessionTransportTypeKey), Value(int64_t{0})},
      {std::string(HVXSessionUniqueIDKey), Value(kHandInSession)},
      {std::string(HVXSessionClientID), Value("e2e.handin.client")}};
  ASSERT_TRUE(client->call("setupNewSessionWithConfiguration:", {Value(configuration)}));
  ASSERT_TRUE(handInLogged(daemon, std::string("Created session (outgoing) ") + kHandInSession))
      << daemon.process().output();

  // A pipe end is no socket.
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  hvx::UniqueFd pipeRead(pipeEnds[0]);
  const ino_t pipeInode = handInInode(pipeEnds[1]);
  ASSERT_TRUE(client->handIn(hvx::UniqueFd(pipeEnds[1]), kHandInSession));
  EXPECT_TRUE(handInLogged(daemon, std::string("Handed-in descriptor for session ") + kHandInSession +
                                       " is not a socket, closing it"))
      << daemon.process().output();
  EXPECT_TRUE(handInReleased(daemon, pipeInode));

  // A socket for a session the daemon does not have.
  auto [unknownEnd, unknownOurs] = socketEnds();
  const ino_t unknownInode = handInInode(unknownEnd.get());
  ASSERT_TRUE(client->handIn(std::move(unknownEnd), "4A4D0000-0000-4000-8000-0000000000FF"));
  EXPECT_TRUE(handInLogged(daemon, "Could not find session with uniqueID 4A4D0000-0000-4000-8000-0000000000FF to setup client socket"))
      << daemon.process().output();
  EXPECT_TRUE(handInReleased(daemon, unknownInode));

  // The session's own socket: the session listens on it, so the daemon keeps it open.
  auto [sessionEnd, sessionOurs] = socketEnds();
  const ino_t sessionInode = handInInode(sessionEnd.get());
  ASSERT_TRUE(client->handIn(std::move(sessionEnd), kHandInSession));
  EXPECT_TRUE(handInLogged(daemon, "Starting to listen on raw client socket")) << daemon.process().output();
  EXPECT_TRUE(handInHeldBy(daemon.process().pid(), sessionInode));
}

// Once the caller no longer holds the session entitlement, its socket for the session is closed
// and never reaches the session.
TEST_F(HandedInSocketProcessTest, ARefusedCallersSocketIsClosed) {
  HalvixdDaemon daemon(scratch_.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  {
    std::unique_ptr<HandInClient> owner = HandInClient::connect("e2e.handin.owner");
    ASSERT_TRUE(owner);
    const ValueDictionary configuration{
        {std::string(HVXSessionAccountIDKey), Value(kHandInAccount)},
        {std::string(HVXSessionDestinationsKey), Value(Value::Array{Value("mailto:peer@example.com")})},
        {std::string(HVXSessionTransportTypeKey), Value(int64_t{0})},
        {std::string(HVXSessionUniqueIDKey), Value(kHandInSession)}};
    ASSERT_TRUE(owner->call("setupNewSessionWithConfiguration:", {Value(configuration)}));
    ASSERT_TRUE(handInLogged(daemon, std::string("Created session (outgoing) ") + kHandInSession))
        << daemon.process().output();
  }
  handInPolicy(scratch_.path(), false);
  std::unique_ptr<HandInClient> refused = HandInClient::connect("e2e.handin.refused");
  ASSERT_TRUE(refused);
  auto [end, ours] = socketEnds();
  const ino_t inode = handInInode(end.get());
  ASSERT_TRUE(refused->handIn(std::move(end), kHandInSession));
  EXPECT_TRUE(handInLogged(daemon, std::string("received socket ") + kHandInSession)) << daemon.process().output();
  EXPECT_TRUE(handInReleased(daemon, inode));
  EXPECT_EQ(daemon.countLinesWith("Starting to listen on raw client socket"), 0u);
}
