#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/vif/PacketPipeVirtualInterface.h"
#include "platform/vif/VirtualInterfaceChannel.h"
#include "tests/platform/vif/Ipv6UdpPackets.h"

namespace {

using namespace hvx::test::vif;

// A packet pipe whose other side the test plays: what it sends the interface reads, what the
// interface writes it receives.
class VirtualInterfaceTunnelOpsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use vif_ and otherSide_
  // without checking them again.
  void SetUp() override {
    int error = 0;
    vif_ = platform::PacketPipeVirtualInterface::create("hvxops", &error);
    ASSERT_TRUE(vif_) << error;
    otherSide_ = vif_->takeOtherSide();
    ASSERT_TRUE(otherSide_.valid());
  }

  // The port becomes the source port, which lets a test tell its packets apart; the destination
  // port is 9 throughout. A failed assertion leaves this helper but doesn't stop the calling test.
  void sendFromTheStack(uint16_t port, const std::string& payload) {
    const std::vector<uint8_t> packet =
        buildUdpPacket({ipv6Address("fe80::1"), ipv6Address("fe80::2"), port, 9, payload});
    ASSERT_EQ(::send(otherSide_.get(), packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  }

  // Answers an empty vector when nothing comes within 5000 ms or the receive fails, so callers see
  // a wrong size or no datagram instead of hanging.
  std::vector<uint8_t> receiveOnTheStack() {
    pollfd p{otherSide_.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    // Larger than the longest plain IPv6 packet, 40 + 65535 = 65575 bytes, so nothing is cut.
    std::vector<uint8_t> packet(70000);
    const ssize_t n = ::recv(otherSide_.get(), packet.data(), packet.size(), 0);
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return packet;
  }

  std::shared_ptr<platform::VirtualInterface> vif_;
  hvx::UniqueFd otherSide_;
};

}  // namespace

TEST_F(VirtualInterfaceTunnelOpsTest, SinglePacketReadsHandOnEachIpv6PayloadWithItsAddresses) {
  std::vector<platform::VirtualInterface::IPPayload> seen;
  std::vector<std::string> payloads;
  vif_->setIPPayloadHandler([&](const platform::VirtualInterface::IPPayload& p) {
    // The copy keeps the bytes pointer but not the bytes. The payload is therefore copied to a
    // string while the handler runs, and later checks take just the protocol and addresses from
    // seen.
    seen.push_back(p);
    payloads.emplace_back(reinterpret_cast<const char*>(p.bytes), p.length);
  });
  sendFromTheStack(1001, "one");
  // The upper half of the first byte is the IP version, here 4.
  const uint8_t notIpv6[] = {0x45, 0, 0, 20};
  ASSERT_EQ(::send(otherSide_.get(), notIpv6, sizeof notIpv6, 0), 4);
  sendFromTheStack(1002, "two");
  EXPECT_EQ(vif_->readIPPayloads(), 2);  // the IPv4 header is dropped
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].upperProtocol, IPPROTO_UDP);
  EXPECT_TRUE(sameIpv6Address(seen[0].source.sin6_addr, ipv6Address("fe80::1")));
  EXPECT_TRUE(sameIpv6Address(seen[0].destination.sin6_addr, ipv6Address("fe80::2")));
  EXPECT_EQ(payloads[1].size(), 8u + 3u);  // the UDP header and its data
  EXPECT_EQ(payloads[1].substr(8), "two");
  EXPECT_EQ(vif_->readIPPayloads(), 0);  // nothing waits: no blocking
}

TEST_F(VirtualInterfaceTunnelOpsTest, ReadMultipleTakesOneBatchOfItsLimit) {
  std::vector<size_t> batches;
  vif_->setMultipleIPPayloadHandler(
      [&](std::span<const platform::VirtualInterface::IPPayload> payloads) { batches.push_back(payloads.size()); });
  // Ten packets traced through the reads below: a limit of 4 leaves 6, the interface's limit of 3
  // leaves 3, the next read takes those 3, and the last finds none.
  for (uint16_t i = 0; i < 10; ++i) sendFromTheStack(static_cast<uint16_t>(2000 + i), "x");
  EXPECT_EQ(vif_->readMultipleIPPayloads(4), 4);
  vif_->setMaxPendingPackets(3);
  EXPECT_EQ(vif_->readMultipleIPPayloads(0), 3);  // no limit given: the interface's
  EXPECT_EQ(vif_->readMultipleIPPayloads(100), 3);  // never above what is there, nor above 64
  EXPECT_EQ(vif_->readMultipleIPPayloads(4), 0);
  // Three entries for four calls: each read hands over one batch, and the empty read doesn't call
  // the handler.
  EXPECT_EQ(batches, (std::vector<size_t>{4, 3, 3}));
}

TEST_F(VirtualInterfaceTunnelOpsTest, WriteIPPayloadBuildsTheIpv6Header) {
  const std::vector<uint8_t> udpPacket =
      buildUdpPacket({ipv6Address("fe80::2"), ipv6Address("fe80::1"), 9, 1001, "answer"});
  // Skips the 40 bytes of IPv6 header, leaving 8 bytes of UDP header and the 6 of "answer".
  const std::vector<uint8_t> payload(udpPacket.begin() + 40, udpPacket.end());
  // Just the addresses are filled in, so the header has to be built from them without the family
  // or port.
  sockaddr_in6 source{}, destination{};
  source.sin6_addr = ipv6Address("fe80::2");
  destination.sin6_addr = ipv6Address("fe80::1");
  ASSERT_EQ(vif_->setUp(true), 0);  // an interface that is down takes no packets
  ASSERT_EQ(vif_->writeIPPayload(source, destination, IPPROTO_UDP, payload), 0);
  const std::vector<uint8_t> packet = receiveOnTheStack();
  ASSERT_EQ(packet.size(), udpPacket.size());
  // Version 6 in the upper half, and the start of a zero traffic class in the lower.
  EXPECT_EQ(packet[0], 0x60);
  EXPECT_EQ(packet[7], 255);  // hop limit
  const std::optional<UdpDatagram> d = readUdpPacket(packet);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "answer");
  EXPECT_TRUE(sameIpv6Address(d->source, source.sin6_addr));
  EXPECT_TRUE(sameIpv6Address(d->destination, destination.sin6_addr));
  // The payload length field of IPv6 has 16 bits, so 70000 bytes can't be expressed in one packet.
  EXPECT_EQ(vif_->writeIPPayload(source, destination, IPPROTO_UDP, std::vector<uint8_t>(70000)), EMSGSIZE);
}

TEST_F(VirtualInterfaceTunnelOpsTest, TheDuplicateSocketIsReadableWhenPacketsWait) {
  // The duplicate belongs to the caller, who closes it apart from the interface.
  const int duplicate = vif_->duplicateSocket();
  ASSERT_GE(duplicate, 0);
  sendFromTheStack(1, "x");
  pollfd p{duplicate, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  ::close(duplicate);
  vif_->invalidate();
  EXPECT_EQ(vif_->duplicateSocket(), -1);
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(VirtualInterfaceTunnelOpsTest, TheChannelCarriesPacketsBothWaysThroughItsRings) {
  platform::NexusUUID uuid{};
  int error = 0;
  EXPECT_EQ(vif_->copyChannelUUID(&uuid), EINVAL);  // not enabled yet
  ASSERT_EQ(vif_->setChannelEnabled(true), 0);
  ASSERT_EQ(vif_->copyChannelUUID(&uuid), 0);
  platform::NexusUUID other = uuid;
  // One flipped bit gives a UUID that is certain to differ from the real one.
  other[0] ^= 1;
  EXPECT_FALSE(vif_->createChannel(other, &error));
  EXPECT_EQ(error, EINVAL);
  std::shared_ptr<platform::VirtualInterfaceChannel> channel = vif_->createChannel(uuid, &error);
  ASSERT_TRUE(channel) << error;
  EXPECT_EQ(channel->slotBufferSize(), 2048u);
  EXPECT_EQ(channel->receiveSlots(), 64u);

  platform::VirtualInterfaceChannelRing* rx = channel->receiveRing();
  EXPECT_EQ(rx->availableSlots(), 0u);
  sendFromTheStack(1, "first");
  sendFromTheStack(2, "second");
  // Both packets show without a sync after the sends: asking for the available slots is enough to
  // take them in.
  ASSERT_EQ(rx->availableSlots(), 2u);
  const platform::NexusSlot* slot = rx->slot(1);
  ASSERT_TRUE(slot);
  std::optional<UdpDatagram> d = readUdpPacket(std::span<const uint8_t>(slot->bytes.data(), slot->length));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "second");
  // Asking for more than the 2 waiting slots is refused and moves nothing, since advancing by 2
  // still works afterwards.
  EXPECT_EQ(rx->advance(3), ENOBUFS);
  EXPECT_EQ(rx->advance(2), 0);
  EXPECT_EQ(rx->sync(), 0);
  EXPECT_EQ(rx->availableSlots(), 0u);

  platform::VirtualInterfaceChannelRing* tx = channel->transmitRing();
  ASSERT_EQ(tx->availableSlots(), 64u);
  const std::vector<uint8_t> packet = buildUdpPacket({ipv6Address("fe80::2"), ipv6Address("fe80::1"), 9, 3, "out"});
  platform::NexusSlot* out = tx->slot(0);
  std::memcpy(out->bytes.data(), packet.data(), packet.size());
  // The slot's buffer is larger than the packet, so the length has to say how many bytes count.
  out->length = static_cast<uint32_t>(packet.size());
  ASSERT_EQ(tx->advance(1), 0);
  // Advancing takes the slot out of the free ones, 64 to 63; the sync then sends the packet and
  // gives the slot back.
  EXPECT_EQ(tx->availableSlots(), 63u);
  ASSERT_EQ(tx->sync(), 0);
  EXPECT_EQ(tx->availableSlots(), 64u);
  d = readUdpPacket(receiveOnTheStack());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "out");
  channel->destroy();
  EXPECT_EQ(channel->fd(), -1);
}

TEST_F(VirtualInterfaceTunnelOpsTest, TestsCanFailTheUUIDReadOrTheCreation) {
  using ChannelFault = platform::VirtualInterface::ChannelFault;
  auto enabledPipe = [](const char* name, ChannelFault fault) {
    int error = 0;
    std::shared_ptr<platform::VirtualInterface> vif =
        platform::PacketPipeVirtualInterface::create(name, &error, nullptr, fault);
    EXPECT_TRUE(vif) << error;
    if (vif) EXPECT_EQ(vif->setChannelEnabled(true), 0);
    return vif;
  };
  platform::NexusUUID uuid{};
  int error = 0;
  std::shared_ptr<platform::VirtualInterface> unreadable = enabledPipe("hvxopsuuid", ChannelFault::uuidRead);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->copyChannelUUID(&uuid), EIO);
  std::shared_ptr<platform::VirtualInterface> uncreatable = enabledPipe("hvxopsmake", ChannelFault::creation);
  ASSERT_TRUE(uncreatable);
  ASSERT_EQ(uncreatable->copyChannelUUID(&uuid), 0);
  EXPECT_FALSE(uncreatable->createChannel(uuid, &error));
  EXPECT_EQ(error, EIO);
  ASSERT_EQ(vif_->setChannelEnabled(true), 0);
  ASSERT_EQ(vif_->copyChannelUUID(&uuid), 0);
  EXPECT_TRUE(vif_->createChannel(uuid, &error));
}
