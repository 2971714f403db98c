/*
 * Sets two tunnel controllers, each with its own TUN device, against one another in a private
 * network namespace and judges them by what ordinary kernel sockets see. A body makes the sides,
 * pairs the flows, opens the sockets and then runs the loop that moves the traffic. The first
 * tests keep both controllers in one process; the last one forks, and its two processes use pipes
 * to say when they are ready and when they are done. The checks made in a body come back as a
 * failure string, which the enclosing test turns into a gtest result.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"
#include "HVXAgent/tunnel/packets/HVXSRTP.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/SystemVirtualInterfaceFactory.h"
#include "tests/HVXAgent/tunnel/UTunPairSupport.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/wirelink/WireLinkManager.h"

namespace {

using hvx::test::NamespaceChildChecks;
using hvx::test::NamespaceChildResult;
using hvx::tunnel::UTunController;
using Clock = std::chrono::steady_clock;
using namespace hvx::test::tunnel;  // NOLINT: the pair helpers

// The body reports through the string it returns, so it collects its checks in
// NamespaceChildChecks and leaves the gtest expectation to the caller.
NamespaceChildResult inPairNamespace(const hvx::test::NamespaceChildBody& body) {
  hvx::test::PrivateNamespaceOptions options;
  options.needsTunDevice = true;
  return hvx::test::runInPrivateNetworkNamespace(body, options);
}

// Holds no state: each case builds its PairWorld inside the namespace body, so nothing carries
// over from one configuration to the next.
class UTunTunnelPairTransfer : public ::testing::TestWithParam<PairConfig> {};

}  // namespace

// A TCP connection opened at once from both ends carries 4 MiB each way byte for byte; after the
// far side's FIN, removing the flow still resets the local socket.
TEST_P(UTunTunnelPairTransfer, TCPCarriesFourMiBEachWayAndARemovedFlowResetsItsSocket) {
  const PairConfig config = GetParam();
  NamespaceChildResult result = inPairNamespace([config] {
    NamespaceChildChecks checks;
    PairWorld world;
    const std::string made = world.make(config);
    if (!checks.check(made.empty(), made)) return checks.failures();
    auto flowA = world.a.addFlow(IPPROTO_TCP, kPairTCPPortA, kPairTCPPortB);
    auto flowB = world.b.addFlow(IPPROTO_TCP, kPairTCPPortB, kPairTCPPortA);
    // Both flows are paired before a socket opens, because a SYN that matches no flow is answered
    // with a reset, as the end of the UDP test shows.
    pairFlows(flowA, flowB, world.a, world.b, config, 0x100);
    // The byte arguments mirror each other: a has 1 and 2, b has 2 and 1, so what one end sends is
    // what the other expects. Only a is given true, and only b is waited on for an end of stream,
    // which leaves b's sending half open for the reset below.
    PairBulkEnd endA{world.a.openSocket(SOCK_STREAM, kPairTCPPortA, kPairTCPPortB), 1, 2, true};
    PairBulkEnd endB{world.b.openSocket(SOCK_STREAM, kPairTCPPortB, kPairTCPPortA), 2, 1, false};
    if (!checks.check(endA.fd >= 0 && endB.fd >= 0, "sockets not opened")) return checks.failures();
    // Waiting for b's end of stream as well as the byte counts makes sure that a's FIN has arrived
    // before the flow is removed.
    const bool done = world.runUntil(
        [&] { return endA.received == kPairBulkBytes && endB.received == kPairBulkBytes && endB.eof; },
        [&] {
          endA.pump();
          endB.pump();
        },
        {endA.fd, endB.fd});
    checks.check(done, "transfer incomplete: a sent " + std::to_string(endA.sent) + " got " +
                           std::to_string(endA.received) + ", b sent " + std::to_string(endB.sent) + " got " +
                           std::to_string(endB.received) + " errors " + std::to_string(endA.error) + "/" +
                           std::to_string(endB.error));
    checks.check(!endA.mismatch && !endB.mismatch, "bytes differ");
    checks.check(flowA->packetsSent > 0 && flowB->packetsReceived > 0, "nothing counted");

    // b's socket has seen a's FIN and stays open; the reset its flow's removal writes must land.
    world.b.controller->removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(
        flowB, *world.b.record, hvx::tunnel::kUTunRemoveCodeClose, "closed");
    int error = 0;
    world.runUntil(
        [&] {
          socklen_t length = sizeof error;
          ::getsockopt(endB.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          // Reading SO_ERROR also clears it, so the wait has to stop at the first non-zero value;
          // another read would put 0 back into `error`.
          return error != 0;
        },
        [] {}, {endB.fd}, std::chrono::seconds(3));
    // A reset in CLOSE_WAIT closes the socket with EPIPE; one with a stale sequence number is ignored.
    tcp_info state{};
    socklen_t stateLength = sizeof state;
    ::getsockopt(endB.fd, IPPROTO_TCP, TCP_INFO, &state, &stateLength);
    // `state` starts zeroed, so a failed TCP_INFO read leaves 0, which is not TCP_CLOSE, and the
    // check fails.
    checks.check(error == EPIPE && state.tcpi_state == TCP_CLOSE,
                 "b's socket was not reset: error " + std::to_string(error) + " state " +
                     std::to_string(state.tcpi_state));
    ::close(endA.fd);
    ::close(endB.fd);
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

// The two flags are compression and encryption. The last two cases keep both on and vary only the
// read path. gtest builds test names from the config names, so these must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Configurations, UTunTunnelPairTransfer,
    ::testing::Values(PairConfig{"Plain", false, false}, PairConfig{"Compressed", true, false},
                      PairConfig{"Encrypted", false, true}, PairConfig{"CompressedAndEncrypted", true, true},
                      PairConfig{"ReadMultiple", true, true, PairReadPath::readMultiple},
                      PairConfig{"SinglePackets", true, true, PairReadPath::singlePackets}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(UTunTunnelPairNamespaceTest, UDPDatagramsCrossBothWaysAndASynWithoutAFlowIsRefused) {
  NamespaceChildResult result = inPairNamespace([] {
    NamespaceChildChecks checks;
    PairWorld world;
    const PairConfig config{"both", true, true};
    const std::string made = world.make(config);
    if (!checks.check(made.empty(), made)) return checks.failures();
    pairFlows(world.a.addFlow(IPPROTO_UDP, kPairUDPPortA, kPairUDPPortB),
              world.b.addFlow(IPPROTO_UDP, kPairUDPPortB, kPairUDPPortA), world.a, world.b, config, 0x200);
    const int udpA = world.a.openSocket(SOCK_DGRAM, kPairUDPPortA, kPairUDPPortB);
    const int udpB = world.b.openSocket(SOCK_DGRAM, kPairUDPPortB, kPairUDPPortA);
    if (!checks.check(udpA >= 0 && udpB >= 0, "sockets not opened")) return checks.failures();
    constexpr int kDatagrams = 20;
    // Sizes run from 1 byte at i = 0 to 1 + 19 * 60 = 1141 bytes at i = 19, within the 2048-byte
    // receive buffer. Send results are not looked at here; a datagram that was not sent shows up
    // as a missing count below.
    for (int i = 0; i < kDatagrams; ++i) {
      std::vector<uint8_t> datagram(1 + i * 60, static_cast<uint8_t>(i));
      ::send(udpA, datagram.data(), datagram.size(), 0);
      // The way back uses the same size but fills with 0x80 to 0x93, so a datagram delivered to
      // the wrong side cannot pass for the right one.
      datagram.assign(datagram.size(), static_cast<uint8_t>(0x80 + i));
      ::send(udpB, datagram.data(), datagram.size(), 0);
    }
    int gotA = 0;
    int gotB = 0;
    bool wrong = false;
    // `got` is both the count and the index expected next, so order is checked too: with got = 2
    // and base 0x80, the next datagram must have 121 bytes and begin and end with 0x82. One lost
    // datagram makes the later ones wrong as well. The loop ends when recv has nothing to give,
    // which relies on non-blocking sockets.
    auto drain = [&wrong](int fd, int& got, uint8_t base) {
      uint8_t buffer[2048];
      for (ssize_t r; (r = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        wrong |= r != 1 + got * 60 || buffer[0] != static_cast<uint8_t>(base + got) ||
                 buffer[r - 1] != static_cast<uint8_t>(base + got);
        ++got;
      }
    };
    world.runUntil([&] { return gotA == kDatagrams && gotB == kDatagrams; },
                   [&] {
                     // The bases are crossed: a reads what b sent, from 0x80 up, and b reads what
                     // a sent, from 0 up.
                     drain(udpA, gotA, 0x80);
                     drain(udpB, gotB, 0);
                   },
                   {udpA, udpB});
    checks.check(gotA == kDatagrams && gotB == kDatagrams,
                 "datagrams: a got " + std::to_string(gotA) + ", b got " + std::to_string(gotB));
    checks.check(!wrong, "a datagram differs");

    // No flow for this port: the local stack hears a reset from the far address, the wire nothing.
    const int refused = world.a.openSocket(SOCK_STREAM, 42000, 42001);
    int error = 0;
    world.runUntil(
        [&] {
          socklen_t length = sizeof error;
          ::getsockopt(refused, SOL_SOCKET, SO_ERROR, &error, &length);
          return error != 0;
        },
        [] {}, {refused}, std::chrono::seconds(3));
    // A reset that meets a socket still connecting surfaces as ECONNREFUSED. If the SYN were
    // merely dropped, `error` would still be 0 after three seconds and the check would fail.
    checks.check(error == ECONNREFUSED, "the connect was not refused: " + std::to_string(error));
    ::close(refused);
    ::close(udpA);
    ::close(udpB);
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

namespace {

// One device in this process: its controller on its TUN device, the flow, and a socket that
// sends and checks 4 MiB. Both processes connect before either runs its transport thread, so that
// the SYNs cross; each keeps running until the other has everything too.
std::string pairRunOneDevice(hvx::UniqueFd end, bool isA, int toOther, int fromOther) {
  platform::TestEngine engine;
  engine.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue
  hvx::test::TemporaryRoot root{isA ? "hvx-utun-pair-a" : "hvx-utun-pair-b"};
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  const PairConfig config{"both", true, true};
  PairSide side;
  // The ID names the far device, so side a gets "device-b" and side b gets "device-a".
  std::string failure = side.make(std::move(end), isA ? "device-b" : "device-a", config);
  if (!failure.empty()) return failure;
  const uint16_t local = isA ? kPairTCPPortA : kPairTCPPortB;
  const uint16_t remote = isA ? kPairTCPPortB : kPairTCPPortA;
  auto flow = side.addFlow(IPPROTO_TCP, local, remote);
  // Each process sets up just its own half of the pairing, so both must pass the same config and
  // number, with `isA` telling the halves apart.
  pairOneSide(flow, side, config, isA, 0x300);
  const char ready = 1;
  if (::write(toOther, &ready, 1) != 1 || !pairAwaitByte(fromOther, 10000)) return "the other process is not ready";
  PairBulkEnd bulk{side.openSocket(SOCK_STREAM, local, remote), static_cast<uint8_t>(isA ? 1 : 2),
                   static_cast<uint8_t>(isA ? 2 : 1), true};
  if (bulk.fd < 0) return "socket not opened";
  // Here both ends finish their sending side, so each process waits for the other's end of stream
  // besides its own counts.
  const bool done = pairRunUntil(
      engine, {&side}, [&] { return bulk.sent == kPairBulkBytes && bulk.received == kPairBulkBytes && bulk.eof; },
      [&] { bulk.pump(); }, {bulk.fd}, kPairDeadline);
  if (::write(toOther, &ready, 1) != 1) failure = "cannot tell the other process";
  bool otherDone = false;
  // Running out of these five seconds is not counted as a failure here: the other process reports
  // its own outcome.
  pairRunUntil(
      engine, {&side},
      [&] {
        pollfd p{fromOther, POLLIN, 0};
        return otherDone = ::poll(&p, 1, 0) == 1;
      },
      [] {}, {fromOther}, std::chrono::seconds(5));
  // Later findings replace earlier ones, so differing bytes are reported in preference to a short
  // count.
  if (!done) failure = "got " + std::to_string(bulk.received) + " of " + std::to_string(kPairBulkBytes);
  if (bulk.mismatch) failure = "bytes differ";
  ::close(bulk.fd);
  // The controller is destroyed while the engine and the temporary root still exist, and the
  // process-wide instances are reset after it.
  side.controller.reset();
  hvx::Instances::resetForTesting();
  return failure;
}

}  // namespace

// The wire between two processes: each runs its own controller, TUN device and flow.
TEST(UTunTunnelPairNamespaceTest, TwoProcessesCarryFourMiBEachWayOverTheWire) {
  NamespaceChildResult result = inPairNamespace([] {
    NamespaceChildChecks checks;
    auto [endA, endB] = hvx::test::WireLinkManager::makeWire();
    int aToB[2];
    int bToA[2];
    if (!checks.check(endA.valid() && ::pipe2(aToB, O_CLOEXEC) == 0 && ::pipe2(bToA, O_CLOEXEC) == 0, "no wire"))
      return checks.failures();
    // The fork happens inside the namespace body, so both processes share one namespace that holds
    // both TUN devices.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Each process drops the wire end it does not use, leaving one owner for each end.
      endA.reset();
      const std::string failure = pairRunOneDevice(std::move(endB), false, bToA[1], aToB[0]);
      // The child's copy of `checks` is not seen by the parent, so its failure text goes to
      // standard error and its verdict into the exit status. It leaves by _exit and so never
      // returns into the test framework's copy.
      if (!failure.empty()) std::fprintf(stderr, "device b: %s\n", failure.c_str());
      ::_exit(failure.empty() ? 0 : 1);
    }
    endB.reset();
    const std::string failure = pairRunOneDevice(std::move(endA), true, aToB[1], bToA[0]);
    checks.check(failure.empty(), "device a: " + failure);
    int status = -1;
    bool ended = false;
    // Device a has finished by now, and b gets about ten more seconds: 100 rounds of 100 ms. poll
    // ignores a negative descriptor, so that call is a plain sleep.
    for (int polls = 0; polls < 100 && !ended; ++polls) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      pollfd none{-1, 0, 0};
      if (!ended) ::poll(&none, 1, 100);
    }
    // A killed child is still reaped, and its status then says it was signalled, so the WIFEXITED
    // check below fails.
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    checks.check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "device b ended with " + std::to_string(status));
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}
