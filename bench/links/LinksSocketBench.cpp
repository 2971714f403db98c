// The links' data paths over loopback sockets in the release tree: a UDP datagram of 64 to 1400
// bytes sent by one UDP link and received by another, against raw send / recvmsg (with the same
// control area) on the same sockets; a packet sent over a TCP link in plain and in record mode,
// echoed by the peer and cut and handed up by the link, against the same bytes over raw
// loopback TCP.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/tcp/HVXTCPLink.h"
#include "HVXAgent/links/tcp/HVXTCPRecordFlights.h"
#include "HVXAgent/links/udp/HVXUDPControlMessages.h"
#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/SystemInterfaceProvider.h"
#include "platform/runtime/TestEngine.h"

namespace {

// Times packets crossing loopback sockets through UDP and TCP links, beside raw socket calls
// moving the same amount of data. This delegate counts what the links hand up, and the link
// benchmarks compare its count with the number of iterations to notice lost packets. The UDP pair
// sends from one link to the other; the TCP link talks to a plain socket that returns what it
// reads. One thread plays both ends, so a send has to come before the matching wait and read.
class LinksBenchDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    ++packets;
    bytes += static_cast<uint64_t>(packet->length);
    return true;
  }
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

sockaddr_in linksBenchLoopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is given in host order and converted here. Port 0 lets the kernel choose a free one
  // at bind.
  address.sin_port = htons(port);
  return address;
}

void linksBenchWaitReadable(int fd) {
  // Waits at most 1000 ms and does not tell the caller whether data came; the read that follows
  // finds that out.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);
}

// Two UDP links on loopback, each connected to the other.
struct LinksBenchUDPPair {
  LinksBenchUDPPair() {
    // Installed before the links open their sockets, so it is in place for whatever they ask of
    // it.
    hvx::Instances::installForTesting<platform::InterfaceProvider>(
        std::make_shared<platform::SystemInterfaceProvider>(std::map<std::string, platform::InterfaceKinds>{}));
    for (auto* link : {&sender, &receiver}) {
      *link = HVXUDPLink::initWithDeviceUniqueIDCbuuid("device", "peer");
      (*link)->setDelegate(delegate);
      (*link)->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(0, false, true, false);
    }
    // The ports can be read once both sockets are open, so the destinations are set in a second
    // step, each link getting the other's port.
    const sockaddr_in toReceiver = linksBenchLoopback(receiver->localAddress().saPortHostOrder());
    const sockaddr_in toSender = linksBenchLoopback(sender->localAddress().saPortHostOrder());
    sender->setDestinationAddressIsFixedDestinationFromAddress(
        HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&toReceiver)), false, std::nullopt);
    receiver->setDestinationAddressIsFixedDestinationFromAddress(
        HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&toSender)), false, std::nullopt);
  }
  ~LinksBenchUDPPair() {
    // The links are shut down while the engine and the installed instances still exist.
    sender->invalidate();
    receiver->invalidate();
    hvx::Instances::resetForTesting();
  }
  platform::TestEngine engine;
  std::shared_ptr<LinksBenchDelegate> delegate = std::make_shared<LinksBenchDelegate>();
  std::shared_ptr<HVXUDPLink> sender;
  std::shared_ptr<HVXUDPLink> receiver;
};

void BM_UDPLinkSendReceive(benchmark::State& state) {
  LinksBenchUDPPair pair;
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(15));
  // Marks the buffer as the benchmark's own, so the link does not release it and the same packet
  // can be sent again in the next round.
  packet->callerOwned = 1;
  packet->length = state.range(0);
  std::memset(packet->data, 'u', static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    pair.sender->sendPacketBufferToDeviceUniqueIDCbuuid(packet.get(), std::nullopt, std::nullopt);
    linksBenchWaitReadable(pair.receiver->socket());
    // Called directly and not through the engine, so the figure holds the link's work without
    // event dispatch.
    pair.receiver->_processIncomingPacket();
  }
  if (pair.delegate->packets != static_cast<uint64_t>(state.iterations())) state.SkipWithError("datagrams lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_UDPLinkSendReceive_Baseline(benchmark::State& state) {
  // Uses the links' own sockets, so both figures share the same socket settings. The send below
  // names no address and relies on the pair's constructor having given the socket its destination.
  LinksBenchUDPPair pair;
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 'u');
  std::vector<uint8_t> in(8192);
  uint64_t received = 0;
  for (auto _ : state) {
    ::send(pair.sender->socket(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    linksBenchWaitReadable(pair.receiver->socket());
    // Aligned for cmsghdr because the kernel writes control messages with that layout into it.
    alignas(cmsghdr) uint8_t control[kHVXUDPControlAreaSize];
    sockaddr_storage from{};
    iovec vector{in.data(), in.size()};
    // Built afresh per round, because recvmsg overwrites the name and control lengths with the
    // sizes it filled in.
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps a lost datagram from blocking the benchmark; the round then goes
    // uncounted, and the check after the loop reports it.
    if (::recvmsg(pair.receiver->socket(), &message, MSG_DONTWAIT) > 0) ++received;
  }
  if (received != static_cast<uint64_t>(state.iterations())) state.SkipWithError("datagrams lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A STUN-shaped packet of `size` bytes and the rule that cuts it.
std::string linksBenchPacket(size_t size) {
  // size has to be at least 20, because bytes 2 and 3 hold size - 20, high byte first. For 1400
  // that is 1380, stored as 5 and 100.
  std::string packet(size, 't');
  packet[0] = 0x01;
  packet[1] = 0x01;
  packet[2] = static_cast<char>((size - 20) >> 8);
  packet[3] = static_cast<char>((size - 20) & 0xff);
  return packet;
}

int64_t linksBenchLength(HVXLinkPacketBuffer* packet, bool*) {
  // Fewer than 20 bytes give -1. Otherwise this undoes linksBenchPacket: 5 and 100 make 1380, and
  // adding 20 gives 1400 again.
  if (packet->length < 20) return -1;
  return ((int64_t{packet->data[2]} << 8) | packet->data[3]) + 20;
}

bool linksBenchReadExactly(int fd, uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    // A stream may deliver the bytes in pieces, so reading goes on until count is reached. A
    // closed connection or an error ends it with false, leaving what came so far in out.
    const ssize_t n = ::recv(fd, out + done, count - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A TCP link connected over loopback to a peer socket of the benchmark's; record mode with the
// pseudo-handshake played by the peer.
struct LinksBenchTCPConnection {
  explicit LinksBenchTCPConnection(bool recordMode) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bound to port 0; getsockname then writes the chosen port back into address, which becomes
    // the link's remote address.
    sockaddr_in address = linksBenchLoopback(0);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    link = HVXTCPLink::initWithDeviceUniqueIDCbuuidIsSSLGetPacketLength("device", "relay", recordMode, linksBenchLength);
    link->setDelegate(delegate);
    sockaddr_in local = linksBenchLoopback(0);
    std::memcpy(&localAddress, &local, sizeof local);
    std::memcpy(&remoteAddress, &address, sizeof address);
    // The callback sets ready on error 0 alone. After a failure it stays false, which
    // linksBenchTCPRoundTrip checks before it sends.
    link->connectLocalAddressPortRangeRemoteAddressClientUUIDCompletionHandler(
        0, &localAddress, 0, reinterpret_cast<sockaddr*>(&remoteAddress), {}, [this](int error) { ready = error == 0; });
    // Blocks while the engine stands still, so it relies on the call above having already started
    // the connect.
    peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    engine.runUntil([this] { return !link->connections() || link->connections()->connecting == false; }, 5);
    if (recordMode) {
      // Sized for the second flight and used for the opening one too, which therefore must not be
      // longer.
      std::vector<uint8_t> flight(kHVXTCPClientSecondFlightSize);
      // The condition stays false, so the engine runs for the full 0.05. That gives the link time
      // to write its flight before the peer's blocking read stops this thread.
      engine.runUntil([] { return false; }, 0.05);
      linksBenchReadExactly(peer, flight.data(), kHVXTCPClientOpeningFlightSize);
      // The peer keeps a fixed order: read the opening flight, send hello, read the second flight,
      // send finish. The engine runs between the steps because the link shares this thread.
      const uint8_t hello[] = {22, 3, 1, 0, 4, 2, 0, 0, 0, 22, 3, 1, 0, 4, 14, 0, 0, 0};
      ::send(peer, hello, sizeof hello, MSG_NOSIGNAL);
      engine.runUntil([] { return false; }, 0.05);
      linksBenchReadExactly(peer, flight.data(), kHVXTCPClientSecondFlightSize);
      const uint8_t finish[] = {20, 3, 1, 0, 1, 1, 22, 3, 1, 0, 4, 20, 0, 0, 0};
      ::send(peer, finish, sizeof finish, MSG_NOSIGNAL);
    }
    engine.runUntil([this] { return ready; }, 5);
  }
  ~LinksBenchTCPConnection() {
    // The link is shut down before its peer socket closes, while the engine and the delegate are
    // still there.
    link->invalidate();
    ::close(peer);
    ::close(listener);
  }

  platform::TestEngine engine;
  std::shared_ptr<LinksBenchDelegate> delegate = std::make_shared<LinksBenchDelegate>();
  std::shared_ptr<HVXTCPLink> link;
  sockaddr_storage localAddress{};
  sockaddr_storage remoteAddress{};
  int listener = -1;
  int peer = -1;
  bool ready = false;
};

// One packet out over the link, echoed by the peer, cut and handed up by the link.
void linksBenchTCPRoundTrip(benchmark::State& state, bool recordMode) {
  LinksBenchTCPConnection connection(recordMode);
  if (!connection.ready) {
    state.SkipWithError("the link did not connect");
    return;
  }
  const std::string bytes = linksBenchPacket(static_cast<size_t>(state.range(0)));
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(15));
  packet->callerOwned = 1;
  packet->length = static_cast<int64_t>(bytes.size());
  std::memcpy(packet->data, bytes.data(), bytes.size());
  // The packet carries the same two addresses that the link was connected with.
  packet->localAddress = connection.localAddress;
  packet->remoteAddress = connection.remoteAddress;
  // In record mode the peer has to read the record header as well; bytes left in the stream would
  // shift the next round.
  const size_t onWire = bytes.size() + (recordMode ? kHVXTCPDataRecordHeaderSize : 0);
  std::vector<uint8_t> echo(onWire);
  HVXTCPConnection_* tcp = connection.link->connections();
  for (auto _ : state) {
    connection.link->sendPacketBufferToDeviceUniqueIDCbuuid(packet.get(), std::nullopt, std::nullopt);
    linksBenchReadExactly(connection.peer, echo.data(), onWire);
    ::send(connection.peer, echo.data(), onWire, MSG_NOSIGNAL);
    // Taken after the echo is sent, yet nothing is missed, because the link reads inside the loop
    // below on this same thread. A packet may need several reads, so the loop goes on until the
    // count moves or the connection is invalidated.
    const uint64_t before = connection.delegate->packets;
    while (connection.delegate->packets == before && !tcp->invalidated) {
      linksBenchWaitReadable(tcp->socket);
      HVXTCPConnectionRead(tcp);
    }
  }
  if (connection.delegate->packets != static_cast<uint64_t>(state.iterations())) state.SkipWithError("packets lost");
  // Counts the packet's bytes once per round, without the record header or the way back.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_TCPLinkPlainRoundTrip(benchmark::State& state) { linksBenchTCPRoundTrip(state, false); }
void BM_TCPLinkRecordRoundTrip(benchmark::State& state) { linksBenchTCPRoundTrip(state, true); }

// The same bytes over a raw loopback TCP pair: out, echoed, read back.
void linksBenchRawTCP(benchmark::State& state, size_t framing) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = linksBenchLoopback(0);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 4);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // The connect below can return before accept is called, because the kernel completes it into the
  // listen queue.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // framing adds the length of a record header, so the raw pair moves as many bytes as the link
  // does in the matching mode.
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)) + framing, 't');
  std::vector<uint8_t> echo(bytes.size());
  for (auto _ : state) {
    ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The sends are small enough for the socket buffer, so they return before the other end reads
    // and one thread can serve both ends in turn.
    linksBenchReadExactly(peer, echo.data(), echo.size());
    ::send(peer, echo.data(), echo.size(), MSG_NOSIGNAL);
    linksBenchReadExactly(client, echo.data(), echo.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  ::close(peer);
  ::close(client);
  ::close(listener);
}

void BM_TCPLinkPlainRoundTrip_Baseline(benchmark::State& state) { linksBenchRawTCP(state, 0); }
void BM_TCPLinkRecordRoundTrip_Baseline(benchmark::State& state) {
  linksBenchRawTCP(state, kHVXTCPDataRecordHeaderSize);
}

}  // namespace

BENCHMARK(BM_UDPLinkSendReceive)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(BM_UDPLinkSendReceive_Baseline)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(BM_TCPLinkPlainRoundTrip)->Arg(64)->Arg(1400);
BENCHMARK(BM_TCPLinkPlainRoundTrip_Baseline)->Arg(64)->Arg(1400);
BENCHMARK(BM_TCPLinkRecordRoundTrip)->Arg(64)->Arg(1400);
BENCHMARK(BM_TCPLinkRecordRoundTrip_Baseline)->Arg(64)->Arg(1400);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
