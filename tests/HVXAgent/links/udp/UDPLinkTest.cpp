#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/interfaces/SystemInterfaceProvider.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/links/udp/UDPLinkTestSupport.h"

namespace {

using hvx::test::udplink::boundPlainSocket;
using hvx::test::udplink::packetWith;
using hvx::test::udplink::receivePlain;
using hvx::test::udplink::RecordingLinkDelegate;
using hvx::test::udplink::sendPlain;
using hvx::test::udplink::setAddress;
using hvx::test::udplink::socketAddress;

// Socket calls that fail with a chosen error, and remember the control data of each sendmsg.
class UDPLinkScriptedCalls : public HVXUDPSocketCalls {
 public:
  ssize_t send(int fd, const void* bytes, size_t length, int flags) override {
    if (sendError != 0) return fail(sendError);
    return HVXUDPSocketCalls::send(fd, bytes, length, flags);
  }
  ssize_t sendTo(int fd, const void* bytes, size_t length, int flags, const sockaddr* to, socklen_t toLength) override {
    if (sendError != 0) return fail(sendError);
    return HVXUDPSocketCalls::sendTo(fd, bytes, length, flags, to, toLength);
  }
  ssize_t sendMessage(int fd, const msghdr* message, int flags) override {
    lastControl.assign(static_cast<const uint8_t*>(message->msg_control),
                       static_cast<const uint8_t*>(message->msg_control) + message->msg_controllen);
    if (sendError != 0) return fail(sendError);
    return HVXUDPSocketCalls::sendMessage(fd, message, flags);
  }
  int connect(int fd, const sockaddr* to, socklen_t toLength) override {
    ++connectCalls;
    if (connectError != 0) return static_cast<int>(fail(connectError));
    return HVXUDPSocketCalls::connect(fd, to, toLength);
  }
  int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override {
    if (failedOption == std::make_pair(level, name)) return static_cast<int>(fail(ENOPROTOOPT));
    return HVXUDPSocketCalls::setsockopt(fd, level, name, value, length);
  }
  int fcntl(int fd, int command, int argument) override {
    if (command == failedFcntl) return static_cast<int>(fail(EBADF));
    return HVXUDPSocketCalls::fcntl(fd, command, argument);
  }

  int sendError = 0;
  int connectError = 0;
  int connectCalls = 0;
  std::pair<int, int> failedOption{-1, -1};  // (level, name) of the socket option that fails
  int failedFcntl = -1;                      // the fcntl command that fails
  std::vector<uint8_t> lastControl;

 private:
  // Fails as a system call does, with errno set and -1 returned, because the link tells errors
  // apart by errno.
  static ssize_t fail(int error) {
    errno = error;
    return -1;
  }
};

// The control messages of a sendmsg, as (level, type) → payload.
std::map<std::pair<int, int>, std::vector<uint8_t>> udpLinkControlMessages(std::vector<uint8_t> control) {
  // Keyed by level and type, so a second message of the same kind would replace the first.
  std::map<std::pair<int, int>, std::vector<uint8_t>> messages;
  msghdr message{};
  // The CMSG macros read headers in place, so the bytes are first copied into storage aligned for
  // cmsghdr, which a byte vector's type does not promise.
  alignas(cmsghdr) uint8_t aligned[256] = {};
  std::memcpy(aligned, control.data(), std::min(control.size(), sizeof aligned));
  message.msg_control = aligned;
  message.msg_controllen = control.size();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    // The payload length is the message length without its header. On 64-bit Linux the header
    // takes 16 bytes, so an int has a cmsg_len of 20 and gives 4 bytes, and an in_pktinfo has 28
    // and gives 12.
    messages[{header->cmsg_level, header->cmsg_type}] =
        std::vector<uint8_t>(CMSG_DATA(header), CMSG_DATA(header) + header->cmsg_len - CMSG_LEN(0));
  }
  return messages;
}

// A missing key or a value that is not an unsigned integer gives UINT64_MAX, so neither can pass
// for a counter that stands at 0.
uint64_t udpLinkStat(HVXUDPLink& link, const char* key) {
  const hvx::ValueDictionary stats = link.copyLinkStatsDict();
  const hvx::Value* value = stats.find(key);
  return value ? value->uint64Value().value_or(UINT64_MAX) : UINT64_MAX;
}

class UDPLinkLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No interface counts as Wi-Fi here: loopback sockets, no interface list.
    hvx::Instances::installForTesting<platform::InterfaceProvider>(
        std::make_shared<platform::SystemInterfaceProvider>(std::map<std::string, platform::InterfaceKinds>{}));
    // The kernel picks the peer's port and peerAddress_ receives it, so tests can run side by side
    // without agreeing on a number.
    peer_ = boundPlainSocket("127.0.0.1", &peerAddress_);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    // Some tests have invalidated their links already, so this relies on a second invalidate doing
    // no harm. The links go before the instances they were opened with.
    for (auto& link : links_) link->invalidate();
    if (peer_ >= 0) ::close(peer_);
    hvx::Instances::resetForTesting();
  }

  std::shared_ptr<HVXUDPLink> openLink(uint32_t ipVersion = 0, const char* cbuuid = "peer-key") {
    auto link = HVXUDPLink::initWithDeviceUniqueIDCbuuid("device-1", cbuuid, calls_);
    link->setDelegate(delegate_);
    link->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(ipVersion, false, true, false);
    links_.push_back(link);
    return link;
  }

  platform::TestEngine engine_;
  std::shared_ptr<RecordingLinkDelegate> delegate_ = std::make_shared<RecordingLinkDelegate>();
  std::shared_ptr<UDPLinkScriptedCalls> calls_ = std::make_shared<UDPLinkScriptedCalls>();
  std::vector<std::shared_ptr<HVXUDPLink>> links_;
  // Stays -1 if the peer could not be bound, which the teardown takes as nothing to close.
  int peer_ = -1;
  HVXSockAddrWrapper peerAddress_;
};

}  // namespace

TEST_F(UDPLinkLoopbackTest, OpeningBindsTheWildcardReadsThePortBackAndSetsTheOverhead) {
  auto v4 = openLink(0);
  EXPECT_GE(v4->socket(), 0);
  EXPECT_EQ(v4->localAddress().family(), AF_INET);
  EXPECT_NE(v4->localAddress().saPortHostOrder(), 0);
  // 20 bytes of IPv4 header and 8 of UDP header.
  EXPECT_EQ(v4->headerOverhead(), 28u);
  EXPECT_EQ(v4->state(), HVXLinkStateCantConnect);  // no usable interface listed
  auto v6 = openLink(1);
  EXPECT_EQ(v6->localAddress().family(), AF_INET6);
  // 40 bytes of IPv6 header and 8 of UDP header.
  EXPECT_EQ(v6->headerOverhead(), 48u);
  // Read back from the kernel and not from the link. A socket with this option carries IPv6 only,
  // so it does not take IPv4 traffic through mapped addresses.
  int v6only = 0;
  socklen_t length = sizeof v6only;
  ASSERT_EQ(::getsockopt(v6->socket(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
  EXPECT_EQ(v6only, 1);

  // Made directly, since openLink ignores what opening returns and here the failure is the point.
  // Only versions 0 and 1 are opened in these tests; 2 is refused.
  auto unsupported = HVXUDPLink::initWithDeviceUniqueIDCbuuid("device-1", "peer-key");
  EXPECT_FALSE(unsupported->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(2, false, true, false));
  EXPECT_EQ(unsupported->socket(), -1);
  // The overhead reads 255 while no socket has been opened, and the state is NotReady. The IPv4
  // link above was opened without a usable interface, which gives CantConnect instead.
  EXPECT_EQ(unsupported->headerOverhead(), 255u);
  EXPECT_EQ(unsupported->state(), HVXLinkStateNotReady);
}

// A socket the link cannot work with is not kept: an option it needs that does not set, or a
// descriptor that stays blocking, fails the opening and leaves no socket.
TEST_F(UDPLinkLoopbackTest, AnOptionOrModeThatDoesNotSetFailsTheOpening) {
  struct Case {
    const char* what;
    uint32_t ipVersion;
    std::pair<int, int> option;
    int fcntlCommand;
  };
  const Case cases[] = {
      {"IPv6 only", 1, {IPPROTO_IPV6, IPV6_V6ONLY}, -1},
      {"IPv6 packet information", 1, {IPPROTO_IPV6, IPV6_RECVPKTINFO}, -1},
      {"IPv4 packet information", 0, {IPPROTO_IP, IP_PKTINFO}, -1},
      {"reading the flags", 0, {-1, -1}, F_GETFL},
      {"non-blocking", 1, {-1, -1}, F_SETFL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls_->failedOption = c.option;
    calls_->failedFcntl = c.fcntlCommand;
    auto link = HVXUDPLink::initWithDeviceUniqueIDCbuuid("device-1", "peer-key", calls_);
    EXPECT_FALSE(link->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(c.ipVersion, false, true, false));
    EXPECT_EQ(link->socket(), -1);
  }
  calls_->failedOption = {-1, -1};
  calls_->failedFcntl = -1;
  auto v6 = openLink(1);
  ASSERT_GE(v6->socket(), 0);
  EXPECT_NE(::fcntl(v6->socket(), F_GETFL) & O_NONBLOCK, 0) << "the socket the link keeps never blocks";
}

// Every failed send maps to its result by the error's name, on each of the three send forms;
// only a connected send asks to connect again, and only host-down kinds mark a temporary error.
TEST_F(UDPLinkLoopbackTest, SendErrorsMapToResultsOnEverySendForm) {
  struct Row {
    int error;
    HVXLinkSendResult result;
    bool connectedSendNeedsConnect;
    bool temporary;
  };
  const Row rows[] = {
      {EAGAIN, HVXLinkSendResultTryAgain, false, false},
      {ENOBUFS, HVXLinkSendResultTryAgain, false, false},
      {EDESTADDRREQ, HVXLinkSendResultNotConnected, true, false},
      {ENOTCONN, HVXLinkSendResultNotConnected, true, false},
      {EMSGSIZE, HVXLinkSendResultMessageTooBig, false, false},
      {EADDRNOTAVAIL, HVXLinkSendResultHostDown, false, true},
      {ENETDOWN, HVXLinkSendResultHostDown, false, true},
      {ENETUNREACH, HVXLinkSendResultHostDown, false, true},
      {EHOSTDOWN, HVXLinkSendResultHostDown, false, true},
      {EHOSTUNREACH, HVXLinkSendResultHostDown, false, true},
      {ECONNRESET, HVXLinkSendResultRemoteDown, false, false},
      {EISCONN, HVXLinkSendResultAlreadyConnected, false, false},
      {EPERM, HVXLinkSendResultUnknownError, false, false},
  };
  // The three shapes of a send: no address in the packet and a connected socket, a remote address
  // only, or a remote address with a source address and interface. The scripted calls return the
  // error for whichever socket call the link chooses.
  enum Form { Connected, To, FromSource };
  for (const Row& row : rows) {
    for (Form form : {Connected, To, FromSource}) {
      SCOPED_TRACE(testing::Message() << "errno " << row.error << " form " << form);
      // A fresh link for each of the 39 combinations, so flags raised by one error cannot be
      // mistaken for the effect of the next.
      auto link = openLink(0);
      HVXLinkPacketBuffer* packet = packetWith("payload");
      if (form == Connected) {
        ASSERT_TRUE(link->setDestinationAddressIsFixedDestinationFromAddress(peerAddress_, false, std::nullopt));
      } else {
        setAddress(packet->remoteAddress, peerAddress_);
      }
      if (form == FromSource) {
        setAddress(packet->localAddress, socketAddress("127.0.0.1", 0));
        packet->localInterfaceIndex = if_nametoindex("lo");
      }
      // Set after the destination has been taken. Connecting obeys connectError alone, so the
      // association itself is real.
      calls_->sendError = row.error;
      EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, std::nullopt), row.result);
      // For ENOTCONN the connected form must ask to connect and the other two must not, as they
      // carry their own destination and gain nothing from a connect.
      EXPECT_EQ(link->needToConnect(), form == Connected && row.connectedSendNeedsConnect);
      EXPECT_EQ(link->hasTemporaryError(), row.temporary);
      calls_->sendError = 0;
      // The next good send clears the temporary error.
      HVXLinkPacketBuffer* next = packetWith("next");
      // After a send with an explicit source, the follow-up names only the destination. The
      // temporary error belongs to the link, so any form of send that succeeds clears it.
      if (form != Connected) setAddress(next->remoteAddress, peerAddress_);
      EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(next, std::nullopt, std::nullopt),
                HVXLinkSendResultSuccess);
      EXPECT_FALSE(link->hasTemporaryError());
      // Reading "next" first also shows that the failed payload did not get out.
      EXPECT_EQ(receivePlain(peer_), "next");
      // Closes the socket now; otherwise all 39 would stay open until the teardown.
      link->invalidate();
    }
  }
}

TEST_F(UDPLinkLoopbackTest, AConnectedSendWithoutDestinationAsksToConnectAndTheNextSendConnectsFirst) {
  auto link = openLink(0);
  EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith("lost"), std::nullopt, std::nullopt),
            HVXLinkSendResultNotConnected);  // the socket's own EDESTADDRREQ
  EXPECT_TRUE(link->needToConnect());

  // A failed connect does not make the link refuse the destination. It keeps the address, reports
  // Connected and leaves the connect to be tried again by the next send.
  calls_->connectError = ENETUNREACH;
  EXPECT_TRUE(link->setDestinationAddressIsFixedDestinationFromAddress(peerAddress_, false, std::nullopt));
  EXPECT_TRUE(link->needToConnect());
  EXPECT_EQ(link->state(), HVXLinkStateConnected);
  calls_->connectError = 0;
  // Taken after the failed attempt, so the one extra call counted below is the one made by the
  // send.
  const int connectsBefore = calls_->connectCalls;
  EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith("after connect"), std::nullopt, std::nullopt),
            HVXLinkSendResultSuccess);
  EXPECT_EQ(calls_->connectCalls, connectsBefore + 1);
  EXPECT_FALSE(link->needToConnect());
  EXPECT_EQ(receivePlain(peer_), "after connect");
}

TEST_F(UDPLinkLoopbackTest, AnotherPeerKeyIsRefusedAndTheBufferReleasedUnlessTheCallerOwnsIt) {
  auto link = openLink(0);
  ASSERT_TRUE(link->setDestinationAddressIsFixedDestinationFromAddress(peerAddress_, false, std::nullopt));
  // Released by the link: the leak checker would see it otherwise.
  EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith("x"), std::nullopt, "another-key"),
            HVXLinkSendResultWrongDevice);
  // The form that takes a destination compares the key as well: the right address does not make up
  // for the wrong key.
  EXPECT_EQ(link->sendPacketBufferDestinationToDeviceID(packetWith("x"), peerAddress_, "another-key"),
            HVXLinkSendResultWrongDevice);
  hvx::LinkPacketBufferPtr owned(packetWith("kept"));
  // Tells the link to leave the buffer to its caller, which here is the owning pointer. Without
  // the mark both would release it.
  owned->callerOwned = 1;
  EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(owned.get(), std::nullopt, "another-key"),
            HVXLinkSendResultWrongDevice);
  // Reading the bytes after the refused send is valid only because the link did not release the
  // buffer.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(owned->data), 4), "kept");
  // The caller-owned buffer goes on the connected socket whatever its addresses say.
  setAddress(owned->remoteAddress, socketAddress("127.0.0.9", 9));
  EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(owned.get(), std::nullopt, "peer-key"),
            HVXLinkSendResultSuccess);
  EXPECT_EQ(receivePlain(peer_), "kept");
  // Of the four sends in this test, the three refused ones are not counted.
  EXPECT_EQ(udpLinkStat(*link, "packetsSent"), 1u);
}

TEST_F(UDPLinkLoopbackTest, DestinationsAreRefusedForAnotherSourceOrFamilyAndDissolvedByNone) {
  auto link = openLink(0);
  auto unopened = HVXUDPLink::initWithDeviceUniqueIDCbuuid("device-1", "peer-key");
  // Without a socket there is nothing to connect, so the destination is refused and the state
  // stays NotReady.
  EXPECT_FALSE(unopened->setDestinationAddressIsFixedDestinationFromAddress(peerAddress_, false, std::nullopt));
  EXPECT_EQ(unopened->state(), HVXLinkStateNotReady);

  ASSERT_TRUE(link->setDestinationAddressIsFixedDestinationFromAddress(peerAddress_, false, std::nullopt));
  EXPECT_EQ(delegate_->connects, 1);
  struct Refused {
    const char* what;
    HVXSockAddrWrapper destination;
    std::optional<HVXSockAddrWrapper> from;
  };
  // In the first row only the port differs, 4000 against 4001; in the second an IPv6 destination
  // meets an IPv4 socket. Nothing needs to listen on these ports, since both are refused before
  // use.
  const Refused refused[] = {
      {"source differs", socketAddress("127.0.0.1", 4000), socketAddress("127.0.0.1", 4001)},
      {"other family", socketAddress("::1", 4000), std::nullopt},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(link->setDestinationAddressIsFixedDestinationFromAddress(r.destination, false, r.from));
    // A refusal has to leave the earlier destination, the state and the delegate's count as they
    // were, so a bad request cannot break a working link.
    EXPECT_EQ(link->destinationAddress(), peerAddress_);
    EXPECT_EQ(link->state(), HVXLinkStateConnected);
    EXPECT_EQ(delegate_->connects, 1);
  }
  // Still connected to the peer.
  EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith("still"), std::nullopt, std::nullopt),
            HVXLinkSendResultSuccess);
  EXPECT_EQ(receivePlain(peer_), "still");

  // An empty destination is a valid request and returns true, unlike the refusals above.
  EXPECT_TRUE(link->setDestinationAddressIsFixedDestinationFromAddress(std::nullopt, false, std::nullopt));
  EXPECT_EQ(link->state(), HVXLinkStateCantConnect);
  EXPECT_FALSE(link->destinationAddress());
  // The delegate's count also rises when the destination is taken away, so it follows changes of
  // the association and not only new ones.
  EXPECT_EQ(delegate_->connects, 2);
  // The association is dissolved: the socket has no peer any more.
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // Asks the kernel, since the link's own state could say unconnected while the socket still
  // filtered on the old peer. errno is checked directly afterwards, before another call can change
  // it.
  EXPECT_NE(::getpeername(link->socket(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(errno, ENOTCONN);
}

TEST_F(UDPLinkLoopbackTest, AConnectedLinkRefusesOtherDestinationsAndAFixedOneAddressesEachDatagram) {
  auto link = openLink(0);
  ASSERT_TRUE(link->setDestinationAddressIsFixedDestinationFromAddress(peerAddress_, false, std::nullopt));
  EXPECT_EQ(link->sendPacketBufferDestinationToDeviceID(packetWith("x"), socketAddress("127.0.0.1", 9), std::nullopt),
            HVXLinkSendResultAlreadyConnected);
  // With no destination given, the datagram goes to the peer the link already has.
  EXPECT_EQ(link->sendPacketBufferDestinationToDeviceID(packetWith("to none"), std::nullopt, std::nullopt),
            HVXLinkSendResultSuccess);
  EXPECT_EQ(receivePlain(peer_), "to none");

  auto fixed = openLink(0);
  // The second argument makes the destination fixed. The link reports Connected here too, yet
  // below it accepts another destination for a single datagram, which the link above refused as
  // AlreadyConnected.
  ASSERT_TRUE(fixed->setDestinationAddressIsFixedDestinationFromAddress(peerAddress_, true, std::nullopt));
  EXPECT_EQ(fixed->state(), HVXLinkStateConnected);
  EXPECT_EQ(fixed->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith("fixed"), std::nullopt, std::nullopt),
            HVXLinkSendResultSuccess);
  EXPECT_EQ(receivePlain(peer_), "fixed");
  HVXSockAddrWrapper other;
  const int otherPeer = boundPlainSocket("127.0.0.1", &other);
  EXPECT_EQ(fixed->sendPacketBufferDestinationToDeviceID(packetWith("elsewhere"), other, std::nullopt),
            HVXLinkSendResultSuccess);
  EXPECT_EQ(receivePlain(otherPeer), "elsewhere");
  ::close(otherPeer);

  // The same call with no destination depends on the link: with none set there is nowhere to send,
  // and the result is NotConnected.
  auto none = openLink(0);
  EXPECT_EQ(none->sendPacketBufferDestinationToDeviceID(packetWith("x"), std::nullopt, std::nullopt),
            HVXLinkSendResultNotConnected);
  none->invalidate();
  EXPECT_TRUE(none->isInvalidated());
  EXPECT_EQ(none->socket(), -1);
  // After invalidation the missing socket decides the result, before the missing destination does.
  EXPECT_EQ(none->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith("x"), std::nullopt, std::nullopt),
            HVXLinkSendResultNoSocket);
}

// An explicit-source send carries one packet-information message for the source's family, and a
// traffic-class message only for a non-zero class; interface 0 is refused.
TEST_F(UDPLinkLoopbackTest, ExplicitSourceSendsCarryPacketInformationAndTrafficClassOnlyWhenSet) {
  auto link = openLink(0);
  const uint32_t lo = if_nametoindex("lo");
  // The source interface records: loopback by name (its index looked up), and one without a name.
  auto sourceRecord = [](std::optional<std::string> name) {
    platform::InterfaceEntry entry;
    entry.name = std::move(name);
    entry.flags = IFF_UP;
    entry.address = socketAddress("127.0.0.1", 0);
    // The index comes from looking up the name, so a record without a name ends up with index 0.
    // That is how the refused row below gets its interface.
    return HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, 0, hvx::Data({2, 0, 0, 0, 0, 1}));
  };
  const auto loopback = sourceRecord("lo");
  const auto unnamed = sourceRecord(std::nullopt);
  ASSERT_TRUE(loopback && unnamed);
  ASSERT_EQ(loopback->index(), lo);
  ASSERT_EQ(unnamed->index(), 0u);
  struct Row {
    const HVXInterfaceAddress* source;
    uint16_t trafficClass;
    HVXLinkSendResult result;
    bool tos;
  };
  // The same source with and without a traffic class, then the record whose index is 0.
  for (const Row& row : {Row{loopback.get(), 0, HVXLinkSendResultSuccess, false},
                         Row{loopback.get(), 0x20, HVXLinkSendResultSuccess, true},
                         Row{unnamed.get(), 0, HVXLinkSendResultInvalidParameter, false}}) {
    SCOPED_TRACE(testing::Message() << "index " << row.source->index() << " class " << row.trafficClass);
    // Cleared for each row, so the refused row cannot show the control data of the row before it.
    calls_->lastControl.clear();
    HVXLinkPacketBuffer* packet = packetWith("sourced");
    packet->trafficClass = row.trafficClass;
    ASSERT_EQ(link->sendPacketBufferSourceInterfaceDestinationToDeviceID(packet, *row.source, peerAddress_, std::nullopt),
              row.result);
    if (row.result != HVXLinkSendResultSuccess) {
      // Nothing reached sendMessage with control data: the link refused the interface before
      // making the call.
      EXPECT_TRUE(calls_->lastControl.empty());
      continue;
    }
    auto messages = udpLinkControlMessages(calls_->lastControl);
    ASSERT_EQ(messages.count({IPPROTO_IP, IP_PKTINFO}), 1u);
    // Copied out because the payload bytes carry no promise of alignment for the structure.
    in_pktinfo info;
    std::memcpy(&info, messages[{IPPROTO_IP, IP_PKTINFO}].data(), sizeof info);
    EXPECT_EQ(static_cast<uint32_t>(info.ipi_ifindex), lo);
    // On a send, ipi_spec_dst is the source address to use. ipi_addr has a meaning only on receipt
    // and is therefore left at zero.
    EXPECT_EQ(ntohl(info.ipi_spec_dst.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(info.ipi_addr.s_addr, 0u);
    EXPECT_EQ(messages.count({IPPROTO_IP, IP_TOS}), row.tos ? 1u : 0u);
    // The total rules out further kinds of control message: packet information alone, or that and
    // the traffic class.
    EXPECT_EQ(messages.size(), row.tos ? 2u : 1u);
    EXPECT_EQ(receivePlain(peer_), "sourced");
  }
}

// A datagram longer than the receive buffer is dropped, not handed up cut; the next one comes
// through whole, behind 15 bytes of headroom.
TEST_F(UDPLinkLoopbackTest, ADatagramLongerThanTheBufferIsDroppedAndTheNextArrivesWhole) {
  auto link = openLink(0);
  // Only the port is taken from the link; the loopback address is supplied here as the place to
  // reach it.
  const HVXSockAddrWrapper linkAddress = socketAddress("127.0.0.1", link->localAddress().saPortHostOrder());
  // One byte over the capacity and then exactly the capacity, so both sides of the limit are
  // tried. The different letters show which of the two was handed up.
  ASSERT_TRUE(sendPlain(peer_, linkAddress, std::string(kHVXUDPLinkReceiveCapacity + 1, 'L')));
  ASSERT_TRUE(sendPlain(peer_, linkAddress, std::string(kHVXUDPLinkReceiveCapacity, 'F')));
  // Both datagrams are queued in order, so a cut version of the first would arrive here first and
  // fail the comparison of bytes.
  ASSERT_TRUE(engine_.runUntil([&] { return !delegate_->received.empty(); }, 5));
  engine_.runReady();
  ASSERT_EQ(delegate_->received.size(), 1u);
  EXPECT_EQ(delegate_->received[0].bytes, std::string(kHVXUDPLinkReceiveCapacity, 'F'));
  EXPECT_EQ(delegate_->received[0].headroom, kHVXUDPLinkReceiveHeadroom);
  EXPECT_EQ(delegate_->received[0].cbuuid, "peer-key");
  // The dropped datagram counts neither as a packet nor towards the bytes.
  EXPECT_EQ(udpLinkStat(*link, "packetsReceived"), 1u);
  EXPECT_EQ(udpLinkStat(*link, "bytesReceived"), kHVXUDPLinkReceiveCapacity);
}

TEST_F(UDPLinkLoopbackTest, ReportsCoverTheTimeSinceTheLastOneAndPrintNoRateOverNoTime) {
  engine_.advance(10);  // the report clock starts when the link is made
  auto link = openLink(0);
  ASSERT_TRUE(link->setDestinationAddressIsFixedDestinationFromAddress(peerAddress_, false, std::nullopt));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith(std::string(100, 'r')), std::nullopt,
                                                           std::nullopt),
              HVXLinkSendResultSuccess);
  }
  // As wide as the text before Tx: "* InfraWiFi (Connected) " has 24 characters, which puts Rx
  // under Tx.
  const std::string blanks(24, ' ');
  // The first argument is the time of the report: 12 against a start of 10 gives the 2 seconds
  // used for the rate. The second marks the current link with a star, where other links get a
  // space.
  std::optional<std::string> first = link->generateLinkReportIsCurrentLink(12, true);
  ASSERT_TRUE(first);
  // 300 bytes over 2 s: 1200 bps.
  EXPECT_EQ(*first, "* InfraWiFi (Connected) Tx      3 pkts " + HVXFormatByteCountBinary(300) + "B " +
                        HVXFormatByteCountDecimal(1200) + "bps          3 pkts " + HVXFormatByteCountBinary(300) +
                        "B\n" + blanks + "Rx      0 pkts " + HVXFormatByteCountBinary(0) + "B " +
                        HVXFormatByteCountDecimal(0) + "bps          0 pkts " + HVXFormatByteCountBinary(0) + "B\n");
  ASSERT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith(std::string(50, 'r')), std::nullopt, std::nullopt),
            HVXLinkSendResultSuccess);
  // A second report at the same moment: the new packet only, and a rate of 0.
  std::optional<std::string> second = link->generateLinkReportIsCurrentLink(12, false);
  ASSERT_TRUE(second);
  // A position of 0 means the report starts with this text. The left columns cover the interval, 1
  // packet of 50 bytes, and the right ones the totals, 3 + 1 = 4 packets and 300 + 50 = 350 bytes.
  EXPECT_EQ(second->find("  InfraWiFi (Connected) Tx      1 pkts " + HVXFormatByteCountBinary(50) + "B " + HVXFormatByteCountDecimal(0) + "bps          4 pkts " +
                         HVXFormatByteCountBinary(350) + "B\n"),
            0u)
      << *second;

  calls_->sendError = EHOSTDOWN;
  link->sendPacketBufferToDeviceUniqueIDCbuuid(packetWith("x"), std::nullopt, std::nullopt);
  // The state is padded to the width of "Connected", hence the space before HostDown. The prefix
  // has 2 + 9 + 1 + 11 = 23 characters.
  EXPECT_EQ(link->generateLinkReportIsCurrentLink(13, false)->substr(0, 23), "  InfraWiFi ( HostDown)");
}

// After a network change the link connects again and keeps asking to connect while the socket's
// local address is not the one expected, or the connect failed.
TEST_F(UDPLinkLoopbackTest, ReconnectingChecksTheSocketsLocalAddress) {
  auto link = openLink(0);
  ASSERT_TRUE(link->setDestinationAddressIsFixedDestinationFromAddress(peerAddress_, false, std::nullopt));
  struct Row {
    std::optional<HVXSockAddrWrapper> expected;
    bool needToConnect;
  };
  for (const Row& row : {Row{socketAddress("127.0.0.2", 0), true}, Row{socketAddress("127.0.0.1", 0), false},
                         Row{socketAddress("127.0.0.2", 0), true}, Row{std::nullopt, false}}) {
    SCOPED_TRACE(row.expected ? row.expected->description() : "any");
    const int connectsBefore = calls_->connectCalls;
    link->reconnectWithLocalAddress(row.expected);
    // One connect per call even when the socket is connected already, because a changed network
    // may call for another local address.
    EXPECT_EQ(calls_->connectCalls, connectsBefore + 1);
    EXPECT_EQ(link->needToConnect(), row.needToConnect);
  }
  calls_->connectError = ENETUNREACH;
  link->reconnectWithLocalAddress(std::nullopt);
  EXPECT_TRUE(link->needToConnect());  // a failed connect is not made good by a matching address
}
