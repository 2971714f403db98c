/*
 * Makes real TUN devices in private network namespaces and compares them with what the kernel
 * reports and what ordinary UDP sockets see. Each test hands a body to inTunNamespace; the body
 * gathers its outcomes in a NamespaceChildChecks and returns the failures, and the gtest assertion
 * is made outside, on the result. The tests except the last begin with configuredTun and give up
 * if it yields nothing. Packets go both ways: a socket's datagram is routed into the device and
 * reaches the read handler on the main queue while the TestEngine runs, and writePacket pushes a
 * hand-built packet towards a bound socket.
 */
#include "platform/vif/TunVirtualInterface.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/runtime/TestEngine.h"
#include "platform/vif/SystemVirtualInterfaceFactory.h"
#include "tests/platform/vif/Ipv6UdpPackets.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

using hvx::test::NamespaceChildChecks;
using hvx::test::NamespaceChildResult;
using hvx::test::runInPrivateNetworkNamespace;
using namespace hvx::test::vif;

// Both addresses share one /64. Adding kTunTestLocal with prefix length 64 makes the kernel route
// the rest of that prefix into the interface, so a datagram to kTunTestRemote leaves through the
// TUN device.
constexpr const char* kTunTestLocal = "fd00:22e::1";
constexpr const char* kTunTestRemote = "fd00:22e::2";

// Runs `body` in a private namespace that can make TUN devices.
NamespaceChildResult inTunNamespace(const hvx::test::NamespaceChildBody& body) {
  hvx::test::PrivateNamespaceOptions options;
  options.needsTunDevice = true;
  return runInPrivateNetworkNamespace(body, options);
}

// The interface made by the automatic backend with the rights, configured as the tunnel does.
std::shared_ptr<platform::VirtualInterface> configuredTun(NamespaceChildChecks& checks, const std::string& name,
                                                          uint32_t mtu) {
  // The factory is a local that dies on return, so the interface handed back has to live on
  // without it.
  platform::SystemVirtualInterfaceFactory factory(platform::VirtualInterfaceBackend::automatic);
  std::string error;
  std::shared_ptr<platform::VirtualInterface> vif = factory.create(name, &error);
  // Without an interface there is nothing to configure, so the caller gets null and returns its
  // failures at once. The steps below record a failure but go on, so a non-null result alone
  // doesn't mean that the MTU, address and state were set.
  if (!checks.check(vif != nullptr, "create: " + error)) return nullptr;
  checks.check(vif->kind() == platform::VirtualInterfaceKind::tun, "not a TUN device");
  checks.check(vif->setMTU(mtu) == 0, "setMTU");
  checks.check(vif->addAddress({ipv6Address(kTunTestLocal), 64}) == 0, "addAddress");
  checks.check(vif->setUp(true) == 0, "setUp");
  return vif;
}

// What the kernel says of the interface, read without the code under test.
struct KernelView {
  // Stays 0 when no interface has the name; the kernel numbers interfaces from 1.
  uint32_t index = 0;
  // -1 marks a failed query, as no real MTU can equal it.
  int mtu = -1;
  bool up = false;
  std::string addressLine;  // its line of /proc/net/if_inet6 for kTunTestLocal
  size_t addressCount = 0;  // lines of /proc/net/if_inet6 for the interface
};

KernelView kernelViewOf(const std::string& name) {
  KernelView view;
  view.index = ::if_nametoindex(name.c_str());
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zero-filled, and the copy below stops one byte short of IFNAMSIZ, so the name ends in a NUL
  // even when it is cut.
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // Both answers come back in the same union of ifreq, so the MTU has to be saved before the flags
  // query overwrites it. The name lies outside that union and serves both calls.
  if (::ioctl(fd, SIOCGIFMTU, &request) == 0) view.mtu = request.ifr_mtu;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) view.up = request.ifr_flags & IFF_UP;
  ::close(fd);
  std::ifstream addresses("/proc/net/if_inet6");
  for (std::string line; std::getline(addresses, line);) {
    // The proc file writes an address as 32 hexadecimal digits without colons, so this is
    // kTunTestLocal in full: fd00:22e::1 becomes fd00 022e, then zeros, then 0001. Change the two
    // together.
    if (line.rfind("fd00022e000000000000000000000001", 0) == 0) view.addressLine = line;
    // The name is the last field of the line. Asking for a space before the matching tail keeps a
    // longer name with the same ending, such as xhvxtun0 for hvxtun0, from counting. The size test
    // comes first so that the subtractions can't wrap below zero.
    if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
        line[line.size() - name.size() - 1] == ' ') {
      ++view.addressCount;
    }
  }
  return view;
}

// At least two digits, padded as in the proc file: 10 gives 0a, 300 gives 12c.
std::string hexByte(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

// The caller owns the descriptor and closes it; a failed bind closes it here and answers -1. Port
// 0 leaves the choice of port to the kernel.
int udpSocketBoundTo(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = ipv6Address(address);
  local.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(TunVirtualInterfaceTest, ComesUpWithTheNameMtuAndAddressAskedFor) {
  NamespaceChildResult result = inTunNamespace([] {
    NamespaceChildChecks checks;
    std::shared_ptr<platform::VirtualInterface> vif = configuredTun(checks, "hvxtun0", 1380);
    if (!vif) return checks.failures();
    const KernelView view = kernelViewOf("hvxtun0");
    checks.check(vif->name() == "hvxtun0", "name " + vif->name());
    // Index 0 means not found, so it is ruled out first; otherwise two failed lookups would agree.
    checks.check(view.index != 0 && vif->index() == view.index,
                 "index " + std::to_string(vif->index()) + ", kernel " + std::to_string(view.index));
    checks.check(view.mtu == 1380 && vif->mtu() == 1380, "MTU " + std::to_string(view.mtu));
    checks.check(view.up && vif->isUp(), "not up");
    // "<address> <index> <prefix length> <scope> <flags> <name>", in hexadecimal.
    std::istringstream fields(view.addressLine);
    std::string address, index, prefix, scope, flags, name;
    // An empty address line leaves these strings empty: the comparison below then fails, and the
    // flags check stops at its empty test before stoul could throw.
    fields >> address >> index >> prefix >> scope >> flags >> name;
    // The prefix length is hexadecimal as well: 0x40 is 64.
    checks.check(index == hexByte(view.index) && prefix == "40" && name == "hvxtun0",
                 "address line \"" + view.addressLine + "\"");
    // Usable at once: not tentative (0x40), waiting for duplicate address detection.
    checks.check(!flags.empty() && (std::stoul(flags, nullptr, 16) & 0x40) == 0, "tentative: " + view.addressLine);
    checks.check(vif->addresses().size() == 1 && vif->addresses()[0].prefixLength == 64, "addresses()");
    // Only the address asked for: the kernel added no link-local address of its own.
    checks.check(view.addressCount == 1, std::to_string(view.addressCount) + " addresses on the interface");
    checks.check(vif->addAddress({ipv6Address(kTunTestLocal), 64}) == EEXIST, "the same address twice");
    // Three witnesses: the return value, the interface's own state and the kernel's flags. The
    // interface has to stay down for the write that follows.
    checks.check(vif->setUp(false) == 0 && !vif->isUp() && !kernelViewOf("hvxtun0").up, "setUp(false)");
    const std::vector<uint8_t> packet = buildUdpPacket({ipv6Address(kTunTestRemote), ipv6Address(kTunTestLocal), 1, 2, "x"});
    const int down = vif->writePacket(packet);
    checks.check(down == EIO, "a write while down answered " + std::to_string(down));
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

TEST(TunVirtualInterfaceTest, CarriesDatagramsBetweenTheHandlerAndSocketsOfTheNamespace) {
  NamespaceChildResult result = inTunNamespace([] {
    NamespaceChildChecks checks;
    platform::TestEngine engine;
    std::shared_ptr<platform::VirtualInterface> vif = configuredTun(checks, "hvxtun1", 1400);
    if (!vif) return checks.failures();
    std::vector<UdpDatagram> read;
    std::string error;
    checks.check(vif->startReading(platform::Queue::main(),
                                   [&read](std::span<const uint8_t> packet) {
                                     // Packets that yield no datagram are skipped, since the
                                     // kernel may send traffic of its own through a device that is
                                     // up. For the same reason the search below goes by port 9999
                                     // and not by position.
                                     if (std::optional<UdpDatagram> d = readUdpPacket(packet)) read.push_back(*d);
                                   },
                                   &error),
                 "startReading: " + error);

    // Out: a socket's datagram to an address behind the interface reaches the handler.
    const int sender = udpSocketBoundTo(kTunTestLocal, 40001);
    checks.check(sender >= 0, "bind the sender");
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_addr = ipv6Address(kTunTestRemote);
    remote.sin6_port = htons(9999);
    checks.check(::sendto(sender, "outbound", 8, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 8,
                 std::string("sendto: ") + std::strerror(errno));
    auto outbound = [&read] {
      for (const UdpDatagram& d : read) {
        if (d.destinationPort == 9999) return true;
      }
      return false;
    };
    // The handler runs on the main queue, so the datagram arrives while the engine runs; the limit
    // of 10.0 turns a lost packet into a failure instead of a hang.
    if (checks.check(engine.runUntil(outbound, 10.0), "the datagram did not reach the read handler")) {
      // The condition has just found such a datagram, so find_if can't answer end() here.
      const UdpDatagram& d = *std::find_if(read.begin(), read.end(), [](const UdpDatagram& x) { return x.destinationPort == 9999; });
      checks.check(d.payload == "outbound" && d.sourcePort == 40001 &&
                       sameIpv6Address(d.source, ipv6Address(kTunTestLocal)) &&
                       sameIpv6Address(d.destination, ipv6Address(kTunTestRemote)),
                   "the datagram read is not the one sent");
    }

    // In: a packet written into the interface reaches a socket bound in the namespace.
    const int receiver = udpSocketBoundTo(kTunTestLocal, 7777);
    checks.check(receiver >= 0, "bind the receiver");
    const std::vector<uint8_t> packet = buildUdpPacket(
        {ipv6Address(kTunTestRemote), ipv6Address(kTunTestLocal), 5555, 7777, "inbound"});
    checks.check(vif->writePacket(packet) == 0, "writePacket");
    pollfd p{receiver, POLLIN, 0};
    if (!checks.check(::poll(&p, 1, 10000) == 1, "nothing reached the bound socket")) {
      // Where the kernel dropped it (Ip6InAddrErrors: not addressed to the host yet).
      std::ifstream snmp("/proc/net/snmp6");
      std::string counters;
      for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Ip6In", 0) == 0 || line.rfind("Udp6In", 0) == 0) counters += " " + line;
      }
      // Fails on purpose, as a way to add the counters to the report.
      checks.check(false, "the kernel's counters:" + counters);
    }
    char bytes[64];
    sockaddr_in6 from{};
    socklen_t fromLength = sizeof from;
    // MSG_DONTWAIT keeps this from blocking when the poll above timed out; n is then -1, and the
    // check stops there without looking at the unfilled buffer.
    const ssize_t n = ::recvfrom(receiver, bytes, sizeof bytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    checks.check(n == 7 && std::string(bytes, 7) == "inbound" && ntohs(from.sin6_port) == 5555 &&
                     sameIpv6Address(from.sin6_addr, ipv6Address(kTunTestRemote)),
                 "the socket received something else");
    ::close(sender);
    ::close(receiver);
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

TEST(TunVirtualInterfaceTest, PausedReadingHoldsPacketsBackUntilResumed) {
  NamespaceChildResult result = inTunNamespace([] {
    NamespaceChildChecks checks;
    platform::TestEngine engine;
    std::shared_ptr<platform::VirtualInterface> vif = configuredTun(checks, "hvxtun2", 1400);
    if (!vif) return checks.failures();
    int datagrams = 0;
    vif->startReading(platform::Queue::main(), [&datagrams](std::span<const uint8_t> packet) {
      if (std::optional<UdpDatagram> d = readUdpPacket(packet); d && d->destinationPort == 9999) ++datagrams;
    });
    // Paused before the engine first runs, so the handler on the main queue has had no chance to
    // see a packet.
    vif->setReading(false);
    const int sender = udpSocketBoundTo(kTunTestLocal, 0);
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_addr = ipv6Address(kTunTestRemote);
    remote.sin6_port = htons(9999);
    for (int i = 0; i < 3; ++i) ::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    // A condition that never holds keeps the engine running up to the limit, which gives a packet
    // that isn't held back the time to reach the handler. Without this run the count would be 0
    // whatever the pause did.
    engine.runUntil([] { return false; }, 0.3);
    checks.check(datagrams == 0, "read while paused");
    vif->setReading(true);
    // The count has to reach 3: a pause may delay the datagrams but must not lose one.
    checks.check(engine.runUntil([&datagrams] { return datagrams == 3; }, 10.0),
                 "after resuming: " + std::to_string(datagrams) + " of 3");
    ::close(sender);
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

TEST(TunVirtualInterfaceTest, InvalidateRemovesTheDeviceAndAnswersNoDevice) {
  NamespaceChildResult result = inTunNamespace([] {
    NamespaceChildChecks checks;
    std::shared_ptr<platform::VirtualInterface> vif = configuredTun(checks, "hvxtun3", 1500);
    if (!vif) return checks.failures();
    vif->invalidate();
    checks.check(::if_nametoindex("hvxtun3") == 0, "the device is still there");
    const std::vector<uint8_t> packet = buildUdpPacket({ipv6Address(kTunTestRemote), ipv6Address(kTunTestLocal), 1, 2, "x"});
    // ENODEV for a device that is gone, against EIO for one that is merely down, lets a caller
    // tell the two apart.
    checks.check(vif->writePacket(packet) == ENODEV, "writePacket");
    checks.check(vif->setMTU(1400) == ENODEV && vif->setUp(true) == ENODEV, "configuration");
    checks.check(!vif->isValid() && vif->mtu() == 0 && !vif->isUp(), "state");
    // Invalidating twice has to be harmless.
    vif->invalidate();
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

TEST(TunVirtualInterfaceTest, RefusesBadRequestsWithoutFallingBack) {
  NamespaceChildResult result = inTunNamespace([] {
    NamespaceChildChecks checks;
    platform::SystemVirtualInterfaceFactory factory(platform::VirtualInterfaceBackend::automatic);
    // Held until the body ends, so the name stays taken while the loop asks for it again.
    std::shared_ptr<platform::VirtualInterface> first = factory.create("hvxdup");
    checks.check(first != nullptr, "the first device");
    struct Case {
      const char* name;
      const char* expected;
    };
    // IFNAMSIZ is 16 with the closing NUL, so a device name has at most 15 bytes and the second
    // one is a byte too long. The expected texts are parts of the system's messages for EBUSY and
    // EINVAL.
    for (const Case& c : {Case{"hvxdup", "busy"}, Case{"a-name-of-16-byt", "Invalid argument"}}) {
      std::string error;
      checks.check(factory.create(c.name, &error) == nullptr, std::string(c.name) + " was made");
      checks.check(error.find(c.expected) != std::string::npos, std::string(c.name) + ": " + error);
    }
    // A bad name says nothing about the right to make TUN devices, so later requests must still
    // get real ones, as the next create shows.
    checks.check(!factory.usesPacketPipes(), "a refused request turned the factory to pipes");
    std::shared_ptr<platform::VirtualInterface> named = factory.create("");
    // rfind from position 0 is a prefix test, so tun0 and tun7 would both pass.
    checks.check(named && named->name().rfind("tun", 0) == 0, "an unnamed device");
    checks.check(first && first->setMTU(67) == EINVAL && first->setMTU(65536) == EINVAL, "MTU range");
    // An IPv6 address has 128 bits, so 129 is the first length that can't fit.
    checks.check(first && first->addAddress({ipv6Address(kTunTestLocal), 129}) == EINVAL, "prefix length");
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}
