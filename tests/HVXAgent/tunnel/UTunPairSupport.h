/*
 * Sends kernel socket traffic through tunnel controllers that are joined by a wire, and checks
 * every byte that arrives. PairWorld builds both sides in one process; a test then adds a flow on
 * each side, mirrors the two with pairFlows and opens sockets on the tunnel addresses. The run
 * loop takes turns between transport work and the test's own pump, usually PairBulkEnd's, until a
 * condition holds or time runs out. Flows must be added and paired before traffic starts, since
 * the controllers are told not to start control channels.
 */
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"
#include "HVXAgent/tunnel/packets/HVXSRTP.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/SystemVirtualInterfaceFactory.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/wirelink/WireLinkManager.h"

// Two tunnel controllers over TUN devices joined by the wire: the devices, their hand-made flows
// (compression and encryption mirrored), a bounded run loop and a checked TCP bulk transfer.
namespace hvx::test::tunnel {

using PairClock = std::chrono::steady_clock;


inline constexpr uint16_t kPairTCPPortA = 40000;
inline constexpr uint16_t kPairTCPPortB = 40001;
inline constexpr uint16_t kPairUDPPortA = 41000;
inline constexpr uint16_t kPairUDPPortB = 41001;
// 4194304 bytes in each direction, which is 256 full chunks of PairBulkEnd::pump.
inline constexpr size_t kPairBulkBytes = 4u << 20;
inline constexpr auto kPairDeadline = std::chrono::seconds(22);

// PairSide::make turns this into two settings: channel sets vifUseChannel, readMultiple sets
// vifShouldReadMultiple, and singlePackets leaves both off.
enum class PairReadPath { channel, readMultiple, singlePackets };

// readPath comes last with a default, so a test may list just the name and the two switches.
struct PairConfig {
  const char* name;
  bool compression;
  bool encryption;
  PairReadPath readPath = PairReadPath::channel;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// PairConfig.
inline void PrintTo(const PairConfig& c, std::ostream* os) { *os << c.name; }

// Copies the whole address and changes only the port: the scope is kept, without which a
// link-local address cannot be bound. The address must be IPv6.
inline HVXSockAddrWrapper pairWithPort(const HVXSockAddrWrapper& address, uint16_t port) {
  sockaddr_in6 sa = *address.sa6();
  sa.sin6_port = htons(port);
  return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&sa));
}

// One device of the pair: its controller over TUN devices, its wire end and the record it keeps
// for the other device.
struct PairSide {
  std::shared_ptr<hvx::test::WireLinkManager> wire;
  std::shared_ptr<hvx::tunnel::UTunController> controller;
  // Not owned. It is valid only while the controller keeps the record, so it must not be used
  // after the controller is released.
  HVXDeviceConnectionInfo* record = nullptr;
  // Borrowed for polling; the wire link manager owns the descriptor.
  int wireFd = -1;

  // Returns an empty string on success, otherwise what failed.
  std::string make(hvx::UniqueFd end, const std::string& peer, const PairConfig& config) {
    // Read before the move below, which leaves `end` empty.
    wireFd = end.get();
    wire = std::make_shared<hvx::test::WireLinkManager>(std::move(end), peer);
    wire->setRecordsSent(false);
    hvx::tunnel::UTunControllerDependencies dependencies;
    dependencies.interfaces =
        std::make_shared<platform::SystemVirtualInterfaceFactory>(platform::VirtualInterfaceBackend::tun);
    dependencies.makeLinkManager = wire->maker();
    dependencies.isInternalInstall = [] { return true; };
    dependencies.startsControlChannels = false;  // the flows under test are set up by hand
    controller = hvx::tunnel::UTunController::create(std::move(dependencies));
    if (!controller) return "no controller";
    hvx::tunnel::UTunControllerSettings settings = controller->settings();
    settings.encryptionEnabled = config.encryption;
    settings.vifUseChannel = config.readPath == PairReadPath::channel;
    settings.vifShouldReadMultiple = config.readPath == PairReadPath::readMultiple;
    settings.vifMaxPendingPackets = 32;
    controller->setSettingsForTesting(settings);
    // Comes after the settings, so that the set-up already runs with the chosen read path. The
    // returned shared pointer is dropped at once and only the raw one is kept.
    record = controller->setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(
                           peer, "unique-" + peer, std::nullopt)
                 .get();
    return record ? "" : "no record for " + peer;
  }

  // The far side needs the same call with the ports swapped: 40000, 40001 on one and 40001, 40000
  // on the other. The record must exist, as its addresses are used.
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
    // A TCP connect on a non-blocking socket normally reports EINPROGRESS, because the handshake
    // needs the run loop to carry its packets. The fixed local port makes the packets match the
    // flow's port key.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(from.sa6()), sizeof(sockaddr_in6)) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(to.sa6()), sizeof(sockaddr_in6)) != 0 &&
         errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
  }
};

// One side's half of a flow pair: the ports crossed, the compression IDs (5 from a, 300 from b:
// both forms) and the keys the far side's half mirrors.
inline void pairOneSide(const std::shared_ptr<HVXGenericConnection>& flow, PairSide& side, const PairConfig& config,
                 bool isA, uint32_t ssrcBase) {
  const auto protocol = static_cast<uint8_t>(flow->protocol());
  const uint16_t local = flow->addressPair->localAddress().saPortHostOrder();
  const uint16_t remote = flow->addressPair->remoteAddress().saPortHostOrder();
  if (config.compression) {
    // One side's outgoing ID is the other's incoming one: a sends with 5 and b looks up 5, b sends
    // with 300 and a looks up 300.
    const uint16_t outgoingCID = isA ? 5 : 300;
    const uint16_t incomingCID = isA ? 300 : 5;
    HVXHCContext* out = nullptr;
    HVXHCContext* in = nullptr;
    HVXHC_CreateContext(&out, protocol, outgoingCID, local, remote, 0, 0);
    // Ports are given as they stand in the packet, so this context matches the far side's outgoing
    // one: 40001 to 40000 on a, for what b sends.
    HVXHC_CreateContext(&in, protocol, incomingCID, remote, local, 0, 0);
    flow->compressionInfo().setLocalContext(out);
    flow->compressionInfo().setRemoteContext(in);
    flow->compressionInfo().localCID = outgoingCID;
    flow->compressionInfo().remoteCID = incomingCID;
    flow->compressionInfo().state = 2;
  }
  if (config.encryption) {
    std::vector<uint8_t> material(kHVXSRTPKeyMaterialLength);
    // Both halves derive the same bytes from the base. Only its low 8 bits count, so bases 256
    // apart give equal keys.
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 13 + ssrcBase);
    // With base 100, a sends as 101 and receives as 102, and b the reverse. Flow pairs on the same
    // two sides need different bases, or they would claim the same key in the SSRC table.
    const uint32_t sending = ssrcBase + (isA ? 1 : 2);
    const uint32_t receiving = ssrcBase + (isA ? 2 : 1);
    HVXSRTPSetup(flow->encryptionState(), material.data(), material.size(), isA ? 1 : 0, sending, 0, receiving, 0, 1);
    flow->encryptionEnabled = true;
    flow->SSRCSend = sending;
    flow->SSRCRecv = receiving;
    SimpleUInt32ToObjectTable_SetObjectForKey(&side.record->incomingEncryptionTableBySSRC(), receiving, flow);
  }
}

// The first flow must belong to sideA and the second to sideB; the same config and base must reach
// both halves, or neither could read the other's packets.
inline void pairFlows(const std::shared_ptr<HVXGenericConnection>& a, const std::shared_ptr<HVXGenericConnection>& b,
               PairSide& sideA, PairSide& sideB, const PairConfig& config, uint32_t ssrcBase) {
  pairOneSide(a, sideA, config, true, ssrcBase);
  pairOneSide(b, sideB, config, false, ssrcBase);
}

// Runs the transport thread and `pump` until `done` or `within`; waits on the descriptors that
// can make progress.
inline bool pairRunUntil(platform::TestEngine& engine, const std::vector<const PairSide*>& sides,
                  const std::function<bool()>& done, const std::function<void()>& pump, std::vector<int> fds,
                  PairClock::duration within) {
  const auto deadline = PairClock::now() + within;
  // The descriptors are collected once, so each side needs its record by now, and a watched socket
  // replaced during the run is not picked up.
  for (const PairSide* side : sides) {
    fds.push_back(side->wireFd);
    fds.push_back(side->record->watchedSocket);
  }
  // The condition is tested before the deadline: one that already holds returns true without
  // running anything, and one met in the last round still counts.
  while (!done()) {
    if (PairClock::now() > deadline) return false;
    engine.runReady();
    pump();
    std::vector<pollfd> polls;
    // Only readability is waited for. Room to send and timers do not end the wait, so its 2 ms
    // limit gives them their next turn.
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
    engine.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    auto [endA, endB] = hvx::test::WireLinkManager::makeWire();
    if (!endA.valid()) return "no wire";
    // The names are crossed, as each side is told its peer: a keeps a record for device-b.
    std::string failure = a.make(std::move(endA), "device-b", config);
    // The second side is built only if the first succeeded, so the first failure is the one
    // returned.
    if (failure.empty()) failure = b.make(std::move(endB), "device-a", config);
    return failure;
  }
  // The controllers go first, while the engine, the wires and the shared instances they may use
  // still exist.
  ~PairWorld() {
    a.controller.reset();
    b.controller.reset();
    hvx::Instances::resetForTesting();
  }

  bool runUntil(const std::function<bool()>& done, const std::function<void()>& pump, std::vector<int> fds,
                PairClock::duration within = kPairDeadline) {
    return pairRunUntil(engine, {&a, &b}, done, pump, std::move(fds), within);
  }
};

// The first term repeats every 256 bytes; the division breaks that, so a lost or doubled block
// shows. For side 1, offsets 0 and 256 both give 1, but offset 4096 gives 2. The side keeps the
// two directions apart.
inline uint8_t pairPattern(size_t offset, uint8_t side) { return static_cast<uint8_t>(offset * 31 + offset / 4093 + side); }

// One TCP socket's bulk transfer: sends its pattern, then FIN unless told to stay open; checks
// every byte it receives.
struct PairBulkEnd {
  int fd = -1;
  uint8_t sendSide = 0;
  uint8_t receiveSide = 0;
  bool finishAfterSending = true;
  size_t sendBytes = kPairBulkBytes;     // what this end sends ...
  // pump does not stop at this number; the test's own condition compares it with `received`.
  size_t receiveBytes = kPairBulkBytes;  // ... and expects from the other
  size_t sent = 0;
  size_t received = 0;
  bool mismatch = false;
  bool eof = false;
  int error = 0;

  // Moves as much as the socket takes and offers now, then returns, so the descriptor must be
  // non-blocking or the run loop would stall. Progress is kept in the members between calls.
  void pump() {
    uint8_t chunk[16384];
    while (sent < sendBytes) {
      const size_t n = std::min(sizeof chunk, sendBytes - sent);
      // Computed from the total sent, so a partial send resumes at the right byte: after 1000 of
      // 16384 bytes, the next chunk starts at pattern offset 1000.
      for (size_t i = 0; i < n; ++i) chunk[i] = pairPattern(sent + i, sendSide);
      const ssize_t w = ::send(fd, chunk, n, MSG_NOSIGNAL);
      if (w <= 0) {
        // A full buffer or an unfinished connect is normal and is retried on the next pump. Other
        // errors are kept for the test, the latest one winning.
        if (w < 0 && errno != EAGAIN && errno != ENOTCONN) error = errno;
        break;
      }
      sent += static_cast<size_t>(w);
      // Closes the sending half only, so receiving goes on. With sendBytes 0 the loop never runs
      // and no FIN is sent.
      if (sent == sendBytes && finishAfterSending) ::shutdown(fd, SHUT_WR);
    }
    while (!eof) {
      const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r == 0) eof = true;
      if (r <= 0) {
        if (r < 0 && errno != EAGAIN && errno != ENOTCONN) error = errno;
        break;
      }
      // Once set, the mismatch stays set, whatever arrives later.
      for (ssize_t i = 0; i < r; ++i) mismatch |= chunk[i] != pairPattern(received + static_cast<size_t>(i), receiveSide);
      received += static_cast<size_t>(r);
    }
  }
};


// Waits (bounded) for one byte from the other process.
inline bool pairAwaitByte(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  // False on a timeout, and also when the other process closes its end: poll then reports the
  // descriptor, but read returns 0.
  return ::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &byte, 1) == 1;
}


}  // namespace hvx::test::tunnel
