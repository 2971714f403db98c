// What a careless or hostile local client can make the real halvixd do: borrow a granted
// program's entitlements, hold its memory with unfinished frames, flood its log, keep people
// off its control socket, connect as another user, register without bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/control/ControlProtocol.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/FrameEncoder.h"
#include "platform/ipc/FrameHeader.h"
#include "platform/ipc/IpcLimits.h"
#include "platform/ipc/IpcSocketPath.h"
#include "platform/ipc/QLBrask.h"
#include "platform/unixsocket/DirectorySocketAddress.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/HVXAgent/entry/HalvixdTestClient.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::HalvixdTestClient;
using Daemon = hvx::test::HalvixdDaemon;
using hvx::test::environmentWith;

// The bytes of a set-up request frame, as the client library would send it.
hvx::Data setUpFrame(const std::string& listenerID) {
  hvx::ValueDictionary body;
  body.set("setup-request", hvx::Value(true));
  body.set("portName", hvx::Value(listenerID));
  body.set("setupInfo", hvx::Value(hvx::ValueDictionary{}));
  platform::IpcMessage message(std::move(body));
  message.setMessageId(1);
  std::string error;
  std::optional<hvx::Data> bytes = platform::FrameEncoder::encode(message, &error);
  EXPECT_TRUE(bytes) << error;
  return bytes.value_or(hvx::Data());
}

// Writes all of `bytes` to a (possibly non-blocking) socket, waiting for room; false on an error.
bool sendAll(int fd, const hvx::Data& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What a socket gets next within `milliseconds`: 'r' bytes (a reply), 'e' the end without a
// byte (end of file or a reset), 't' nothing.
char awaitAnswer(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, milliseconds) <= 0) return 't';
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n > 0 ? 'r' : 'e';
}

// Reads one byte from a pipe within `milliseconds`; none on a time-out or end of file.
std::optional<char> readByte(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, milliseconds) <= 0) return std::nullopt;
  char byte;
  if (::read(fd, &byte, 1) != 1) return std::nullopt;
  return byte;
}

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
  hvx::UniqueFd read;
  hvx::UniqueFd write;
};

// A process that connects, forks a child that keeps the socket, and execs a program the policy
// grants, while the daemon has not yet accepted: the executable the daemon reads at accept is
// the granted program's, but the set-up comes from the child, and the daemon admits nothing.
// The test hook holds the accept until both have happened, so the race is lost every time.
TEST(HalvixdHostileClient, AChildOfAProcessThatExecsAGrantedProgramIsNotAdmitted) {
  hvx::test::TemporaryDirectory root("hvx-hostile-exec");
  ASSERT_FALSE(root.path().empty());
  const std::string granted = std::filesystem::canonical("/bin/sleep").string();
  hvx::test::grantMessagingEntitlement(root.path(), granted, "<string>com.vexlo.torvik</string>");
  const std::vector<std::string> environment = environmentWith("HALVIX_TEST_HOOKS=1");
  Daemon daemon(root.path(), &environment);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  hvx::test::HvxctlRun hold = daemon.hvxctl({"hold-client-accepts", "on"});
  ASSERT_EQ(hold.exitCode, 0) << hold.output;

  const hvx::Data frame = setUpFrame("borrower");
  Pipe execDone;  // closes in the connecting process when it execs
  Pipe go;        // the test tells the child to send
  Pipe result;    // the child says what it saw
  const pid_t connector = ::fork();
  ASSERT_GE(connector, 0);
  if (connector == 0) {
    hvx::UniqueFd socket = platform::connectToIpcEndpoint(kHVXDaemonAuthGrantPortName, nullptr);
    if (!socket) ::_exit(10);
    const pid_t child = ::fork();
    if (child < 0) ::_exit(11);
    if (child == 0) {
      execDone.write.reset();
      if (!readByte(go.read.get(), 10000)) ::_exit(12);
      const char sent = sendAll(socket.get(), frame) ? 's' : 'f';
      if (::write(result.write.get(), &sent, 1) != 1) ::_exit(13);
      const char answer = awaitAnswer(socket.get(), 10000);
      ::_exit(::write(result.write.get(), &answer, 1) == 1 ? 0 : 14);
    }
    // The socket is close-on-exec here; the child keeps its own descriptor of it.
    ::execl(granted.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(15);
  }
  execDone.write.reset();
  go.read.reset();
  result.write.reset();

  char ignored;
  pollfd execWait{execDone.read.get(), POLLIN, 0};
  ASSERT_GT(::poll(&execWait, 1, 10000), 0);
  ASSERT_EQ(::read(execDone.read.get(), &ignored, 1), 0) << "the connecting process has exec'd";
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(connector) + "/exe").string(), granted);
  ASSERT_EQ(::write(go.write.get(), "g", 1), 1);
  EXPECT_EQ(readByte(result.read.get(), 10000), 's') << "the child's set-up waits in the socket";

  hvx::test::HvxctlRun release = daemon.hvxctl({"hold-client-accepts", "off"});
  ASSERT_EQ(release.exitCode, 0) << release.output;
  EXPECT_EQ(readByte(result.read.get(), 10000), 'e') << "the connection ends without a reply";
  const std::string closing = daemon.waitForLineWith("not by the process identified at accept");
  EXPECT_NE(closing.find("closing connection to pid " + std::to_string(connector) + " "), std::string::npos)
      << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("granted: YES"), 0u) << daemon.process().output();

  ::kill(connector, SIGKILL);
  ::waitpid(connector, nullptr, 0);
}

// Frames that are begun and left half sent hold no more than the cap: the connections whose
// long frames would pass what long frames may hold are closed, and the bytes the state dump
// prints never exceed it. The daemon still serves afterwards.
TEST(HalvixdHostileClient, HalfSentFramesPastTheCapCloseTheirConnections) {
  hvx::test::TemporaryDirectory root("hvx-hostile-frames");
  ASSERT_FALSE(root.path().empty());
  Daemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();

  // Eight frames announcing 8 MiB bodies, each sent 6 MiB far: once more than 4 MiB of a body
  // has come, its buffer takes 8 MiB, and only three such buffers fit in the 24 MiB of the
  // 32 MiB that long frames may hold.
  constexpr size_t kConnections = 8;
  constexpr size_t kBodyBytesSent = size_t{6} << 20;
  hvx::Data header;
  platform::FrameHeader{platform::IpcLimits::kMaxBodyLength, platform::FrameKind::message, 1, 0}.appendTo(header);
  struct Sender {
    hvx::UniqueFd fd;
    size_t sent = 0;  // body bytes
    bool closed = false;
  };
  std::vector<Sender> senders(kConnections);
  for (Sender& sender : senders) {
    std::string error;
    sender.fd = platform::connectToIpcEndpoint(kHVXDaemonAuthGrantPortName, &error);
    ASSERT_TRUE(sender.fd) << error;
    ASSERT_TRUE(sendAll(sender.fd.get(), header));
  }
  const hvx::Data chunk(256u << 10, 0);
  for (int round = 0; round < 4000; ++round) {
    std::vector<pollfd> waiting;
    for (Sender& sender : senders) {
      if (!sender.closed && sender.sent < kBodyBytesSent) waiting.push_back(pollfd{sender.fd.get(), POLLOUT, 0});
    }
    if (waiting.empty()) break;
    ASSERT_GT(::poll(waiting.data(), waiting.size(), 5000), 0) << "the daemon stopped reading";
    for (Sender& sender : senders) {
      if (sender.closed || sender.sent >= kBodyBytesSent) continue;
      const size_t size = std::min(chunk.size(), kBodyBytesSent - sender.sent);
      const ssize_t n = ::send(sender.fd.get(), chunk.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sender.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sender.closed = true;  // EPIPE or ECONNRESET: the daemon closed it
      }
    }
  }
  const size_t closed = std::count_if(senders.begin(), senders.end(), [](const Sender& s) { return s.closed; });
  const size_t finished = std::count_if(senders.begin(), senders.end(), [&](const Sender& s) {
    return !s.closed && s.sent == kBodyBytesSent;
  });
  EXPECT_EQ(closed + finished, kConnections);
  EXPECT_GE(closed, 5u);
  EXPECT_LE(finished, 3u);
  EXPECT_NE(daemon.waitForLineWith("unfinished large frames would hold more than their cap of 25165824 bytes"), "")
      << daemon.process().output();

  daemon.process().deliver(SIGRTMIN + 1);
  const std::string dump = daemon.waitForLineWith("unfinished IPC frames hold ");
  ASSERT_NE(dump, "") << daemon.process().output();
  const size_t at = dump.find(" hold ") + 6;
  const uint64_t held = std::stoull(dump.substr(at));
  EXPECT_LE(held, platform::IpcLimits::kUnfinishedFramesCapBytes - platform::IpcLimits::kSmallFrameRoomBytes) << dump;
  EXPECT_GT(held, 0u) << dump;
  EXPECT_NE(dump.find("(cap 33554432)"), std::string::npos) << dump;

  senders.clear();
  hvx::test::HvxctlRun next = daemon.hvxctl({"setup"});
  EXPECT_EQ(next.exitCode, 0) << next.output << daemon.process().output();
}

// Forty connections each hold a frame of 1 MiB half sent, and each one the daemon closes is
// opened again and filled again, as a client bent on it would: `hvxctl setup` is served all the
// while. Frames of 1 MiB used to count as short ones and took the whole cap, the set-up's room
// with it.
TEST(HalvixdHostileClient, ASetUpIsServedWhileFortyConnectionsHoldHalfSentFramesOfOneMebibyte) {
  hvx::test::TemporaryDirectory root("hvx-hostile-share");
  ASSERT_FALSE(root.path().empty());
  Daemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();

  constexpr size_t kHolders = 40;
  constexpr size_t kBodyLength = size_t{1} << 20;
  constexpr size_t kBodyBytesSent = kBodyLength - 1;  // its buffer has grown to the whole body
  hvx::Data header;
  platform::FrameHeader{static_cast<uint32_t>(kBodyLength), platform::FrameKind::message, 1, 0}.appendTo(header);
  std::atomic<bool> stop{false};
  std::atomic<size_t> renewed{0};
  std::atomic<size_t> full{0};  // holders that have sent their bytes
  std::thread holdersThread([&] {
    struct Holder {
      hvx::UniqueFd fd;
      size_t sent = 0;
    };
    std::vector<Holder> holders(kHolders);
    const hvx::Data chunk(64u << 10, 0);
    // Bounded: 100 ms a round at most, for at most 10 minutes.
    for (int round = 0; round < 6000 && !stop; ++round) {
      std::vector<pollfd> waiting;
      size_t sentAll = 0;
      for (Holder& holder : holders) {
        if (!holder.fd) {
          holder.fd = platform::connectToIpcEndpoint(kHVXDaemonAuthGrantPortName, nullptr);
          holder.sent = 0;
          if (!holder.fd || ::send(holder.fd.get(), header.data(), header.size(), MSG_NOSIGNAL) != ssize_t(header.size())) {
            holder.fd.reset();
            continue;
          }
        }
        char byte;
        const ssize_t got = ::recv(holder.fd.get(), &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          holder.fd.reset();  // the daemon closed it: opened again next round
          ++renewed;
          continue;
        }
        if (holder.sent < kBodyBytesSent) {
          const size_t size = std::min(chunk.size(), kBodyBytesSent - holder.sent);
          const ssize_t n = ::send(holder.fd.get(), chunk.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) holder.sent += static_cast<size_t>(n);
        }
        sentAll += holder.sent == kBodyBytesSent;
        waiting.push_back(pollfd{holder.fd.get(), static_cast<short>(holder.sent < kBodyBytesSent ? POLLOUT | POLLIN : POLLIN), 0});
      }
      full = sentAll;
      ::poll(waiting.data(), waiting.size(), 100);
    }
  });

  // The holders have taken what long frames may hold: the daemon refuses the next ones.
  const std::string refused = daemon.waitForLineWith("would hold more than their cap of");
  EXPECT_NE(refused, "") << daemon.process().output();
  for (int run = 0; run < 5; ++run) {
    hvx::test::HvxctlRun setUp = daemon.hvxctl({"setup"});
    EXPECT_EQ(setUp.exitCode, 0) << "set-up " << run << " (" << renewed << " holders renewed)\n"
                                 << setUp.output << daemon.process().output();
  }
  EXPECT_GT(renewed.load(), 0u) << "the closed holders were opened again";
  EXPECT_EQ(daemon.countLinesWith("unfinished frames would hold more than their cap of 33554432 bytes"), 0u)
      << "long frames alone never reach the whole cap\n" << refused;
  stop = true;
  holdersThread.join();
}

// One huge set-up that is refused and one with a huge context that is admitted write a bounded
// log, to stderr and to the legacy file alike, and neither set-up message is written whole.
TEST(HalvixdHostileClient, AHugeSetUpWritesABoundedLog) {
  hvx::test::TemporaryDirectory root("hvx-hostile-log");
  ASSERT_FALSE(root.path().empty());
  std::filesystem::create_directories(root.path() / "prefs");
  ::chmod((root.path() / "prefs").c_str(), 0700);
  const std::filesystem::path settings = root.path() / "prefs" / "com.vexlo.hvx.logging.plist";
  std::ofstream(settings) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>LegacyLoggingEnabled</key>"
                             "<true/></dict></plist>";
  ::chmod(settings.c_str(), 0600);
  Daemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  const std::filesystem::path legacy = root.path() / "Library" / "Halvix" / "Logs" / "halvixd.log";
  ASSERT_TRUE(std::filesystem::exists(legacy)) << daemon.process().output();

  auto stderrBytes = [&] {
    size_t bytes = 0;
    for (const std::string& line : daemon.process().lines()) bytes += line.size() + 1;
    return bytes;
  };
  const size_t stderrBefore = stderrBytes();
  const uintmax_t legacyBefore = std::filesystem::file_size(legacy);

  const std::string filler(40, 'q');
  hvx::Value::Array services;
  for (int i = 0; i < 60000; ++i) services.emplace_back(filler + std::to_string(i));  // about 3 MB
  std::unique_ptr<HalvixdTestClient> refused = HalvixdTestClient::connect();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->sendSetUp("huge.refused", {{"services", hvx::Value(std::move(services))}}));
  EXPECT_FALSE(refused->receivedSetup());

  hvx::ValueDictionary context;
  for (int i = 0; i < 2000; ++i) context.set(filler + std::to_string(i), hvx::Value(std::string(1000, 'q')));
  std::unique_ptr<HalvixdTestClient> admitted = HalvixdTestClient::connect();
  ASSERT_TRUE(admitted);
  ASSERT_TRUE(admitted->sendSetUp("huge.admitted", {{"bundleID", hvx::Value(filler)},
                                                     {"context", hvx::Value(std::move(context))}}));
  EXPECT_TRUE(admitted->receivedSetup());
  ASSERT_NE(daemon.waitForLineWith("granted: YES"), "") << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("granted: NO"), 1u);

  constexpr size_t kBound = 128 * 1024;
  EXPECT_LT(stderrBytes() - stderrBefore, kBound);
  EXPECT_LT(std::filesystem::file_size(legacy) - legacyBefore, kBound);
  EXPECT_EQ(daemon.countLinesWith(filler), 0u) << "no text of the set-ups is written whole";
}

// With the idle time-out set short through conf/, idle connections cannot keep people off the
// control socket: while all slots are taken a new hvxctl is told why, each idle connection gets
// its end of file, and hvxctl is then served, also while another idle connection waits for its end.
TEST(HalvixdHostileClient, IdleControlConnectionsEndAndANewHvxctlIsServed) {
  hvx::test::TemporaryDirectory root("hvx-hostile-control");
  ASSERT_FALSE(root.path().empty());
  std::filesystem::create_directories(root.path() / "conf");
  std::ofstream(root.path() / "conf" / "control.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>IdleTimeout</key><real>1</real></dict></plist>";
  Daemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();

  auto idleConnection = [&] {
    platform::DirectorySocketAddress address(root.path() / "run", std::string(platform::ControlProtocol::kSocketName));
    hvx::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(address.valid() && ::connect(fd.get(), address.address(), address.length()) == 0);
    return fd;
  };
  std::vector<hvx::UniqueFd> idle;
  for (size_t i = 0; i < platform::ControlProtocol::kMaxConnections; ++i) idle.push_back(idleConnection());

  hvx::test::HvxctlRun crowded = daemon.hvxctl({"system-state"});
  if (crowded.exitCode != 0) {
    EXPECT_EQ(crowded.exitCode, 1) << crowded.output;
    EXPECT_NE(crowded.output.find("serves 16 control clients already; try again later"), std::string::npos)
        << crowded.output;
  }
  for (hvx::UniqueFd& fd : idle) EXPECT_EQ(awaitAnswer(fd.get(), 20000), 'e') << "an idle connection is closed";

  hvx::UniqueFd waiting = idleConnection();
  hvx::test::HvxctlRun served = daemon.hvxctl({"system-state"});
  EXPECT_EQ(served.exitCode, 0) << served.output << daemon.process().output();
  EXPECT_EQ(awaitAnswer(waiting.get(), 20000), 'e');
  EXPECT_TRUE(daemon.process().waitUntil([&] {
    return daemon.countLinesWith("Closing control connection: idle for 1 s") > platform::ControlProtocol::kMaxConnections;
  })) << daemon.process().output();
}

// A process of another user reaches neither the client nor the query endpoint, even when the
// socket files' modes would let it connect.
TEST(HalvixdHostileClient, AnotherUserIsRefusedOnTheClientAndQuerySockets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child changes to uid 65534 to connect as another user";
  hvx::test::TemporaryDirectory root("hvx-hostile-uid");
  ASSERT_FALSE(root.path().empty());
  Daemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root.path() / "run").c_str(), 0755), 0);
  const hvx::Data frame = setUpFrame("other.user");

  for (std::string_view endpoint : {std::string_view(kHVXDaemonAuthGrantPortName), std::string_view(kHVXDaemonQueryAuthGrantPortName)}) {
    SCOPED_TRACE(std::string(endpoint));
    const std::filesystem::path socketPath = platform::IpcSocketPath::pathForEndpoint(endpoint);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    ASSERT_LT(socketPath.string().size(), sizeof(sockaddr_un::sun_path));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // 0: closed without a reply; 1: answered; 2: could not connect; 3: no user change; 4: no end.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      hvx::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, socketPath.c_str(), socketPath.string().size() + 1);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      sendAll(fd.get(), frame);
      const char answer = awaitAnswer(fd.get(), 10000);
      ::_exit(answer == 'e' ? 0 : answer == 'r' ? 1 : 4);
    }
    int status = -1;
    ASSERT_TRUE(daemon.process().waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(daemon.waitForLineWith("refused pid " + std::to_string(child) + ": uid 65534 is neither ours nor 0"), "")
        << daemon.process().output();
  }
  EXPECT_EQ(daemon.countLinesWith("granted: YES"), 0u);
}

// A client registering more services or commands than one client may is refused with the
// reason logged, and the push handling gets only what the admitted clients hold: their commands
// and the topics of catalogue services among their services.
TEST(HalvixdHostileClient, RegisteringPastTheCapsIsRefusedAndThePushHandlingStaysWithinThem) {
  hvx::test::TemporaryDirectory root("hvx-hostile-caps");
  ASSERT_FALSE(root.path().empty());
  // Not enabled, so not activated: the stored status 5 stays (an activation would derive it
  // from a registered record, and there is none in the registration store).
  hvx::test::storeAccount(root.path(), "com.vexlo.torvik", "TORVIK-ACCOUNT", 5, false);
  Daemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();

  auto invented = [](size_t count, size_t first = 0) {
    hvx::Value::Array out;
    for (size_t i = first; i < first + count; ++i) out.emplace_back("com.example.invented." + std::to_string(i));
    return out;
  };
  auto numbers = [](size_t count, int64_t first) {
    hvx::Value::Array out;
    for (size_t i = 0; i < count; ++i) out.emplace_back(first + static_cast<int64_t>(i));
    return out;
  };
  auto commandsLine = [](int64_t first, size_t count) {
    std::string line = "Updating push handling with commands (";
    for (size_t i = 0; i < count; ++i) line += (i ? ", " : "") + std::to_string(first + static_cast<int64_t>(i));
    return line + ")";
  };

  std::unique_ptr<HalvixdTestClient> greedy = HalvixdTestClient::connect();
  ASSERT_TRUE(greedy);
  ASSERT_TRUE(greedy->sendSetUp("greedy", {{"services", hvx::Value(invented(65))}}));
  EXPECT_FALSE(greedy->receivedSetup());
  EXPECT_NE(daemon.waitForLineWith("Refusing the set-up of listener <6 chars> pid: " + std::to_string(::getpid()) +
                                   ": 65 services, more than 64"),
            "")
      << daemon.process().output();

  // 63 invented services and one of the catalogue, 64 commands: admitted, and the push handling
  // gets the catalogue service's topic and the 64 commands.
  hvx::Value::Array services = invented(63);
  services.emplace_back("com.vexlo.torvik");
  std::unique_ptr<HalvixdTestClient> client = HalvixdTestClient::setUp(
      "within", {{"services", hvx::Value(std::move(services))}, {"commands", hvx::Value(numbers(64, 1000))}});
  ASSERT_TRUE(client) << daemon.process().output();
  EXPECT_NE(daemon.waitForLineWith(commandsLine(1000, 64)), "") << daemon.process().output();
  // The invented services are shown truncated (16 of them), the catalogue's topic alone given.
  EXPECT_NE(daemon.waitForLineWith("Updating push handling with services (<22 chars: com....>, "), "")
      << daemon.process().output();
  EXPECT_NE(daemon.waitForLineWith(", <48 more>)  topics: (com.vexlo.torvik)"), "") << daemon.process().output();

  // Updates past the caps change nothing; one within them, sent after, shows they have run.
  const hvx::Value::Array none;
  ASSERT_TRUE(client->call("setListenerServices:commands:capabilities:",
                           {hvx::Value(invented(65)), hvx::Value(numbers(1, 1000)), hvx::Value(0)}));
  ASSERT_TRUE(client->call("setListenerServices:commands:capabilities:",
                           {hvx::Value(none), hvx::Value(numbers(65, 2000)), hvx::Value(0)}));
  ASSERT_TRUE(client->call("setListenerServices:commands:capabilities:",
                           {hvx::Value(none), hvx::Value(numbers(64, 3000)), hvx::Value(0)}));
  EXPECT_NE(daemon.waitForLineWith(commandsLine(3000, 64)), "") << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("Refusing the listener services of <6 chars> pid: " + std::to_string(::getpid())), 2u)
      << daemon.process().output();
  EXPECT_NE(daemon.waitForLineWith("65 commands, more than 64"), "");
  EXPECT_EQ(daemon.countLinesWith("Updating push handling with commands (1000)"), 0u);
  EXPECT_EQ(daemon.countLinesWith("Updating push handling with commands (2000"), 0u);
  EXPECT_EQ(daemon.countLinesWith("topics: (com.vexlo.torvik, "), 0u) << "no topic beyond the catalogue's";
  EXPECT_TRUE(client->isConnected());
}

}  // namespace
