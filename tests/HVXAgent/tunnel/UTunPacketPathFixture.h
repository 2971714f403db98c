/*
 * Drives one tunnel controller packet by packet, with the test playing the local stack, the link
 * and the remote peer. SetUp registers a single record on a fake interface; addFlow puts flows
 * into that record's tables, and compress and encrypt then give a flow the state that a
 * negotiation would otherwise leave. Segments built by the free helpers enter through sendOut or
 * receive, and the result is read back with writtenSegments. A flow must be in the port table
 * before encrypt is called, because encrypt fetches the shared pointer from there.
 */
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"
#include "HVXAgent/tunnel/packets/HVXSRTP.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/wirelink/WireLinkManager.h"

namespace hvx::test::tunnel {

// One string serves as the record's cbuuid, the key it is registered under, the wire's peer and
// the default token of receive, so that all four name the same device.
inline constexpr const char* kPacketPathPeer = "path-peer";
inline constexpr const char* kPacketPathLocal = "fe80::1";
inline constexpr const char* kPacketPathRemote = "fe80::2";

// The zero start gives a defined result even where inet_pton cannot parse the text; its return
// value is not looked at.
inline in6_addr packetPathIn6(const char* text) {
  in6_addr address{};
  inet_pton(AF_INET6, text, &address);
  return address;
}

// Takes the port in host order. Scope and flow label stay zero.
inline HVXSockAddrWrapper packetPathAddress(const char* text, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = packetPathIn6(text);
  return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&sa));
}

// Network order whatever the host's own order: the bytes 0x12 0x34 give 0x1234. Reading byte by
// byte also lets p be unaligned.
inline uint16_t packetPathRead16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t packetPathRead32(const uint8_t* p) {
  // The bytes are widened to 32 bits before the shift; a plain int would overflow for a first byte
  // of 0x80 or more.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void packetPathWrite16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void packetPathWrite32(uint8_t* p, uint32_t v) {
  // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The Internet checksum written out word by word, independent of the code under test: over the
// IPv6 pseudo-header (the addresses, the 32-bit length, the protocol) and the segment with its
// checksum field taken as zero.
inline uint16_t packetPathChecksum(const in6_addr& source, const in6_addr& destination, uint8_t protocol,
                                   std::vector<uint8_t> segment) {
  // The checksum sits at byte 16 of a TCP header and byte 6 of a UDP header; any protocol other
  // than TCP is treated as UDP. The segment must reach past that field. It is taken by value, so
  // the caller's copy keeps its checksum for the comparison.
  const size_t offset = protocol == IPPROTO_TCP ? 16 : 6;
  segment[offset] = segment[offset + 1] = 0;
  uint64_t sum = 0;
  for (int i = 0; i < 16; i += 2) sum += (source.s6_addr[i] << 8) | source.s6_addr[i + 1];
  for (int i = 0; i < 16; i += 2) sum += (destination.s6_addr[i] << 8) | destination.s6_addr[i + 1];
  // The 32-bit length goes in as two 16-bit words; the upper one is zero for segments below 65536
  // bytes.
  sum += segment.size() >> 16;
  sum += segment.size() & 0xFFFF;
  sum += protocol;
  for (size_t i = 0; i < segment.size(); i += 2) {
    // An odd last byte is padded with a zero on its right: a final 0xAB counts as 0xAB00.
    sum += static_cast<uint32_t>(segment[i] << 8) | (i + 1 < segment.size() ? segment[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // In host order, with carries already folded in: a sum of 0x1FFFE folds to 0xFFFF and gives 0.
  // That 0 is returned as it is, whereas UDP sends it as 0xFFFF.
  return static_cast<uint16_t>(~sum);
}

// Zero addresses add nothing to the sum, which leaves the length, the protocol and the segment.
inline uint16_t packetPathAddressFreeChecksum(uint8_t protocol, const std::vector<uint8_t>& segment) {
  return packetPathChecksum(in6_addr{}, in6_addr{}, protocol, segment);
}

// A TCP segment with `dataLength` bytes of data (0, 1, 2, ...), the data offset given in words.
inline std::vector<uint8_t> packetPathTCP(uint16_t sourcePort, uint16_t destinationPort, uint32_t sequence,
                                          uint32_t acknowledgement, uint8_t flags, size_t dataLength = 0,
                                          uint8_t dataOffsetWords = 5) {
  // The vector starts zeroed, so the checksum and the urgent pointer stay 0 unless the test fills
  // them in.
  std::vector<uint8_t> segment(20 + dataLength);
  packetPathWrite16(segment.data(), sourcePort);
  packetPathWrite16(segment.data() + 2, destinationPort);
  packetPathWrite32(segment.data() + 4, sequence);
  packetPathWrite32(segment.data() + 8, acknowledgement);
  // The offset is only written, no option bytes are added. With 8 words the header claims 32
  // bytes, so the first 12 data bytes are read as options and dataLength should be at least 12.
  segment[12] = static_cast<uint8_t>(dataOffsetWords << 4);
  segment[13] = flags;
  packetPathWrite16(segment.data() + 14, 0x1000);
  for (size_t i = 0; i < dataLength; ++i) segment[20 + i] = static_cast<uint8_t>(i);
  return segment;
}

// The data counts up from 0xA0, which tells it apart from the TCP data starting at 0. The checksum
// stays 0, and the length field holds 16 bits, so dataLength may be at most 65527.
inline std::vector<uint8_t> packetPathUDP(uint16_t sourcePort, uint16_t destinationPort, size_t dataLength) {
  std::vector<uint8_t> datagram(8 + dataLength);
  packetPathWrite16(datagram.data(), sourcePort);
  packetPathWrite16(datagram.data() + 2, destinationPort);
  packetPathWrite16(datagram.data() + 4, static_cast<uint16_t>(datagram.size()));
  for (size_t i = 0; i < dataLength; ++i) datagram[8 + i] = static_cast<uint8_t>(0xA0 + i);
  return datagram;
}

// A controller with a recording wire link manager and one device record on a fake interface:
// local address fe80::1, remote fe80::2, a watched descriptor that never becomes readable.
class UTunPacketPathFixture : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but googletest still runs TearDown, which therefore
  // has to cope with a half-built fixture.
  void SetUp() override {
    engine_.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    HVXRetiredServiceStatisticsClear();  // a flow takes over its service's earlier counts
    ASSERT_TRUE(root_.ready());
    hvx::tunnel::UTunControllerDependencies dependencies;
    dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
    dependencies.makeLinkManager = wire_->maker();
    dependencies.isInternalInstall = [] { return true; };
    dependencies.faults = faults_;
    controller_ = hvx::tunnel::UTunController::create(std::move(dependencies));
    ASSERT_TRUE(controller_);
    record_->cbuuid = kPacketPathPeer;
    record_->deviceUniqueID = "path-peer-unique";
    record_->vifRef = vif_;
    record_->vifName = vif_->name();
    record_->localSA = packetPathAddress(kPacketPathLocal, 0);
    record_->remoteSA = packetPathAddress(kPacketPathRemote, 0);
    // The write end stays open and unused. Closing it early would make the read end report a
    // hang-up and wake the transport thread.
    ASSERT_EQ(::pipe(watched_), 0);
    ASSERT_TRUE(HVXTransportThreadAddSocket(watched_[0], [] {}, nullptr));
    record_->watchedSocket = watched_[0];
    // Registered last, when the record already has its interface, addresses and descriptor.
    controller_->setDeviceConnectionInfoForTesting(kPacketPathPeer, record_);
  }
  // The descriptor leaves the transport thread before it is closed; otherwise its number could be
  // reused while still being watched. Controller and record go before the statistics are cleared,
  // so that counts left by flows ending with them do not reach the next test.
  void TearDown() override {
    HVXTransportThreadRemoveSocket(watched_[0]);
    record_->watchedSocket = -1;
    controller_.reset();
    record_.reset();
    // The unique_ptr frees only the memory of a state; what HVXSRTPSetup put into it is released
    // by this call.
    for (auto& peer : peers_) HVXSRTPDestroy(peer.get());
    ::close(watched_[0]);
    ::close(watched_[1]);
    HVXRetiredServiceStatisticsClear();
    hvx::Instances::resetForTesting();
  }

  // Returns a changed copy. It takes effect only once the test hands it back to the controller.
  hvx::tunnel::UTunControllerSettings settings(bool encryption = true) {
    hvx::tunnel::UTunControllerSettings s = controller_->settings();
    s.encryptionEnabled = encryption;
    return s;
  }

  // A flow from the local port to the remote one, in the record's tables.
  std::shared_ptr<HVXGenericConnection> addFlow(int32_t protocol, uint16_t localPort, uint16_t remotePort,
                                                int64_t priority = 200) {
    auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", "com.example.path",
                                                               "flow-" + std::to_string(localPort));
    auto flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, protocol, false);
    flow->addressPair = HVXSockAddrWrapperPair(packetPathAddress(kPacketPathLocal, localPort),
                                               packetPathAddress(kPacketPathRemote, remotePort));
    flow->uint32Key = HVXDeviceConnectionInfo::portKey(localPort, remotePort);
    flow->priority = priority;
    // The ID depends on the local port alone: a second flow from the same local port replaces the
    // first here, even if its remote port differs.
    record_->connectionsByID()["flow-" + std::to_string(localPort)] = flow;
    SimpleUInt32ToObjectTable_SetObjectForKey(&record_->connectionsTableByLocalRemotePortKey(), flow->uint32Key, flow);
    return flow;
  }

  // Compression both ways: packets out with `localCID`, in with `remoteCID`.
  static void compress(HVXGenericConnection& flow, uint16_t localCID, uint16_t remoteCID) {
    // The ports come from the flow's address pair, so that must be set first, as addFlow does.
    const uint16_t local = flow.addressPair->localAddress().saPortHostOrder();
    const uint16_t remote = flow.addressPair->remoteAddress().saPortHostOrder();
    const auto protocol = static_cast<uint8_t>(flow.protocol());
    HVXHCContext* out = nullptr;
    HVXHCContext* in = nullptr;
    ASSERT_EQ(HVXHC_CreateContext(&out, protocol, localCID, local, remote, 0, 0), kHVXHCOK);
    // Incoming packets carry the remote port as their source, hence the swapped ports. With 40000
    // local and 1025 remote, this context is made for 1025 to 40000.
    ASSERT_EQ(HVXHC_CreateContext(&in, protocol, remoteCID, remote, local, 0, 0), kHVXHCOK);
    flow.compressionInfo().setLocalContext(out);
    flow.compressionInfo().setRemoteContext(in);
    flow.compressionInfo().localCID = localCID;
    flow.compressionInfo().remoteCID = remoteCID;
    flow.compressionInfo().state = 2;
  }

  // Encryption with a peer whose state this returns: the peer's send context makes what the
  // flow receives, its receive context opens what the flow sends.
  HVXSRTPEncryptionState& encrypt(HVXGenericConnection& flow, uint32_t sendSSRC, uint32_t receiveSSRC) {
    std::vector<uint8_t> material(kHVXSRTPKeyMaterialLength);
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 3);
    // Flow and peer get the same key material, opposite role arguments and crossed SSRCs, so that
    // what one side sends is what the other expects.
    EXPECT_EQ(HVXSRTPSetup(flow.encryptionState(), material.data(), material.size(), 1, sendSSRC, 0, receiveSSRC, 0, 1),
              kHVXSRTPOK);
    // Each state has its own heap allocation, so a reference returned earlier stays valid when
    // peers_ grows.
    peers_.push_back(std::make_unique<HVXSRTPEncryptionState>());
    EXPECT_EQ(HVXSRTPSetup(peers_.back().get(), material.data(), material.size(), 0, receiveSSRC, 0, sendSSRC, 0, 1),
              kHVXSRTPOK);
    flow.encryptionEnabled = true;
    flow.SSRCSend = sendSSRC;
    flow.SSRCRecv = receiveSSRC;
    // Incoming encrypted packets are matched to a flow by the SSRC they carry, so the key is the
    // one the flow receives with.
    SimpleUInt32ToObjectTable_SetObjectForKey(&record_->incomingEncryptionTableBySSRC(), receiveSSRC,
                                              flowFor(flow));
    return *peers_.back();
  }

  // Callers of encrypt hold only a reference, while the SSRC table needs the shared pointer; the
  // port table supplies it under the flow's key.
  std::shared_ptr<HVXGenericConnection> flowFor(HVXGenericConnection& flow) {
    return SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
        &record_->connectionsTableByLocalRemotePortKey(), flow.uint32Key);
  }

  // The local stack writes `segment` into the interface.
  void sendOut(std::vector<uint8_t> segment, uint8_t protocol, bool flush = true, bool* stop = nullptr) {
    // The segment is this function's own copy, so changes made to it in place do not reach the
    // test. No addresses are passed along with it.
    controller_->handleIPPayloadBytesLengthSourceDestinationUpperProtocolForDeviceConnectionInfoFlushCallerShouldStop(
        segment.data(), segment.size(), nullptr, nullptr, protocol, *record_, flush, stop);
  }

  // The link delivers `bytes` (with 16 bytes of room in front, as links do).
  bool receive(const std::vector<uint8_t>& bytes, const std::string& token = kPacketPathPeer) {
    hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(16));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. The bytes have to fit in the buffer behind the room in front.
    if (!bytes.empty()) std::memcpy(buffer->data, bytes.data(), bytes.size());
    buffer->length = static_cast<int64_t>(bytes.size());
    return controller_->handleIncomingPacketFromDeviceToken(buffer.get(), token);
  }

  // Packets written into the interface, without their 40-byte IPv6 header.
  std::vector<std::vector<uint8_t>> writtenSegments() const {
    std::vector<std::vector<uint8_t>> segments;
    // Each written packet must be at least 40 bytes long, or the range would start past its end.
    for (const auto& packet : vif_->writtenPackets()) segments.emplace_back(packet.begin() + 40, packet.end());
    return segments;
  }

  // Declared first and so destroyed last, after the objects whose work it runs.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-utun-path"};
  // The empty descriptor means there is no far end: what the controller sends is recorded, and
  // incoming packets come from receive.
  std::shared_ptr<hvx::test::WireLinkManager> wire_ =
      std::make_shared<hvx::test::WireLinkManager>(hvx::UniqueFd(), kPacketPathPeer, "path-peer-unique");
  std::shared_ptr<hvx::tunnel::UTunController> controller_;
  // Shared with the controller, so a test can switch a fault on after SetUp.
  std::shared_ptr<hvx::tunnel::UTunControllerFaults> faults_ = std::make_shared<hvx::tunnel::UTunControllerFaults>();
  std::shared_ptr<platform::FakeVirtualInterface> vif_ = std::make_shared<platform::FakeVirtualInterface>("utun9", 9);
  std::shared_ptr<HVXDeviceConnectionInfo> record_ = HVXDeviceConnectionInfo::init();
  std::vector<std::unique_ptr<HVXSRTPEncryptionState>> peers_;
  int watched_[2] = {-1, -1};
};

}  // namespace hvx::test::tunnel
