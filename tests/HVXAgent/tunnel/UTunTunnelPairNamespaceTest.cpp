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
#include "platform/vif/SystemVirtualInterfaceFactory.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/wirelink/WireLinkManager.h"

namespace {

using hvx::test::NamespaceChildChecks;
using hvx::test::NamespaceChildResult;
using hvx::tunnel::UTunController;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPairTCPPortA = 40000;
constexpr uint16_t kPairTCPPortB = 40001;
constexpr uint16_t kPairUDPPortA = 41000;
constexpr uint16_t kPairUDPPortB = 41001;
constexpr size_t kPairBulkBytes = 4u << 20;
constexpr auto kPairDeadline = std::chrono::seconds(22);

enum class PairReadPath { channel, readMultiple, singlePackets };

struct PairConfig {
  const char* name;
  bool compression;
  bool encryption;
  PairReadPath readPath = PairReadPath::channel;
};

void PrintTo(const PairConfig& c, std::ostream* os) { *os << c.name; }

HVXSockAddrWrapper pairWithPort(const HVXSockAddrWrapper& address, uint16_t port) {
  sockaddr_in6 sa = *address.sa6();
  sa.sin6_port = htons(port);
  return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&sa));
}

// One device of the pair: its controller over TUN devices, its wire end and the record it keeps
// for the other device.
struct PairSide {
  std::shared_ptr<hvx::test::WireLinkManager> wire;
  std::shared_ptr<UTunController> controller;
  HVXDeviceConnectionInfo* record = nullptr;
  int wireFd = -1;

  std::string make(hvx::UniqueFd end, const std::string& peer, const PairConfig& config) {
    wireFd = end.get();
    wire = std::make_shared<hvx::test::WireLinkManager>(std::move(end), peer);
    wire->setRecordsSent(false);
    hvx::tunnel::UTunControllerDependencies dependencies;
    dependencies.interfaces =
        std::make_shared<platform::SystemVirtualInterfaceFactory>(platform::VirtualInterfaceBackend::tun);
    dependencies.makeLinkManager = wire->maker();
    dependencies.isInternalInstall = [] { return true; };
    dependencies.startsControlChannels = false;  // the flows under test are set up by hand
    controller = UTunController::create(std::move(dependencies));
    if (!controller) return "no controller";
    hvx::tunnel::UTunControllerSettings settings = controller->settings();
    settings.encryptionEnabled = config.encryption;
    settings.vifUseChannel = config.readPath == PairReadPath::channel;
    settings.vifShouldReadMultiple = config.readPath == PairReadPath::readMultiple;
    settings.vifMaxPendingPackets = 32;
    controller->setSettingsForTesting(settings);
    record = controller->setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(
                           peer, "unique-" + peer, std::nullopt)
                 .get();
    return record ? "" : "no record for " + peer;
  }

  std::shared_ptr<HVXGenericConnection> addFlow(int32_t protocol, uint16_t local, uint16_t remote) {
    auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", "com.example.pair", std::to_string(local));
    auto flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, protocol, false);
    flow->addressPair = HVXSockAddrWrapperPair(pairWithPort(record->localSA, local), pairWithPort(record->remoteSA, remote));
    flow->uint32Key = HVXDeviceConnectionInfo::portKey(local, remote);
    record->connectionsByID()[std::to_string(local)] = flow;
    SimpleUInt32ToObjectTable_SetObjectForKey(&record->connectionsTableByLocalRemotePortKey(), flow->uint32Key, flow);
    return flow;
  }

  // A socket bound to this device's end and connecting (without waiting) to the far end's.
  int openSocket(int type, uint16_t local, uint16_t remote) const {
    const int fd = ::socket(AF_INET6, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const HVXSockAddrWrapper from = pairWithPort(record->localSA, local);
    const HVXSockAddrWrapper to = pairWithPort(record->remoteSA, remote);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(from.sa6()), sizeof(sockaddr_in6)) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(to.sa6()), sizeof(sockaddr_in6)) != 0 &&
         errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

// One side's half of a flow pair: the ports crossed, the compression IDs (5 from a, 300 from b:
// both forms) and the keys the far side's half mirrors.
void pairOneSide(const std::shared_ptr<HVXGenericConnection>& flow, PairSide& side, const PairConfig& config,
                 bool isA, uint32_t ssrcBase) {
  const auto protocol = static_cast<uint8_t>(flow->protocol());
  const uint16_t local = flow->addressPair->localAddress().saPortHostOrder();
  const uint16_t remote = flow->addressPair->remoteAddress().saPortHostOrder();
  if (config.compression) {
    const uint16_t outgoingCID = isA ? 5 : 300;
    const uint16_t incomingCID = isA ? 300 : 5;
    HVXHCContext* out = nullptr;
    HVXHCContext* in = nullptr;
    HVXHC_CreateContext(&out, protocol, outgoingCID, local, remote, 0, 0);
    HVXHC_CreateContext(&in, protocol, incomingCID, remote, local, 0, 0);
    flow->compressionInfo().setLocalContext(out);
    flow->compressionInfo().setRemoteContext(in);
    flow->compressionInfo().localCID = outgoingCID;
    flow->compressionInfo().remoteCID = incomingCID;
    flow->compressionInfo().state = 2;
  }
  if (config.encryption) {
    std::vector<uint8_t> material(kHVXSRTPKeyMaterialLength);
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 13 + ssrcBase);
    const uint32_t sending = ssrcBase + (isA ? 1 : 2);
    const uint32_t receiving = ssrcBase + (isA ? 2 : 1);
    HVXSRTPSetup(flow->encryptionState(), material.data(), material.size(), isA ? 1 : 0, sending, 0, receiving, 0, 1);
    flow->encryptionEnabled = true;
    flow->SSRCSend = sending;
    flow->SSRCRecv = receiving;
    SimpleUInt32ToObjectTable_SetObjectForKey(&side.record->incomingEncryptionTableBySSRC(), receiving, flow);
  }
}

void pairFlows(const std::shared_ptr<HVXGenericConnection>& a, const std::shared_ptr<HVXGenericConnection>& b,
               PairSide& sideA, PairSide& sideB, const PairConfig& config, uint32_t ssrcBase) {
  pairOneSide(a, sideA, config, true, ssrcBase);
  pairOneSide(b, sideB, config, false, ssrcBase);
}

// Runs the transport thread and `pump` until `done` or `within`; waits on the descriptors that
// can make progress.
bool pairRunUntil(platform::TestEngine& engine, const std::vector<const PairSide*>& sides,
                  const std::function<bool()>& done, const std::function<void()>& pump, std::vector<int> fds,
                  Clock::duration within) {
  const auto deadline = Clock::now() + within;
  for (const PairSide* side : sides) {
    fds.push_back(side->wireFd);
    fds.push_back(side->record->watchedSocket);
  }
  while (!done()) {
    if (Clock::now() > deadline) return false;
    engine.runReady();
    pump();
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    ::poll(polls.data(), polls.size(), 2);
  }
  return true;
}

// Two controllers in one namespace, each with its TUN device, joined by the wire.
struct PairWorld {
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root{"hvx-utun-pair"};
  PairSide a;
  PairSide b;

  std::string make(const PairConfig& config) {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    auto [endA, endB] = hvx::test::WireLinkManager::makeWire();
    if (!endA.valid()) return "no wire";
    std::string failure = a.make(std::move(endA), "device-b", config);
    if (failure.empty()) failure = b.make(std::move(endB), "device-a", config);
    return failure;
  }
  ~PairWorld() {
    a.controller.reset();
    b.controller.reset();
    hvx::Instances::resetForTesting();
  }

  bool runUntil(const std::function<bool()>& done, const std::function<void()>& pump, std::vector<int> fds,
                Clock::duration within = kPairDeadline) {
    return pairRunUntil(engine, {&a, &b}, done, pump, std::move(fds), within);
  }
};

uint8_t pairPattern(size_t offset, uint8_t side) { return static_cast<uint8_t>(offset * 31 + offset / 4093 + side); }

// One TCP socket's bulk transfer: sends its pattern, then FIN unless told to stay open; checks
// every byte it receives.
struct PairBulkEnd {
  int fd = -1;
  uint8_t sendSide = 0;
  uint8_t receiveSide = 0;
  bool finishAfterSending = true;
  size_t sent = 0;
  size_t received = 0;
  bool mismatch = false;
  bool eof = false;
  int error = 0;

  void pump() {
    uint8_t chunk[16384];
    while (sent < kPairBulkBytes) {
      const size_t n = std::min(sizeof chunk, kPairBulkBytes - sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = pairPattern(sent + i, sendSide);
      const ssize_t w = ::send(fd, chunk, n, MSG_NOSIGNAL);
      if (w <= 0) {
        if (w < 0 && errno != EAGAIN && errno != ENOTCONN) error = errno;
        break;
      }
      sent += static_cast<size_t>(w);
      if (sent == kPairBulkBytes && finishAfterSending) ::shutdown(fd, SHUT_WR);
    }
    while (!eof) {
      const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r == 0) eof = true;
      if (r <= 0) {
        if (r < 0 && errno != EAGAIN && errno != ENOTCONN) error = errno;
        break;
      }
      for (ssize_t i = 0; i < r; ++i) mismatch |= chunk[i] != pairPattern(received + i, receiveSide);
      received += static_cast<size_t>(r);
    }
  }
};

NamespaceChildResult inPairNamespace(const hvx::test::NamespaceChildBody& body) {
  hvx::test::PrivateNamespaceOptions options;
  options.needsTunDevice = true;
  return hvx::test::runInPrivateNetworkNamespace(body, options);
}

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
    pairFlows(flowA, flowB, world.a, world.b, config, 0x100);
    PairBulkEnd endA{world.a.openSocket(SOCK_STREAM, kPairTCPPortA, kPairTCPPortB), 1, 2, true};
    PairBulkEnd endB{world.b.openSocket(SOCK_STREAM, kPairTCPPortB, kPairTCPPortA), 2, 1, false};
    if (!checks.check(endA.fd >= 0 && endB.fd >= 0, "sockets not opened")) return checks.failures();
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
          return error != 0;
        },
        [] {}, {endB.fd}, std::chrono::seconds(3));
    // A reset in CLOSE_WAIT closes the socket with EPIPE; one with a stale sequence number is ignored.
    tcp_info state{};
    socklen_t stateLength = sizeof state;
    ::getsockopt(endB.fd, IPPROTO_TCP, TCP_INFO, &state, &stateLength);
    checks.check(error == EPIPE && state.tcpi_state == TCP_CLOSE,
                 "b's socket was not reset: error " + std::to_string(error) + " state " +
                     std::to_string(state.tcpi_state));
    ::close(endA.fd);
    ::close(endB.fd);
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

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
    for (int i = 0; i < kDatagrams; ++i) {
      std::vector<uint8_t> datagram(1 + i * 60, static_cast<uint8_t>(i));
      ::send(udpA, datagram.data(), datagram.size(), 0);
      datagram.assign(datagram.size(), static_cast<uint8_t>(0x80 + i));
      ::send(udpB, datagram.data(), datagram.size(), 0);
    }
    int gotA = 0;
    int gotB = 0;
    bool wrong = false;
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
    checks.check(error == ECONNREFUSED, "the connect was not refused: " + std::to_string(error));
    ::close(refused);
    ::close(udpA);
    ::close(udpB);
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

namespace {

// Waits (bounded) for one byte from the other process.
bool pairAwaitByte(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &byte, 1) == 1;
}

// One device in this process: its controller on its TUN device, the flow, and a socket that
// sends and checks 4 MiB. Both processes connect before either runs its transport thread, so that
// the SYNs cross; each keeps running until the other has everything too.
std::string pairRunOneDevice(hvx::UniqueFd end, bool isA, int toOther, int fromOther) {
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root{isA ? "hvx-utun-pair-a" : "hvx-utun-pair-b"};
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  const PairConfig config{"both", true, true};
  PairSide side;
  std::string failure = side.make(std::move(end), isA ? "device-b" : "device-a", config);
  if (!failure.empty()) return failure;
  const uint16_t local = isA ? kPairTCPPortA : kPairTCPPortB;
  const uint16_t remote = isA ? kPairTCPPortB : kPairTCPPortA;
  auto flow = side.addFlow(IPPROTO_TCP, local, remote);
  pairOneSide(flow, side, config, isA, 0x300);
  const char ready = 1;
  if (::write(toOther, &ready, 1) != 1 || !pairAwaitByte(fromOther, 10000)) return "the other process is not ready";
  PairBulkEnd bulk{side.openSocket(SOCK_STREAM, local, remote), static_cast<uint8_t>(isA ? 1 : 2),
                   static_cast<uint8_t>(isA ? 2 : 1), true};
  if (bulk.fd < 0) return "socket not opened";
  const bool done = pairRunUntil(
      engine, {&side}, [&] { return bulk.sent == kPairBulkBytes && bulk.received == kPairBulkBytes && bulk.eof; },
      [&] { bulk.pump(); }, {bulk.fd}, kPairDeadline);
  if (::write(toOther, &ready, 1) != 1) failure = "cannot tell the other process";
  bool otherDone = false;
  pairRunUntil(
      engine, {&side},
      [&] {
        pollfd p{fromOther, POLLIN, 0};
        return otherDone = ::poll(&p, 1, 0) == 1;
      },
      [] {}, {fromOther}, std::chrono::seconds(5));
  if (!done) failure = "got " + std::to_string(bulk.received) + " of " + std::to_string(kPairBulkBytes);
  if (bulk.mismatch) failure = "bytes differ";
  ::close(bulk.fd);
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
    const pid_t pid = ::fork();
    if (pid == 0) {
      endA.reset();
      const std::string failure = pairRunOneDevice(std::move(endB), false, bToA[1], aToB[0]);
      if (!failure.empty()) std::fprintf(stderr, "device b: %s\n", failure.c_str());
      ::_exit(failure.empty() ? 0 : 1);
    }
    endB.reset();
    const std::string failure = pairRunOneDevice(std::move(endA), true, aToB[1], bToA[0]);
    checks.check(failure.empty(), "device a: " + failure);
    int status = -1;
    bool ended = false;
    for (int polls = 0; polls < 100 && !ended; ++polls) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      pollfd none{-1, 0, 0};
      if (!ended) ::poll(&none, 1, 100);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    checks.check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "device b ended with " + std::to_string(status));
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}
