/*
 * Runs a UDP link against a real peer across two network namespaces joined by a veth pair. Each
 * test gives runBoth two bodies, which are told apart only by their channel; the bodies trade
 * ports and progress messages as text over it, and each returns its collected failures as a
 * string. A side has to open its socket before it can send its port, because the kernel picks the
 * number. Both bodies must also send and read the same messages in the same order, or one would
 * take a progress word for a port. UDPLinkNamespaceSide wraps the link end, while plain sockets
 * play the other end where a test needs exact control of what is sent.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/SystemInterfaceProvider.h"
#include "platform/interfaces/SystemNetworkConfigurationStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/links/udp/UDPLinkTestSupport.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

using hvx::test::NamespaceChildChecks;
using hvx::test::receiveFromPeerChild;
using hvx::test::sendToPeerChild;
using hvx::test::VethNamespacePair;
using hvx::test::udplink::boundPlainSocket;
using hvx::test::udplink::packetWith;
using hvx::test::udplink::receivePlain;
using hvx::test::udplink::RecordingLinkDelegate;
using hvx::test::udplink::sendPlain;
using hvx::test::udplink::setAddress;
using hvx::test::udplink::socketAddress;

// One side's UDP link in a child: its own engine, its veth end listed as Wi-Fi, a recording
// delegate. The link is invalidated when the side goes.
class UDPLinkNamespaceSide {
 public:
  // The provider and the configuration store built on it are installed before the link is made, so
  // whatever the link looks up in Instances while opening is this side's own. ipVersion is 0 for
  // IPv4 and 1 for IPv6.
  UDPLinkNamespaceSide(const char* interfaceName, uint32_t ipVersion, const char* cbuuid = "peer-key") {
    std::vector<std::string> warnings;
    auto provider = std::make_shared<platform::SystemInterfaceProvider>(
        platform::parseInterfaceKindsFile(std::string(interfaceName) + " wifi 02:23:0b:00:00:01\n", &warnings));
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(
        std::make_shared<platform::SystemNetworkConfigurationStore>(provider));
    link = HVXUDPLink::initWithDeviceUniqueIDCbuuid("device", cbuuid);
    link->setDelegate(delegate);
    // Of the three wants flags only Wi-Fi is set, matching the kind given to the veth end above;
    // the returned list is kept so a test can look for that end in it.
    interfaces = link->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(ipVersion, false, true, false);
  }
  // The link is invalidated while the installed instances are still there. Resetting them first
  // would leave the link shutting down without the provider it was opened with.
  ~UDPLinkNamespaceSide() {
    link->invalidate();
    hvx::Instances::resetForTesting();
  }
  uint16_t port() const { return link->localAddress().saPortHostOrder(); }
  // Runs the engine until at least this many datagrams have been handed up, or gives false once
  // the limit of 5 is reached. More than asked for also counts as success, so tests that care
  // compare the exact size themselves.
  bool waitFor(size_t datagrams) {
    return engine.runUntil([&] { return delegate->received.size() >= datagrams; }, 5);
  }

  // Declared first, so it is built before the link and, since members go in reverse order,
  // destroyed after it.
  platform::TestEngine engine;
  std::shared_ptr<RecordingLinkDelegate> delegate = std::make_shared<RecordingLinkDelegate>();
  std::shared_ptr<HVXUDPLink> link;
  // Empty if opening gave no list; the reader turns that into an empty list, which then fails as
  // an unlisted address.
  std::optional<HVXInterfaceAddressList> interfaces;
};

// Hands this side's port to the peer child and returns the peer's.
std::optional<uint16_t> udpLinkSwapPorts(int channel, uint16_t own) {
  // Both sides send before they read. If each read first, both would wait for a port that the
  // other had not yet sent.
  if (!sendToPeerChild(channel, std::to_string(own))) return std::nullopt;
  std::optional<std::string> peer = receiveFromPeerChild(channel);
  if (!peer) return std::nullopt;
  // The port travels as decimal text, so 40001 arrives as "40001". std::stoi throws on anything
  // that is not a number, which is why the two bodies must be at the same step when they call
  // this.
  return static_cast<uint16_t>(std::stoi(*peer));
}

// Runs the ip tool through the shell, which inherits the caller's network namespace; called from a
// child body it changes that side only. A shell that could not start, died from a signal or exited
// non-zero all give false, and the output is discarded.
bool udpLinkRunIp(const std::string& arguments) {
  const std::string command = "ip " + arguments + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class UDPLinkNamespacesTest : public ::testing::Test {
 protected:
  // Without usable namespaces the test fails here with the reason as its message, and its body is
  // not run.
  void SetUp() override { ASSERT_EQ(hvx::test::networkNamespacesUnavailableReason(), ""); }

  // Runs both bodies in the pair's namespaces and expects both to pass.
  void runBoth(const hvx::test::PeerChildBody& first, const hvx::test::PeerChildBody& second) {
    VethNamespacePair pair("udplink");
    ASSERT_TRUE(pair.valid()) << pair.failure();
    // Both results are examined even when the first has failed, since a fault on one side often
    // shows as a timeout on the other.
    auto [a, b] = pair.runBoth(first, second);
    EXPECT_TRUE(a.passed()) << "first: " << a.failure;
    EXPECT_TRUE(b.passed()) << "second: " << b.failure;
  }

  const hvx::test::VethPairAddresses addresses_{};
};

}  // namespace

// A connected link in each namespace, over IPv4 and over IPv6: each side's datagram reaches the
// other whole, with the address it arrived at and the arrival interface from packet information
// and the peer's address as its source; each side lists its veth end with the bound port.
TEST_F(UDPLinkNamespacesTest, DatagramsGoBothWaysWithTheirArrivalAddressAndInterface) {
  // One body serves both sides, mirrored by the flag: what the first side calls its own address is
  // what the second calls its peer.
  auto side = [this](int channel, bool first) -> std::string {
    NamespaceChildChecks checks;
    const char* interfaceName = first ? VethNamespacePair::kFirstInterface : VethNamespacePair::kSecondInterface;
    // Each round opens a fresh link but keeps the channel, so a round must leave no unread message
    // behind. A round is one port and one "done" in each direction.
    for (uint32_t ipVersion : {0u, 1u}) {
      const std::string own = ipVersion == 0 ? (first ? addresses_.firstIPv4 : addresses_.secondIPv4)
                                             : (first ? addresses_.firstIPv6 : addresses_.secondIPv6);
      const std::string peer = ipVersion == 0 ? (first ? addresses_.secondIPv4 : addresses_.firstIPv4)
                                              : (first ? addresses_.secondIPv6 : addresses_.firstIPv6);
      UDPLinkNamespaceSide link(interfaceName, ipVersion);
      const std::string version = ipVersion == 0 ? "IPv4: " : "IPv6: ";
      bool listed = false;
      for (const auto& record : link.interfaces.value_or(HVXInterfaceAddressList{})) {
        // The comparison covers address and port, so a record with the right address but without
        // the bound port does not count. One matching record among several is enough.
        listed = listed || record->address() == socketAddress(own, link.port());
      }
      checks.check(listed, version + "the veth end's address is not listed with the bound port");
      // The link is already bound when its port goes out, so a datagram from a quicker peer waits
      // in the socket queue and is not refused.
      const std::optional<uint16_t> peerPort = udpLinkSwapPorts(channel, link.port());
      // Leaves the loop and does not return, so failures noted earlier are still reported at the
      // end.
      if (!checks.check(peerPort.has_value(), version + "no port from the peer")) break;
      const HVXSockAddrWrapper peerAddress = socketAddress(peer, *peerPort);
      // The destination is not fixed, so the link connects to it; the empty last argument claims
      // no source to compare it with.
      checks.check(link.link->setDestinationAddressIsFixedDestinationFromAddress(peerAddress, false, std::nullopt),
                   version + "destination refused");
      checks.check(link.link->state() == HVXLinkStateConnected, version + "not connected");
      // The text names its sender and family. In the IPv4 round the first side sends "first over
      // IPv4: " and expects "second over IPv4: ", so a datagram looped back or left from another
      // round would not match.
      const std::string text = std::string(first ? "first" : "second") + " over " + version;
      checks.check(link.link->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith(text), std::nullopt, std::nullopt) ==
                       HVXLinkSendResultSuccess,
                   version + "send");
      if (checks.check(link.waitFor(1), version + "nothing arrived")) {
        const auto& got = link.delegate->received[0];
        checks.check(got.bytes == std::string(first ? "second" : "first") + " over " + version, version + got.bytes);
        checks.check(got.localAddress == socketAddress(own, link.port()), version + "arrival " + got.localAddress.description());
        // Interface indexes belong to a namespace, so the name is looked up here in the child and
        // not passed in by the parent.
        checks.check(got.localInterfaceIndex == if_nametoindex(interfaceName), version + "arrival interface");
        checks.check(got.remoteAddress == peerAddress, version + "source " + got.remoteAddress.description());
      }
      sendToPeerChild(channel, "done");  // keep both sockets until both sides have their datagram
      receiveFromPeerChild(channel);
    }
    return checks.failures();
  };
  runBoth([&](int channel) { return side(channel, true); }, [&](int channel) { return side(channel, false); });
}

// An unconnected link sends from a second address of its interface, named in the buffer (and
// through an interface record), and the datagram arrives from that address.
TEST_F(UDPLinkNamespacesTest, ExplicitSourceSendsArriveFromThatSource) {
  // Both addresses come from the ranges reserved for documentation. They are added to the veth end
  // as second addresses, so a datagram from one of them shows that the requested source was used
  // and not the default one.
  const std::string extra4 = "192.0.2.11";
  const std::string extra6 = "2001:db8::11";
  runBoth(
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        // The nodad flag skips duplicate address detection. Without it the IPv6 address would stay
        // tentative for a while and could not yet be used as a source.
        if (!checks.check(udpLinkRunIp("addr add " + extra4 + "/24 dev hvxveth0") &&
                              udpLinkRunIp("addr add " + extra6 + "/64 dev hvxveth0 nodad"),
                          "second addresses")) {
          // The other body will read a port from the channel, so one message is sent before
          // leaving early.
          sendToPeerChild(channel, "0");
          return checks.failures();
        }
        for (uint32_t ipVersion : {0u, 1u}) {
          UDPLinkNamespaceSide side(VethNamespacePair::kFirstInterface, ipVersion);
          // The peer binds its socket before it sends this port, so the datagram below has a
          // receiver.
          const std::optional<std::string> port = receiveFromPeerChild(channel);
          if (!checks.check(port && *port != "0", "no port from the peer")) break;
          const std::string peer = ipVersion == 0 ? addresses_.secondIPv4 : addresses_.secondIPv6;
          HVXLinkPacketBuffer* packet = packetWith("sourced");
          setAddress(packet->remoteAddress, socketAddress(peer, static_cast<uint16_t>(std::stoi(*port))));
          setAddress(packet->localAddress, socketAddress(ipVersion == 0 ? extra4 : extra6, 0));
          // The source address is paired with the interface it was added to; a send naming
          // interface 0 is refused as an invalid parameter.
          packet->localInterfaceIndex = if_nametoindex(VethNamespacePair::kFirstInterface);
          packet->trafficClass = 0x20;
          checks.check(side.link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, std::nullopt) ==
                           HVXLinkSendResultSuccess,
                       "send from the second address");
          // The port goes out only after the datagram, because the peer first reads its socket and
          // then the channel.
          sendToPeerChild(channel, std::to_string(side.port()));
          // Takes the peer's "next". Left unread, it would be read as a port at the start of the
          // IPv6 round and std::stoi would throw.
          receiveFromPeerChild(channel);
        }
        return checks.failures();
      },
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        // The families come in the same order as versions 0 and 1 in the other body, which keeps
        // the two loops in step.
        for (const std::string& family : {std::string("IPv4"), std::string("IPv6")}) {
          HVXSockAddrWrapper bound;
          const int fd = boundPlainSocket(family == "IPv4" ? addresses_.secondIPv4 : addresses_.secondIPv6, &bound);
          if (!checks.check(fd >= 0, family + " bind")) return checks.failures();
          sendToPeerChild(channel, std::to_string(bound.saPortHostOrder()));
          HVXSockAddrWrapper from;
          checks.check(receivePlain(fd, &from) == "sourced", family + ": nothing arrived");
          const std::optional<std::string> linkPort = receiveFromPeerChild(channel);
          if (checks.check(linkPort.has_value(), family + ": no link port")) {
            // The expected source joins the second address, known to both bodies, with the link
            // port just received. A send from the interface's first address would have the right
            // port and still fail here.
            checks.check(from == socketAddress(family == "IPv4" ? extra4 : extra6,
                                               static_cast<uint16_t>(std::stoi(*linkPort))),
                         family + ": arrived from " + from.description());
          }
          // Releases the link side, which holds its socket open until the source has been
          // compared.
          sendToPeerChild(channel, "next");
          ::close(fd);
        }
        return checks.failures();
      });
}

// A connected link whose peer has no socket at that port hears the refusal on its next read:
// state 1 and no destination.
TEST_F(UDPLinkNamespacesTest, AClosedPeerPortEndsTheAssociation) {
  runBoth(
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        UDPLinkNamespaceSide side(VethNamespacePair::kFirstInterface, 0);
        const std::optional<std::string> closedPort = receiveFromPeerChild(channel);
        if (!checks.check(closedPort.has_value(), "no port")) return checks.failures();
        checks.check(side.link->setDestinationAddressIsFixedDestinationFromAddress(
                         socketAddress(addresses_.secondIPv4, static_cast<uint16_t>(std::stoi(*closedPort))), false,
                         std::nullopt),
                     "destination refused");
        // This send succeeds although nobody listens. The refusal comes back later as an ICMP
        // port-unreachable message, which the kernel reports on the connected socket as an error
        // of a following call.
        checks.check(side.link->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith("nobody"), std::nullopt,
                                                                       std::nullopt) == HVXLinkSendResultSuccess,
                     "send");
        // The engine has to run for the link to read its socket and meet that error; the state
        // changes as a result of the read and not of the send.
        checks.check(side.engine.runUntil([&] { return side.link->state() == HVXLinkStateCantConnect; }, 5),
                     "the refusal never came");
        checks.check(!side.link->destinationAddress(), "the destination stayed");
        checks.check(side.delegate->received.empty(), "something was handed up");
        sendToPeerChild(channel, "done");
        return checks.failures();
      },
      [&](int channel) -> std::string {
        HVXSockAddrWrapper bound;
        // Binding and closing at once gets a port number that the kernel had free a moment ago,
        // which is better than a fixed number that something might use.
        const int fd = boundPlainSocket(addresses_.secondIPv4, &bound);
        ::close(fd);  // the port is free again: nothing listens there
        sendToPeerChild(channel, std::to_string(bound.saPortHostOrder()));
        // Waits for the first side to finish, so this side does not leave while the refusal is
        // still awaited.
        receiveFromPeerChild(channel);
        return std::string();
      });
}

// A link serving a map hands up a mapped source's datagrams under its device ID and drops any
// other source's; a destination whose claimed source is another address is refused.
TEST_F(UDPLinkNamespacesTest, AMapDeliversMappedSourcesUnderTheirDeviceAndDropsOthers) {
  runBoth(
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        UDPLinkNamespaceSide side(VethNamespacePair::kFirstInterface, 0);
        // The two ports are told apart only by their order on the channel: the mapped one first,
        // then the other.
        const std::optional<std::string> mappedPort = receiveFromPeerChild(channel);
        const std::optional<std::string> otherPort = receiveFromPeerChild(channel);
        if (!checks.check(mappedPort && otherPort, "no ports")) return checks.failures();
        const HVXSockAddrWrapper mapped = socketAddress(addresses_.secondIPv4, static_cast<uint16_t>(std::stoi(*mappedPort)));
        // Both sources share one IP address and differ only in port, so the link has to compare
        // the port as well to keep them apart.
        const HVXSockAddrWrapper other = socketAddress(addresses_.secondIPv4, static_cast<uint16_t>(std::stoi(*otherPort)));
        side.link->setDestinationAddressToDeviceIDMap({{mapped, "device-B"}});
        checks.check(side.link->state() == HVXLinkStateConnected && side.delegate->connects == 1, "map not taken");
        sendToPeerChild(channel, std::to_string(side.port()));
        receiveFromPeerChild(channel);  // all three sent
        // Two is the number of mapped datagrams. The unmapped one is sent between them, so it is
        // not simply the last still under way.
        checks.check(side.waitFor(2), "the mapped datagrams did not arrive");
        side.engine.runUntil([] { return false; }, 0.2);  // the unmapped one would be handed up by now
        checks.check(side.delegate->received.size() == 2, "an unmapped datagram was handed up");
        for (const auto& got : side.delegate->received) {
          // rfind with position 0 tests for a prefix. A plain find would also accept "unmapped",
          // which contains "mapped" at position 2.
          checks.check(got.bytes.rfind("mapped", 0) == 0, "handed up: " + got.bytes);
          // The link was made with "peer-key", so "device-B" can only have come from the map.
          checks.check(got.cbuuid == "device-B", "under " + got.cbuuid.value_or("(none)"));
        }
        if (!side.delegate->received.empty()) {
          // The claimed source is the mapped address and the destination is the other one. They
          // differ only in port, and that is enough for a refusal.
          checks.check(!side.link->setDestinationAddressIsFixedDestinationFromAddress(
                           other, false, side.delegate->received[0].remoteAddress),
                       "a destination not matching its source was taken");
          checks.check(side.link->state() == HVXLinkStateConnected && side.delegate->connects == 1,
                       "the refused destination changed the link");
        }
        return checks.failures();
      },
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        HVXSockAddrWrapper mapped;
        HVXSockAddrWrapper other;
        const int mappedFd = boundPlainSocket(addresses_.secondIPv4, &mapped);
        const int otherFd = boundPlainSocket(addresses_.secondIPv4, &other);
        sendToPeerChild(channel, std::to_string(mapped.saPortHostOrder()));
        sendToPeerChild(channel, std::to_string(other.saPortHostOrder()));
        const std::optional<std::string> linkPort = receiveFromPeerChild(channel);
        if (checks.check(linkPort.has_value(), "no link port")) {
          const HVXSockAddrWrapper link = socketAddress(addresses_.firstIPv4, static_cast<uint16_t>(std::stoi(*linkPort)));
          checks.check(sendPlain(mappedFd, link, "mapped 1") && sendPlain(otherFd, link, "unmapped") &&
                           sendPlain(mappedFd, link, "mapped 2"),
                       "sends");
        }
        // Sent even when no link port came, because the first side waits for this message before
        // it counts what arrived.
        sendToPeerChild(channel, "sent");
        ::close(mappedFd);
        ::close(otherFd);
        return checks.failures();
      });
}

// A datagram above the path's MTU with fragmentation forbidden gives MessageTooBig; one longer
// than the receive buffer arrives reassembled and is dropped, and the next comes through.
TEST_F(UDPLinkNamespacesTest, OversizedDatagramsGiveMessageTooBigOrAreDroppedWhole) {
  runBoth(
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        UDPLinkNamespaceSide side(VethNamespacePair::kFirstInterface, 0);
        const std::optional<uint16_t> peerPort = udpLinkSwapPorts(channel, side.port());
        if (!checks.check(peerPort.has_value(), "no port")) return checks.failures();
        checks.check(side.link->setDestinationAddressIsFixedDestinationFromAddress(
                         socketAddress(addresses_.secondIPv4, *peerPort), false, std::nullopt),
                     "destination");
        // IP_PMTUDISC_DO sets the don't-fragment bit. Without it the kernel would split the 4000
        // bytes into fragments and the send would succeed; with it, 4000 plus 28 bytes of headers
        // exceed 1500 and the send fails with EMSGSIZE.
        const int dontFragment = IP_PMTUDISC_DO;
        ::setsockopt(side.link->socket(), IPPROTO_IP, IP_MTU_DISCOVER, &dontFragment, sizeof dontFragment);
        checks.check(side.link->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith(std::string(4000, 'm')), std::nullopt,
                                                                       std::nullopt) == HVXLinkSendResultMessageTooBig,
                     "a 4000-byte datagram over a 1500-byte MTU was not refused as too big");
        checks.check(side.waitFor(1), "nothing arrived");
        // Handles whatever is still ready, so a second delivery would be counted before the size
        // is compared with 1.
        side.engine.runReady();
        checks.check(side.delegate->received.size() == 1 && side.delegate->received[0].bytes == "after",
                     "the oversized datagram was handed up");
        return checks.failures();
      },
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        HVXSockAddrWrapper bound;
        const int fd = boundPlainSocket(addresses_.secondIPv4, &bound);
        const std::optional<uint16_t> linkPort = udpLinkSwapPorts(channel, bound.saPortHostOrder());
        if (!checks.check(linkPort.has_value(), "no port")) return checks.failures();
        const HVXSockAddrWrapper link = socketAddress(addresses_.firstIPv4, *linkPort);
        // The plain socket may fragment: 9000 bytes plus the 8-byte UDP header make 9008, which at
        // 1480 bytes per fragment takes seven. Closing the socket straight afterwards brings no
        // refusal to the link, because the link's only send did not leave its host.
        checks.check(sendPlain(fd, link, std::string(9000, 'L')) && sendPlain(fd, link, "after"), "sends");
        ::close(fd);
        return checks.failures();
      });
}
