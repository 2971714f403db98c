// Clients that begin frames and send the rest a byte now and then, against the real halvixd:
// neither on the client socket nor on the control socket can they keep other clients out. The
// roots' conf/ files set short frame time limits, so nothing here waits long.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/control/ControlProtocol.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/FrameHeader.h"
#include "platform/ipc/IpcLimits.h"
#include "platform/ipc/QLBrask.h"
#include "platform/unixsocket/DirectorySocketAddress.h"
#include "platform/value/Data.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using Daemon = hvx::test::HalvixdDaemon;
using SteadyClock = std::chrono::steady_clock;

// The pause between two trickled bytes: well within every idle time below.
constexpr auto kTricklePause = std::chrono::milliseconds(250);

void writeConf(const std::filesystem::path& root, const std::string& name, const std::string& dictionary) {
  std::filesystem::create_directories(root / "conf");
  std::ofstream(root / "conf" / name) << "<?xml version=\"1.0\"?><plist version=\"1.0\">" << dictionary << "</plist>";
}

// A connection that has begun a frame and sends the rest of it a byte at a time: first the
// bytes of `lead` (the rest of a header), then zeros.
struct Trickler {
  hvx::UniqueFd fd;
  hvx::Data lead;
  size_t sent = 0;
  bool closed = false;

  // Sends one more byte of the frame; notes the daemon's close (EPIPE, ECONNRESET).
  void sendByte() {
    if (closed) return;
    const uint8_t byte = sent < lead.size() ? lead[sent] : 0;
    const ssize_t n = ::send(fd.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 1) ++sent;
    if (n < 0 && errno != EAGAIN && errno != EINTR) closed = true;
  }
};

size_t openCount(const std::vector<Trickler>& tricklers) {
  return static_cast<size_t>(std::count_if(tricklers.begin(), tricklers.end(), [](const Trickler& t) { return !t.closed; }));
}

// Waits the pause between two trickled bytes, or less when the daemon closes one of them (it
// never writes to them, so a readable trickler has its end of file or a reset).
void awaitPauseOrClose(std::vector<Trickler>& tricklers) {
  std::vector<pollfd> open;
  std::vector<Trickler*> owners;
  for (Trickler& trickler : tricklers) {
    if (trickler.closed) continue;
    open.push_back(pollfd{trickler.fd.get(), POLLIN, 0});
    owners.push_back(&trickler);
  }
  if (::poll(open.data(), open.size(), static_cast<int>(kTricklePause.count())) <= 0) return;
  for (size_t i = 0; i < open.size(); ++i) {
    if (open[i].revents & (POLLIN | POLLHUP | POLLERR)) owners[i]->closed = true;
  }
}

void trickleRound(std::vector<Trickler>& tricklers) {
  for (Trickler& trickler : tricklers) trickler.sendByte();
}

// Sends `count` body bytes on every trickler, as fast as the daemon reads them (bounded).
void sendBodies(std::vector<Trickler>& tricklers, size_t count) {
  const hvx::Data chunk(256u << 10, 0);
  std::vector<size_t> sent(tricklers.size(), 0);
  for (int round = 0; round < 4000; ++round) {
    std::vector<pollfd> waiting;
    for (size_t i = 0; i < tricklers.size(); ++i) {
      if (!tricklers[i].closed && sent[i] < count) waiting.push_back(pollfd{tricklers[i].fd.get(), POLLOUT, 0});
    }
    if (waiting.empty()) return;
    ASSERT_GT(::poll(waiting.data(), waiting.size(), 5000), 0) << "the daemon stopped reading";
    for (size_t i = 0; i < tricklers.size(); ++i) {
      if (tricklers[i].closed || sent[i] >= count) continue;
      const size_t size = std::min(chunk.size(), count - sent[i]);
      const ssize_t n = ::send(tricklers[i].fd.get(), chunk.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent[i] += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        tricklers[i].closed = true;
      }
    }
  }
  FAIL() << "the bodies were not sent within the rounds";
}

// Four clients hold frames of nearly the longest body, and go on sending a byte now and then:
// three of them hold all that long frames may, the fourth is refused, and a set-up (a short
// frame) is still served meanwhile. Steady as their bytes are, the frames are closed at the
// frame time limit.
TEST(HalvixdTricklingClient, LongFramesTrickledInLeaveRoomForASetUpAndEndAtTheFrameTimeLimit) {
  hvx::test::TemporaryDirectory root("hvx-trickle-frames");
  ASSERT_FALSE(root.path().empty());
  writeConf(root.path(), "ipc.plist",
            "<dict><key>FrameTimeLimit</key><integer>12</integer></dict>");
  Daemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();

  hvx::Data header;
  platform::FrameHeader{platform::IpcLimits::kMaxBodyLength, platform::FrameKind::message, 1, 0}.appendTo(header);
  std::vector<Trickler> tricklers(4);
  const SteadyClock::time_point begun = SteadyClock::now();
  for (Trickler& trickler : tricklers) {
    std::string error;
    trickler.fd = platform::connectToIpcEndpoint(kHVXDaemonAuthGrantPortName, &error);
    ASSERT_TRUE(trickler.fd) << error;
    ASSERT_EQ(::send(trickler.fd.get(), header.data(), header.size(), MSG_NOSIGNAL), ssize_t(header.size()));
  }
  sendBodies(tricklers, platform::IpcLimits::kMaxBodyLength - 1024);
  ASSERT_NE(daemon.waitForLineWith("unfinished large frames would hold more than their cap of 25165824 bytes"), "")
      << daemon.process().output();
  for (int round = 0; round < 20 && openCount(tricklers) > 3; ++round) {
    awaitPauseOrClose(tricklers);
    trickleRound(tricklers);
  }
  EXPECT_EQ(openCount(tricklers), 3u);

  hvx::test::HvxctlRun setup = daemon.hvxctl({"setup"});
  EXPECT_EQ(setup.exitCode, 0) << setup.output << daemon.process().output();
  trickleRound(tricklers);
  EXPECT_EQ(openCount(tricklers), 3u) << "the set-up was served while the long frames were held";
  EXPECT_LT(SteadyClock::now() - begun, std::chrono::seconds(12)) << "the check above came too late to tell";

  const SteadyClock::time_point deadline = begun + std::chrono::seconds(30);
  while (openCount(tricklers) > 0 && SteadyClock::now() < deadline) {
    awaitPauseOrClose(tricklers);
    trickleRound(tricklers);
  }
  EXPECT_EQ(openCount(tricklers), 0u) << daemon.process().output();
  EXPECT_TRUE(daemon.process().waitUntil([&] { return daemon.countLinesWith("its unfinished frame began 12 s ago") >= 3; }))
      << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("no byte of its unfinished frame"), 0u) << "closed by the limit, never idle";
}

// Sixteen control connections, each sending a byte of an unfinished frame now and then, are
// never idle; the frame time limit closes them, and hvxctl is served within it (and a margin).
TEST(HalvixdTricklingClient, TrickledControlFramesEndAtTheFrameTimeLimitAndHvxctlIsServed) {
  hvx::test::TemporaryDirectory root("hvx-trickle-control");
  ASSERT_FALSE(root.path().empty());
  writeConf(root.path(), "control.plist",
            "<dict><key>FrameTimeLimit</key><integer>2</integer></dict>");
  Daemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();

  // The frame announces a body of 1000 bytes; its length goes first, a byte at a time.
  std::vector<Trickler> tricklers(platform::ControlProtocol::kMaxConnections);
  const SteadyClock::time_point begun = SteadyClock::now();
  for (Trickler& trickler : tricklers) {
    trickler.lead = hvx::Data{0x00, 0x00, 0x03, 0xe8};
    platform::DirectorySocketAddress address(root.path() / "run", std::string(platform::ControlProtocol::kSocketName));
    trickler.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(address.valid() && ::connect(trickler.fd.get(), address.address(), address.length()) == 0);
    trickler.sendByte();
  }

  constexpr auto kLimit = std::chrono::seconds(2);
  constexpr auto kMargin = std::chrono::seconds(10);
  hvx::test::HvxctlRun help{-1, {}};
  while (SteadyClock::now() < begun + kLimit + kMargin) {
    awaitPauseOrClose(tricklers);
    trickleRound(tricklers);
    if (SteadyClock::now() < begun + kLimit) continue;
    help = daemon.hvxctl({"help"});
    if (help.exitCode == 0) break;
  }
  EXPECT_EQ(help.exitCode, 0) << help.output << daemon.process().output();
  trickleRound(tricklers);
  EXPECT_EQ(openCount(tricklers), 0u);
  const std::string closing = "Closing control connection: a frame not complete 2 s after its first byte";
  EXPECT_TRUE(daemon.process().waitUntil([&] {
    return daemon.countLinesWith(closing) >= platform::ControlProtocol::kMaxConnections;
  })) << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith(closing), platform::ControlProtocol::kMaxConnections);
  EXPECT_EQ(daemon.countLinesWith("Closing control connection: idle for"), 0u) << "never idle";
}

}  // namespace
