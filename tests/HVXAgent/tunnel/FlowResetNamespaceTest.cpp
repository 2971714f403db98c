#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/HVXDeviceConnectionInfo.h"
#include "HVXAgent/tunnel/HVXGenericConnection.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "HVXAgent/tunnel/packets/HVXInternetChecksum.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"
#include "platform/vif/SystemVirtualInterfaceFactory.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

constexpr uint16_t kFlowResetLocalPort = 2000;
constexpr uint16_t kFlowResetRemotePort = 1025;
// The peer's SYN uses up one sequence number, so the next one the kernel expects from it is 7001.
constexpr uint32_t kFlowResetPeerSequence = 7000;

// The fe80 addresses are link-local and mean nothing without an interface, so the scope must be
// the index of the TUN interface for bind and connect to work.
sockaddr_in6 flowResetAddress(const char* text, uint16_t port, uint32_t scope) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_scope_id = scope;
  inet_pton(AF_INET6, text, &sa.sin6_addr);
  return sa;
}

// Reads a number in network byte order. The bytes are widened before shifting, as a shift by 24 in
// a signed int could overflow.
uint32_t flowResetRead32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Waits (bounded) for a TCP segment to the remote port on the interface; its sequence number.
std::optional<uint32_t> flowResetAwaitSegment(platform::VirtualInterface& vif, int watched, uint8_t flags) {
  std::optional<uint32_t> sequence;
  vif.setIPPayloadHandler([&](const platform::VirtualInterface::IPPayload& payload) {
    // 20 bytes is the shortest TCP header, so the reads of the port, flag and sequence bytes below
    // stay inside the payload.
    if (payload.upperProtocol != IPPROTO_TCP || payload.length < 20) return;
    const uint16_t destination = static_cast<uint16_t>((payload.bytes[2] << 8) | payload.bytes[3]);
    // Each bit in the mask has to be set, while further flags in the segment do not matter.
    if (destination == kFlowResetRemotePort && (payload.bytes[13] & flags) == flags)
      sequence = flowResetRead32(payload.bytes + 4);
  });
  // 50 turns of up to 100 ms bound the wait to about five seconds on a silent interface.
  for (int turn = 0; turn < 50 && !sequence; ++turn) {
    pollfd p{watched, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) vif.readIPPayloads();
  }
  return sequence;
}

// A local TCP socket connected through a TUN device to a peer the test plays (its SYN-ACK
// carries kFlowResetPeerSequence), and the flow the daemon would hold for it.
struct FlowResetConnection {
  std::shared_ptr<platform::VirtualInterface> vif;
  int watched = -1;
  int sock = -1;
  sockaddr_in6 local{};
  sockaddr_in6 remote{};
  uint32_t localSyn = 0;
};

bool flowResetConnect(platform::SystemVirtualInterfaceFactory& factory, hvx::test::NamespaceChildChecks& checks,
                      FlowResetConnection& connection) {
  std::string error;
  connection.vif = factory.create("utunreset0", &error);
  if (!checks.check(connection.vif != nullptr, "no TUN device: " + error)) return false;
  platform::VirtualInterface& vif = *connection.vif;
  const uint32_t index = vif.index();
  connection.local = flowResetAddress("fe80::1", kFlowResetLocalPort, index);
  connection.remote = flowResetAddress("fe80::2", kFlowResetRemotePort, index);
  platform::VirtualInterfaceAddress address;
  address.address = connection.local.sin6_addr;
  checks.check(vif.addAddress(address) == 0, "address");
  checks.check(vif.setUp(true) == 0, "up");
  connection.watched = vif.duplicateSocket();

  connection.sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  checks.check(::bind(connection.sock, reinterpret_cast<const sockaddr*>(&connection.local), sizeof connection.local) == 0,
               "bind");
  ::connect(connection.sock, reinterpret_cast<const sockaddr*>(&connection.remote), sizeof connection.remote);
  const std::optional<uint32_t> syn = flowResetAwaitSegment(vif, connection.watched, 0x02);
  if (!checks.check(syn.has_value(), "no SYN on the interface")) return false;
  connection.localSyn = *syn;

  uint8_t synAck[20];
  makeTCPReset(synAck, connection.remote.sin6_addr, connection.local.sin6_addr, kFlowResetRemotePort,
               kFlowResetLocalPort, kFlowResetPeerSequence, *syn + 1);
  synAck[13] = 0x12;  // SYN|ACK
  synAck[14] = 0xff;
  synAck[15] = 0xff;
  synAck[16] = synAck[17] = 0;
  const uint16_t checksum = computeTCPChecksum(connection.remote.sin6_addr, connection.local.sin6_addr, synAck, 20);
  synAck[16] = static_cast<uint8_t>(checksum >> 8);
  synAck[17] = static_cast<uint8_t>(checksum);
  checks.check(vif.writeIPPayload(connection.remote, connection.local, IPPROTO_TCP, std::span<const uint8_t>(synAck, 20)) ==
                   0,
               "SYN-ACK write");
  pollfd writable{connection.sock, POLLOUT, 0};
  int soError = -1;
  socklen_t soLength = sizeof soError;
  return checks.check(::poll(&writable, 1, 3000) == 1 &&
                          ::getsockopt(connection.sock, SOL_SOCKET, SO_ERROR, &soError, &soLength) == 0 && soError == 0,
                      "not connected: " + std::to_string(soError));
}

std::shared_ptr<HVXGenericConnection> flowResetFlow(const FlowResetConnection& connection) {
  auto flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(
      HVXGenericConnectionID::idWithAccountServiceName("acct", "svc", "stream"), IPPROTO_TCP, false);
  flow->addressPair = HVXSockAddrWrapperPair(HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&connection.local)),
                                             HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&connection.remote)));
  flow->expectedNextIncomingSequenceNumber = kFlowResetPeerSequence + 1;
  flow->expectedNextOutgoingSequenceNumber = connection.localSyn + 1;
  return flow;
}

// Removes the flow and waits (bounded) for what the local socket reads: ECONNRESET once reset.
bool flowResetRemoveAndExpectReset(const std::shared_ptr<HVXGenericConnection>& flow, FlowResetConnection& connection,
                                   hvx::test::NamespaceChildChecks& checks) {
  auto record = HVXDeviceConnectionInfo::init();
  record->vifRef = connection.vif;
  record->connectionsByID()["stream"] = flow;
  hvx::tunnel::removeConnectionFromDeviceConnectionInfo(flow, *record, hvx::tunnel::kUTunRemoveCodeClose,
                                                        "closeSocketWithOptions called");
  pollfd readable{connection.sock, POLLIN, 0};
  ::poll(&readable, 1, 3000);
  char byte = 0;
  const ssize_t got = ::recv(connection.sock, &byte, 1, 0);
  const int recvError = errno;
  return checks.check(got == -1 && recvError == ECONNRESET,
                      "recv " + std::to_string(got) + " errno " + std::strerror(recvError));
}

void flowResetClose(FlowResetConnection& connection) {
  ::close(connection.sock);
  ::close(connection.watched);
  if (connection.vif) connection.vif->invalidate();
}

}  // namespace

// A real local TCP socket, connected through a TUN device to a peer the test plays, sees the
// reset that removing its flow writes as ECONNRESET.
TEST(FlowResetNamespaceTest, RemovingATCPFlowResetsTheLocalSocket) {
  hvx::test::PrivateNamespaceOptions options;
  options.needsTunDevice = true;
  const hvx::test::NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace(
      [] {
        hvx::test::NamespaceChildChecks checks;
        hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
        platform::TestEngine engine;
        platform::SystemVirtualInterfaceFactory factory(platform::VirtualInterfaceBackend::tun);
        FlowResetConnection connection;
        if (!flowResetConnect(factory, checks, connection)) return checks.failures();
        flowResetRemoveAndExpectReset(flowResetFlow(connection), connection, checks);
        flowResetClose(connection);
        return checks.failures();
      },
      options);
  EXPECT_TRUE(result.passed()) << result.failure;
}

// When the tunnel's tracking has lost count (the peer's bytes it never carried), the reset from
// the tracked numbers falls outside the socket's window; the one from the socket's own numbers,
// which the daemon (here root in the namespace) reads with the right to repair sockets, still
// resets it. The flow's description shows the socket's TCP state.
TEST(FlowResetNamespaceTest, TheSocketsOwnSequenceNumbersResetItWhenTheTrackedOnesAreStale) {
  hvx::test::PrivateNamespaceOptions options;
  options.needsTunDevice = true;
  const hvx::test::NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace(
      [] {
        hvx::test::NamespaceChildChecks checks;
        hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
        platform::TestEngine engine;
        platform::SystemVirtualInterfaceFactory factory(platform::VirtualInterfaceBackend::tun);
        FlowResetConnection connection;
        if (!flowResetConnect(factory, checks, connection)) return checks.failures();
        std::shared_ptr<HVXGenericConnection> flow = flowResetFlow(connection);
        flow->expectedNextIncomingSequenceNumber += 0x40000000;  // far outside the receive window
        flow->sdCopy = ::fcntl(connection.sock, F_DUPFD_CLOEXEC, 0);
        const std::string description = flow->description();
        checks.check(description.find(" tcp established rtt ") != std::string::npos, "description: " + description);
        flowResetRemoveAndExpectReset(flow, connection, checks);
        flowResetClose(connection);
        return checks.failures();
      },
      options);
  EXPECT_TRUE(result.passed()) << result.failure;
}
