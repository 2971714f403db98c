#include <arpa/inet.h>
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

#include "HVXAgent/links/tcp/HVXTCPLink.h"
#include "HVXAgent/links/tcp/HVXTCPRecordFlights.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/links/tcp/TCPLinkTestSupport.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

using hvx::test::NamespaceChildChecks;
using hvx::test::receiveFromPeerChild;
using hvx::test::sendToPeerChild;
using hvx::test::VethNamespacePair;
using hvx::test::tcplink::channelData;
using hvx::test::tcplink::dataRecord;
using hvx::test::tcplink::record;
using hvx::test::tcplink::RecordingTCPLinkDelegate;
using hvx::test::tcplink::stunOrChannelDataLength;
using hvx::test::tcplink::stunPacket;

constexpr int kTCPPeerWaitMs = 5000;

sockaddr_storage tcpPeerAddress(const std::string& address, uint16_t port) {
  sockaddr_storage storage{};
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
  }
  return storage;
}

uint16_t tcpPeerPortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

socklen_t tcpPeerLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A TCP socket bound (and listening, when asked) at `address`:`port`; -1 on failure.
int tcpPeerBound(const std::string& address, uint16_t port, bool listening, uint16_t* boundPort = nullptr) {
  sockaddr_storage storage = tcpPeerAddress(address, port);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = tcpPeerLength(storage);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      (listening && ::listen(fd, 8) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (boundPort) *boundPort = tcpPeerPortOf(storage);
  return fd;
}

// Exactly `count` bytes within the wait, or none (also at the end of the stream).
std::optional<std::string> tcpPeerReadExactly(int fd, size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kTCPPeerWaitMs) != 1) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
    if (n <= 0) return std::nullopt;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

bool tcpPeerWrite(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until the client closes (or the wait runs out), echoing what came when asked.
void tcpPeerDrain(int fd, bool echo) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kTCPPeerWaitMs) != 1) return;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    if (echo) tcpPeerWrite(fd, std::string(chunk, static_cast<size_t>(n)));
  }
}

std::string tcpPeerHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string tcpPeerUnhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string tcpPeerFlight(const uint8_t* bytes, size_t size) { return std::string(reinterpret_cast<const char*>(bytes), size); }

// The relay end in the second namespace: it listens at `address`, sends its port, then for each
// scenario line from the first child accepts one connection and plays it:
//   "plain"   echoes everything;
//   "record"  takes exactly the two client flights, answers the pseudo-handshake, checks that the
//             first data record is a 100-byte packet framed in 108 bytes, and echoes every record;
//   "handshake"  the same pseudo-handshake, then only reads;
//   "plain-send HEX", "record-send HEX"  sends those bytes (after the pseudo-handshake), then reads;
//   "record-raw HEX"  answers the opening flight with those bytes, then reads;
//   "refuse-handshake"  answers the opening flight with a handshake message the client refuses;
//   "stall"   reads nothing until the next line, then counts what it reads and sends the count;
//   "silent"  reads and never answers;  "close"  reads the opening flight and closes;
//   "hold"    accepts nothing (the kernel completes connections on the backlog).
std::string tcpLinkScriptedPeer(int channel, const std::string& address) {
  NamespaceChildChecks checks;
  uint16_t port = 0;
  const int listener = tcpPeerBound(address, 0, true, &port);
  if (!checks.check(listener >= 0, "listen at " + address)) return checks.failures();
  sendToPeerChild(channel, std::to_string(port));
  for (;;) {
    std::optional<std::string> scenario = receiveFromPeerChild(channel, 20000);
    if (!scenario || *scenario == "end") break;
    std::string scripted;  // the bytes of a "-send" or "-raw" scenario
    if (const size_t space = scenario->find(' '); space != std::string::npos) {
      scripted = tcpPeerUnhex(scenario->substr(space + 1));
      scenario->resize(space);
    }
    if (*scenario == "hold") continue;
    pollfd p{listener, POLLIN, 0};
    if (!checks.check(::poll(&p, 1, kTCPPeerWaitMs) == 1, "no connection for " + *scenario)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (*scenario == "plain") {
      tcpPeerDrain(fd, true);
    } else if (*scenario == "plain-send") {
      tcpPeerWrite(fd, scripted);
      tcpPeerDrain(fd, false);
    } else if (*scenario == "stall") {
      receiveFromPeerChild(channel, 20000);  // reads nothing until told
      uint64_t total = 0;
      for (;;) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, kTCPPeerWaitMs) != 1) break;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
      }
      sendToPeerChild(channel, std::to_string(total));
    } else if (*scenario == "silent") {
      tcpPeerDrain(fd, false);
    } else {
      const std::optional<std::string> opening = tcpPeerReadExactly(fd, kHVXTCPClientOpeningFlightSize);
      checks.check(opening == tcpPeerFlight(kHVXTCPClientOpeningFlight.data(), kHVXTCPClientOpeningFlightSize),
                   *scenario + ": not the opening flight");
      if (*scenario == "record-raw") {
        tcpPeerWrite(fd, scripted);
        tcpPeerDrain(fd, false);
      } else if (*scenario == "refuse-handshake") {
        tcpPeerWrite(fd, record(22, std::string("\x0b\x00\x00\x00", 4)));
        tcpPeerDrain(fd, false);
      } else if (*scenario == "record" || *scenario == "handshake" || *scenario == "record-send") {
        tcpPeerWrite(fd, record(22, std::string("\x02\x00\x00\x00", 4)) + record(22, std::string("\x0c\x00\x00\x00", 4)) +
                             record(22, std::string("\x0e\x00\x00\x00", 4)));
        const std::optional<std::string> second = tcpPeerReadExactly(fd, kHVXTCPClientSecondFlightSize);
        checks.check(second == tcpPeerFlight(kHVXTCPClientSecondFlight.data(), kHVXTCPClientSecondFlightSize),
                     "not the second flight");
        tcpPeerWrite(fd, record(20, "\x01") + record(22, std::string("\x14\x00\x00\x0c", 4) + std::string(12, 'f')));
        if (*scenario == "handshake" || *scenario == "record-send") {
          if (!scripted.empty()) tcpPeerWrite(fd, scripted);
          tcpPeerDrain(fd, false);
          ::close(fd);
          sendToPeerChild(channel, "played");
          continue;
        }
        const std::optional<std::string> first = tcpPeerReadExactly(fd, 108);
        if (checks.check(first.has_value(), "no first data record")) {
          checks.check(first->substr(0, 8) == std::string("\x17\x03\x01\x00\x67\x00\x00\x00", 8),
                       "the first data record's header");
          tcpPeerWrite(fd, *first);
        }
        tcpPeerDrain(fd, true);
      }
      // "close": nothing more
    }
    ::close(fd);
    sendToPeerChild(channel, "played");
  }
  ::close(listener);
  return checks.failures();
}

// The first child's side: a TCP link on its own engine.
class TCPLinkNamespaceSide {
 public:
  explicit TCPLinkNamespaceSide(bool recordMode)
      : link(HVXTCPLink::initWithDeviceUniqueIDCbuuidIsSSLGetPacketLength("device", "relay", recordMode,
                                                                          stunOrChannelDataLength)) {
    link->setDelegate(delegate);
  }
  ~TCPLinkNamespaceSide() { link->invalidate(); }

  // Opens a connection from `local`:`basePort` (port walk `range`) to the peer; false when refused.
  bool connect(const std::string& local, uint16_t basePort, uint16_t range, const sockaddr_storage& remote) {
    localAddress = tcpPeerAddress(local, basePort);
    remoteAddress = remote;
    return link->connectLocalAddressPortRangeRemoteAddressClientUUIDCompletionHandler(
        3, &localAddress, range, reinterpret_cast<const sockaddr*>(&remoteAddress), {},
        [this](int error) { completions.push_back(error); });
  }
  HVXLinkPacketBuffer* packet(const std::string& bytes) const {
    HVXLinkPacketBuffer* buffer = HVXLinkPacketBufferCreateWithStart(15);
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    buffer->length = static_cast<int64_t>(bytes.size());
    buffer->localAddress = localAddress;
    buffer->remoteAddress = remoteAddress;
    return buffer;
  }
  HVXLinkSendResult send(const std::string& bytes) {
    return link->sendPacketBufferToDeviceUniqueIDCbuuid(packet(bytes), std::nullopt, "relay");
  }
  bool runUntil(const std::function<bool()>& predicate) { return engine.runUntil(predicate, 5); }

  platform::TestEngine engine;
  std::shared_ptr<RecordingTCPLinkDelegate> delegate = std::make_shared<RecordingTCPLinkDelegate>();
  std::shared_ptr<HVXTCPLink> link;
  sockaddr_storage localAddress{};
  sockaddr_storage remoteAddress{};
  std::vector<int> completions;
};

class TCPLinkNamespacesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hvx::test::networkNamespacesUnavailableReason(), ""); }

  // Runs `client` in the first namespace against the scripted peer listening at `peerAddress`
  // in the second; the client gets the channel and the peer's port.
  void runAgainstPeer(const std::string& peerAddress,
                      const std::function<std::string(int channel, uint16_t peerPort)>& client) {
    VethNamespacePair pair("tcplink");
    ASSERT_TRUE(pair.valid()) << pair.failure();
    auto [a, b] = pair.runBoth(
        [&](int channel) -> std::string {
          const std::optional<std::string> port = receiveFromPeerChild(channel);
          if (!port) return "no port from the peer";
          const std::string failures = client(channel, static_cast<uint16_t>(std::stoi(*port)));
          sendToPeerChild(channel, "end");
          return failures;
        },
        [&](int channel) { return tcpLinkScriptedPeer(channel, peerAddress); });
    EXPECT_TRUE(a.passed()) << "link side: " << a.failure;
    EXPECT_TRUE(b.passed()) << "peer side: " << b.failure;
  }

  const hvx::test::VethPairAddresses addresses_{};
};

}  // namespace

// Plain and record mode over IPv4 and IPv6: a packet sent while the connection is still being
// made is queued and goes first, a second one then is refused as BufferFull and stays the
// caller's, and the peer's echoes come back cut into whole packets (channel data without its
// padding).
TEST_F(TCPLinkNamespacesTest, PlainAndRecordModeCarryPacketsBothWays) {
  struct Mode {
    bool record;
    bool ipv6;
  };
  for (const Mode mode : {Mode{false, false}, Mode{true, false}, Mode{false, true}, Mode{true, true}}) {
    SCOPED_TRACE(testing::Message() << (mode.record ? "record" : "plain") << (mode.ipv6 ? " IPv6" : " IPv4"));
    const std::string peer = mode.ipv6 ? addresses_.secondIPv6 : addresses_.secondIPv4;
    const std::string own = mode.ipv6 ? addresses_.firstIPv6 : addresses_.firstIPv4;
    runAgainstPeer(peer, [&](int channel, uint16_t peerPort) -> std::string {
      NamespaceChildChecks checks;
      TCPLinkNamespaceSide side(mode.record);
      sendToPeerChild(channel, mode.record ? "record" : "plain");
      if (!checks.check(side.connect(own, 0, 0, tcpPeerAddress(peer, peerPort)), "connect refused")) {
        return checks.failures();
      }
      const std::string first = stunPacket(80);  // 100 bytes
      checks.check(side.send(first) == HVXLinkSendResultSuccess, "the first packet was not queued");
      hvx::LinkPacketBufferPtr refused(side.packet(stunPacket(4)));
      checks.check(side.link->sendPacketBufferToDeviceUniqueIDCbuuid(refused.get(), std::nullopt, std::nullopt) ==
                       HVXLinkSendResultBufferFull,
                   "a second packet while one is pending was not refused");
      checks.check(side.runUntil([&] { return !side.completions.empty(); }), "never completed");
      checks.check(side.completions == std::vector<int>{0}, "completion");
      checks.check(side.runUntil([&] { return side.delegate->received.size() >= 1; }), "no echo of the queued packet");
      const std::string channelPacket = channelData("abcde", true);
      checks.check(side.send(stunPacket(300)) == HVXLinkSendResultSuccess, "send");
      checks.check(side.send(channelPacket) == HVXLinkSendResultSuccess, "send channel data");
      checks.check(side.runUntil([&] { return side.delegate->received.size() >= 3; }), "echoes missing");
      std::vector<std::string> got;
      for (const auto& packet : side.delegate->received) got.push_back(packet.bytes);
      checks.check(got == std::vector<std::string>{first, stunPacket(300), channelData("abcde", false)},
                   "echoes not cut into the packets sent");
      const size_t framing = mode.record ? 8 : 0;
      checks.check(side.link->counters()._totalPacketsSent == 3 &&
                       side.link->counters()._totalBytesSent == first.size() + 320 + channelPacket.size() + 3 * framing,
                   "sent counters");
      side.link->invalidate();
      receiveFromPeerChild(channel);  // played
      return checks.failures();
    });
  }
}

// The opener's completion is called exactly once on every way a connection ends or gets ready.
TEST_F(TCPLinkNamespacesTest, TheCompletionIsCalledOnceOnEveryPath) {
  enum class End { Wait, InvalidateLink, Disconnect };
  struct Path {
    const char* scenario;  // the peer's part; "" connects to a port where nothing listens
    bool record;
    End end;
    int expected;
  };
  const Path paths[] = {
      {"plain", false, End::Wait, 0},
      {"handshake", true, End::Wait, 0},
      {"", false, End::Wait, ECONNREFUSED},
      {"refuse-handshake", true, End::Wait, EPROTO},
      {"close", true, End::Wait, ECONNRESET},
      {"silent", true, End::InvalidateLink, ECANCELED},
      {"silent", true, End::Disconnect, ECANCELED},
  };
  runAgainstPeer(addresses_.secondIPv4, [&](int channel, uint16_t peerPort) -> std::string {
    NamespaceChildChecks checks;
    uint16_t closedPort = 0;
    ::close(tcpPeerBound(addresses_.firstIPv4, 0, false, &closedPort));
    for (const Path& path : paths) {
      const std::string what = std::string(path.scenario[0] ? path.scenario : "refused") + ": ";
      TCPLinkNamespaceSide side(path.record);
      const bool played = path.scenario[0] != '\0';
      if (played) sendToPeerChild(channel, path.scenario);
      // Nothing listens at the closed port on the client's own address.
      const sockaddr_storage remote =
          played ? tcpPeerAddress(addresses_.secondIPv4, peerPort) : tcpPeerAddress(addresses_.firstIPv4, closedPort);
      if (!checks.check(side.connect(addresses_.firstIPv4, 0, 0, remote), what + "connect refused at once")) continue;
      if (path.end == End::Wait) {
        checks.check(side.runUntil([&] { return !side.completions.empty(); }), what + "never completed");
      } else {
        side.engine.runUntil([] { return false; }, 0.3);  // the peer reads, never answers
        checks.check(side.completions.empty(), what + "completed while the peer was silent");
        if (path.end == End::InvalidateLink) {
          side.link->invalidate();
        } else {
          checks.check(side.link->disconnectRemoteAddress(reinterpret_cast<sockaddr*>(&side.localAddress),
                                                          reinterpret_cast<sockaddr*>(&side.remoteAddress)),
                       what + "disconnect found nothing");
        }
      }
      side.link->invalidate();
      side.engine.runUntil([] { return false; }, 0.1);
      checks.check(side.completions == std::vector<int>{path.expected},
                   what + "completions " + std::to_string(side.completions.size()) +
                       (side.completions.empty() ? "" : " first " + std::to_string(side.completions[0])));
      if (played) receiveFromPeerChild(channel);
    }
    return checks.failures();
  });
}

// Base port 5000 with a range of 2 tries 5000, 5001, 5002 in turn and then a port the system
// chooses; base port 0 binds once on a port the system chooses, read back.
TEST_F(TCPLinkNamespacesTest, TheBindWalkTriesEachPortInTurnThenOneTheSystemChooses) {
  runAgainstPeer(addresses_.secondIPv4, [&](int channel, uint16_t peerPort) -> std::string {
    NamespaceChildChecks checks;
    sendToPeerChild(channel, "hold");
    const sockaddr_storage remote = tcpPeerAddress(addresses_.secondIPv4, peerPort);
    struct Walk {
      uint16_t base;
      int taken;  // ports from the base already bound by others
      int expected;  // the port bound; -1 any the system chose
    };
    for (const Walk walk : {Walk{5000, 0, 5000}, Walk{5000, 2, 5002}, Walk{5000, 3, -1}, Walk{0, 0, -1}}) {
      const std::string what = "base " + std::to_string(walk.base) + " with " + std::to_string(walk.taken) + " taken: ";
      std::vector<int> blockers;
      for (int i = 0; i < walk.taken; ++i) {
        blockers.push_back(tcpPeerBound(addresses_.firstIPv4, static_cast<uint16_t>(walk.base + i), false));
      }
      TCPLinkNamespaceSide side(false);
      if (checks.check(side.connect(addresses_.firstIPv4, walk.base, 2, remote), what + "refused")) {
        const uint16_t bound = tcpPeerPortOf(side.localAddress);
        if (walk.expected >= 0) {
          checks.check(bound == walk.expected, what + "bound " + std::to_string(bound));
        } else {
          checks.check(bound != 0 && (bound < 5000 || bound > 5002), what + "bound " + std::to_string(bound));
        }
        checks.check(side.runUntil([&] { return !side.completions.empty(); }) && side.completions[0] == 0,
                     what + "not connected");
      }
      for (int fd : blockers) ::close(fd);
    }
    return checks.failures();
  });
}

// A connection whose peer stops reading: a write that does not go out whole keeps the rest as
// the pending packet (TryAgain), a send then answers BufferFull and leaves the buffer with the
// caller, and once the peer reads again the rest goes out and the connection takes packets again.
TEST_F(TCPLinkNamespacesTest, APendingPacketRefusesTheNextUntilItIsWrittenOut) {
  runAgainstPeer(addresses_.secondIPv4, [&](int channel, uint16_t peerPort) -> std::string {
    NamespaceChildChecks checks;
    TCPLinkNamespaceSide side(false);
    sendToPeerChild(channel, "stall");
    if (!checks.check(side.connect(addresses_.firstIPv4, 0, 0, tcpPeerAddress(addresses_.secondIPv4, peerPort)),
                      "connect") ||
        !checks.check(side.runUntil([&] { return !side.completions.empty(); }), "not connected")) {
      return checks.failures();
    }
    const std::string chunk = stunPacket(8000);
    HVXLinkSendResult result = HVXLinkSendResultSuccess;
    for (int i = 0; i < 2000 && result == HVXLinkSendResultSuccess; ++i) result = side.send(chunk);
    checks.check(result == HVXLinkSendResultTryAgain, "the socket never filled: " + std::to_string(result));
    HVXTCPConnection_* connection = side.link->connections();
    checks.check(connection && connection->pendingPacket, "no pending packet");
    hvx::LinkPacketBufferPtr refused(side.packet(chunk));
    checks.check(side.link->sendPacketBufferToDeviceUniqueIDCbuuid(refused.get(), std::nullopt, std::nullopt) ==
                     HVXLinkSendResultBufferFull,
                 "a send while a packet is pending was not refused");
    sendToPeerChild(channel, "read");
    checks.check(side.runUntil([&] { return connection->pendingPacket == nullptr; }), "the rest never went out");
    checks.check(side.send(chunk) == HVXLinkSendResultSuccess, "no packet taken after the rest went out");
    const uint64_t sent = side.link->counters()._totalBytesSent;
    side.link->invalidate();
    const std::optional<std::string> received = receiveFromPeerChild(channel);
    checks.check(received == std::to_string(sent), "the peer read " + received.value_or("nothing") + " of " +
                                                       std::to_string(sent) + " bytes sent");
    receiveFromPeerChild(channel);  // played
    return checks.failures();
  });
}

// What a link makes of the bytes a relay sends it over a real connection, in plain and in record
// mode: what it hands up, and whether it closes the connection.
TEST_F(TCPLinkNamespacesTest, TheRelaysBytesAreCutOrRefusedAsTheirRecordsAndLengthsSay) {
  const std::string stun = stunPacket(8);
  auto handshake = [](uint8_t type) { return record(22, std::string{static_cast<char>(type), 0, 0, 0}); };
  struct Row {
    const char* what;
    const char* scenario;  // the peer's part, which sends `bytes`
    std::string bytes;
    std::vector<std::string> delivered;
    bool closed;
    int completion;
  };
  const Row rows[] = {
      {"channel data of 6 takes 8 bytes", "plain-send", channelData("ab", true) + stun, {channelData("ab", false), stun},
       false, 0},
      {"STUN of 26 takes 26 bytes", "plain-send", stunPacket(6) + stun, {stunPacket(6), stun}, false, 0},
      {"a 100-byte packet in a record", "record-send", dataRecord(stunPacket(80)), {stunPacket(80)}, false, 0},
      {"alert 01 00 is skipped", "record-send", record(21, std::string("\x01\x00", 2)) + dataRecord(stun), {stun},
       false, 0},
      {"alert 02 28 closes", "record-send", record(21, "\x02\x28") + dataRecord(stun), {}, true, 0},
      {"an alert of 3 bytes closes", "record-send", record(21, std::string(3, '\x01')), {}, true, 0},
      {"a data record of 2 bytes closes", "record-send", record(23, std::string(2, '\0')), {}, true, 0},
      {"an incomplete record waits", "record-send", dataRecord(stun).substr(0, 12), {}, false, 0},
      {"fewer than 5 bytes wait", "record-send", dataRecord(stun).substr(0, 4), {}, false, 0},
      {"a packet longer than its record closes", "record-send",
       record(23, std::string(3, '\0') + stun.substr(0, 21)) + dataRecord(stun), {}, true, 0},
      {"handshake 11 before hello done closes", "record-raw", handshake(2) + handshake(11), {}, true, EPROTO},
  };
  runAgainstPeer(addresses_.secondIPv4, [&](int channel, uint16_t peerPort) -> std::string {
    NamespaceChildChecks checks;
    for (const Row& row : rows) {
      const std::string what = std::string(row.what) + ": ";
      const bool recordMode = std::string(row.scenario) != "plain-send";
      TCPLinkNamespaceSide side(recordMode);
      sendToPeerChild(channel, std::string(row.scenario) + " " + tcpPeerHex(row.bytes));
      if (!checks.check(side.connect(addresses_.firstIPv4, 0, 0, tcpPeerAddress(addresses_.secondIPv4, peerPort)),
                        what + "connect")) {
        continue;
      }
      HVXTCPConnection_* connection = side.link->connections();
      if (row.closed) {
        side.runUntil([&] { return connection->invalidated; });
      } else {
        side.runUntil([&] {
          return connection->invalidated ||
                 (!side.completions.empty() && side.delegate->received.size() >= row.delivered.size());
        });
        side.engine.runUntil([&] { return connection->invalidated; }, 0.3);  // nothing more comes, nothing closes
      }
      std::vector<std::string> got;
      for (const auto& packet : side.delegate->received) got.push_back(packet.bytes);
      checks.check(got == row.delivered, what + std::to_string(got.size()) + " packets handed up");
      checks.check(connection->invalidated == row.closed, what + (row.closed ? "not closed" : "closed"));
      checks.check(side.completions == std::vector<int>{row.completion},
                   what + "completion " + (side.completions.empty() ? "none" : std::to_string(side.completions[0])));
      side.link->invalidate();
      receiveFromPeerChild(channel);  // played
    }
    return checks.failures();
  });
}
