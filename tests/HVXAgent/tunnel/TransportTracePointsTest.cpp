// The platform trace points the transport marks as packets go: a packet the link manager hands up
// with bit 5 of its first byte set, each UDP datagram the tunnel writes into the interface, an
// OTR message the socket-pair connection reads, and every entry it takes off its queue.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/foundation/HVXKernelTrace.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"

namespace {

using hvx::KernelTraceRecord;
using hvx::test::tunnel::packetPathAddressFreeChecksum;
using hvx::test::tunnel::packetPathTCP;
using hvx::test::tunnel::packetPathUDP;
using hvx::test::tunnel::packetPathWrite16;

constexpr uint16_t kTraceUDPPort = 7600;
constexpr uint16_t kTraceTCPPort = 7700;
constexpr double kTraceWait = 5;

class TraceSocketPairDelegate final : public HVXSocketPairConnectionDelegate {
 public:
  void connectionDidReceiveDataMessage(const std::shared_ptr<HVXSocketPairConnection>&,
                                       const std::shared_ptr<HVXSocketPairMessage>&) override {
    ++received;
  }
  void connectionBecameEmpty(const std::shared_ptr<HVXSocketPairConnection>&) override { ++empties; }
  int received = 0;
  int empties = 0;
};

class TransportTracePointsTest : public hvx::test::tunnel::UTunPacketPathFixture {
 protected:
  void SetUp() override {
    UTunPacketPathFixture::SetUp();
    controller_->setSettingsForTesting(settings(false));
    addFlow(IPPROTO_UDP, kTraceUDPPort, kTraceUDPPort + 1);
    addFlow(IPPROTO_TCP, kTraceTCPPort, kTraceTCPPort + 1);
    hvx::Instances::installForTesting<::HVXRZLinkManager>(std::make_shared<hvx::test::linkmanager::RecordingProximityManager>());
    hvx::Instances::installForTesting<::HVXLinkDeliveryDelegate>(
        std::make_shared<hvx::links::testing::RecordingLinkDelivery>());
    links_ = hvx::links::HVXLinkManager::initWithDelegateSettings(owner_, {});
    link_->setCbuuid(hvx::test::linkmanager::kLinkManagerPeerA);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    pair_ = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(fds[0], queue_, pairDelegate_, 200,
                                                                                    std::nullopt);
    pair_->setOTREncryptionBlockDecryptionBlock(
        [](const hvx::Data& bytes, const std::string&) { return std::optional<hvx::Data>(bytes); },
        [](const std::shared_ptr<HVXSocketPairMessage>& message) { return std::optional<hvx::Data>(message->data()); });
    pair_->start();
    rawFd_ = fds[1];
  }
  void TearDown() override {
    pair_.reset();
    links_.reset();
    engine_.runReady();
    if (rawFd_ >= 0) ::close(rawFd_);
    UTunPacketPathFixture::TearDown();
  }

 public:
  // The link hands the link manager a packet of `first` and 9 more bytes.
  void handUp(uint8_t first) {
    hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom));
    buffer->length = 10;
    for (int i = 0; i < 10; ++i) buffer->data[i] = static_cast<uint8_t>(i == 0 ? first : i);
    links_->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link_, buffer.get(), std::nullopt,
                                                         hvx::test::linkmanager::kLinkManagerPeerA);
  }
  // The tunnel peer's uncompressed packet of `segment`.
  void tunnelIn(uint8_t protocol, std::vector<uint8_t> segment) {
    packetPathWrite16(segment.data() + (protocol == IPPROTO_TCP ? 16 : 6), packetPathAddressFreeChecksum(protocol, segment));
    std::vector<uint8_t> packet{static_cast<uint8_t>(protocol == IPPROTO_TCP ? 0x20 : 0x00)};
    packet.insert(packet.end(), segment.begin(), segment.end());
    receive(packet);
  }
  // The peer's end writes an OTR message of sequence number `sequence` carrying a data message.
  void otrFromPeer(uint32_t sequence) {
    auto inner = std::make_shared<HVXSocketPairDataMessage>(sequence, 1, false, false, false, std::nullopt, std::nullopt,
                                                             hvx::Data(4, 7), std::nullopt);
    HVXSocketPairOTRMessage otr(1, false, false, 1, 1, 200, sequence, inner->underlyingData());
    const hvx::Data frame = otr.underlyingData();
    ASSERT_EQ(::send(rawFd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    const int before = pairDelegate_->received;
    ASSERT_TRUE(engine_.runUntil([&] { return pairDelegate_->received > before; }, kTraceWait));
  }
  void sendOnPair(std::shared_ptr<HVXSocketPairMessage> message) {
    const int before = pairDelegate_->empties;
    pair_->sendDataMessage(std::move(message));
    ASSERT_TRUE(engine_.runUntil([&] { return pairDelegate_->empties > before; }, kTraceWait));
  }

 protected:
  std::shared_ptr<hvx::test::linkmanager::RecordingLinkOwner> owner_ =
      std::make_shared<hvx::test::linkmanager::RecordingLinkOwner>();
  std::shared_ptr<hvx::links::HVXLinkManager> links_;
  std::shared_ptr<hvx::test::linkmanager::ScriptedLink> link_ =
      std::make_shared<hvx::test::linkmanager::ScriptedLink>("Wire", HVXLinkStateConnected, 10);
  platform::Queue queue_ = platform::Queue::serial("test.trace.socketpair");
  std::shared_ptr<TraceSocketPairDelegate> pairDelegate_ = std::make_shared<TraceSocketPairDelegate>();
  std::shared_ptr<HVXSocketPairConnection> pair_;
  int rawFd_ = -1;
};

}  // namespace

TEST_F(TransportTracePointsTest, EachPointIsMarkedWhereItsPacketGoes) {
  struct Case {
    const char* name;
    std::function<void(TransportTracePointsTest&)> act;
    std::vector<KernelTraceRecord> marked;
  };
  const std::vector<Case> cases = {
      {"a packet handed up with bit 5 of its first byte", [](auto& t) { t.handUp(0x65); }, {{0x2B090048, {}}}},
      {"a packet handed up without it", [](auto& t) { t.handUp(0x85); }, {}},
      {"a link-manager command", [](auto& t) { t.handUp(0x41); }, {}},
      {"a UDP datagram written into the interface",
       [](auto& t) { t.tunnelIn(IPPROTO_UDP, packetPathUDP(kTraceUDPPort + 1, kTraceUDPPort, 6)); }, {{0x2B09004C, {}}}},
      {"a TCP segment written into the interface",
       [](auto& t) { t.tunnelIn(IPPROTO_TCP, packetPathTCP(kTraceTCPPort + 1, kTraceTCPPort, 1, 1, 0x02, 0)); }, {}},
      {"an OTR message read", [](auto& t) { t.otrFromPeer(41); }, {{0x2B0900B8, {41}}}},
      {"a data message taken off the queue",
       [](auto& t) {
         t.sendOnPair(std::make_shared<HVXSocketPairDataMessage>(5, 1, false, false, false, std::nullopt, std::nullopt,
                                                                hvx::Data(3, 1), std::nullopt));
       },
       {{0x2B0900B4, {0}}}},
      {"an OTR message taken off the queue",
       [](auto& t) {
         t.sendOnPair(std::make_shared<HVXSocketPairOTRMessage>(1, false, false, 1, 1, 200, 77, hvx::Data(3, 1)));
       },
       {{0x2B0900B4, {77}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvx::ScopedKernelTraceRecorder recorder;
    c.act(*this);
    EXPECT_EQ(recorder.records(), c.marked);
  }
}
