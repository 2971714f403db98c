// One packet through the tunnel's outgoing path (interface to link) and one through its incoming
// path (link to interface), compressed and encrypted, at 64, 512 and 1340 bytes, each against
// OpenSSL's AES-256-CTR one-shot over the same bytes plus one memcpy into a buffer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"
#include "HVXAgent/tunnel/packets/HVXSRTP.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"
#include "tests/support/wirelink/WireLinkManager.h"

namespace {

// Times the controller's two packet directions in memory, without a kernel interface or a real
// link. Each direction's benchmark builds its own PipeBenchWorld, which wires one controller, one
// device record and one TCP flow together by hand, then drives a single segment through it
// repeatedly. Outgoing segments go straight into the controller; incoming ones are first
// compressed and encrypted by the far side's state, so keys, stream numbers, context numbers and
// ports must mirror each other. Flow counters are compared with the iteration count afterwards, so
// a run that dropped packets is reported as an error.
constexpr const char* kPipeBenchPeer = "bench-peer";
constexpr uint16_t kPipeBenchLocalPort = 3000;
constexpr uint16_t kPipeBenchRemotePort = 3001;

// An interface that takes every write and keeps nothing.
class PipeBenchInterface final : public platform::VirtualInterface {
 public:
  platform::VirtualInterfaceKind kind() const override { return platform::VirtualInterfaceKind::tun; }
  // Returned by reference, so the text has to live in a member that lasts as long as the
  // interface.
  const std::string& name() const override { return name_; }
  uint32_t index() const override { return 3; }
  int setMTU(uint32_t) override { return 0; }
  uint32_t mtu() const override { return 1380; }
  int addAddress(const platform::VirtualInterfaceAddress&) override { return 0; }
  std::vector<platform::VirtualInterfaceAddress> addresses() const override { return {}; }
  int setUp(bool) override { return 0; }
  bool isUp() const override { return true; }
  // Refuses to read, so no packet ever originates here; the outgoing benchmark hands its segments
  // to the controller directly.
  bool startReading(platform::Queue, PacketHandler, std::string*) override { return false; }
  void setReading(bool) override {}
  // Adds up the size and drops the bytes, which keeps system calls and copies on the interface
  // side out of the incoming timing.
  int writePacket(std::span<const uint8_t> packet) override {
    written += packet.size();
    return 0;
  }
  void invalidate() override {}
  bool isValid() const override { return true; }
  hvx::UniqueFd takeOtherSide() override { return {}; }
  size_t written = 0;

 private:
  std::string name_ = "utun3";
};

// Takes the port in host order and stores it in network order. Port 0 is used for the record's two
// device addresses, while the flow's address pair carries real ports.
HVXSockAddrWrapper pipeBenchAddress(const char* text, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &sa.sin6_addr);
  return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&sa));
}

// Builds a TCP segment without an IP header: 20 header bytes, then 0x42 as payload. The length
// must be at least 20, because bytes 0 to 19 are written unconditionally. Ports are big-endian, so
// 3000 (0x0BB8) becomes 0x0B, 0xB8.
std::vector<uint8_t> pipeBenchSegment(size_t length, uint16_t source, uint16_t destination) {
  std::vector<uint8_t> segment(length, 0x42);
  segment[0] = static_cast<uint8_t>(source >> 8);
  segment[1] = static_cast<uint8_t>(source);
  segment[2] = static_cast<uint8_t>(destination >> 8);
  segment[3] = static_cast<uint8_t>(destination);
  // Clears the rest of the fixed header, so the fields set below must come after it. They give
  // sequence number 1, a header of 5 words (20 bytes, no options), the flags PSH and ACK, and a
  // window of 0x1000, or 4096. The checksum stays zero.
  std::memset(segment.data() + 4, 0, 16);
  segment[7] = 1;
  segment[12] = 0x50;
  segment[13] = 0x18;
  segment[14] = 0x10;
  return segment;
}

// A controller with a recording-free wire and one compressed, encrypted TCP flow; `peer` is the
// far side's encryption state, for packets that come in.
struct PipeBenchWorld {
  // Declared first, so it is built before the other members and destroyed after them.
  platform::TestEngine engine;
  // Built on an empty descriptor, so there is no socket behind this link.
  std::shared_ptr<hvx::test::WireLinkManager> wire =
      std::make_shared<hvx::test::WireLinkManager>(hvx::UniqueFd(), kPipeBenchPeer);
  std::shared_ptr<hvx::tunnel::UTunController> controller;
  std::shared_ptr<PipeBenchInterface> vif = std::make_shared<PipeBenchInterface>();
  std::shared_ptr<HVXDeviceConnectionInfo> record = HVXDeviceConnectionInfo::init();
  std::shared_ptr<HVXGenericConnection> flow;
  HVXSRTPEncryptionState peer;

  PipeBenchWorld() {
    engine.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue, as in the daemon
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    wire->setRecordsSent(false);
    hvx::tunnel::UTunControllerDependencies dependencies;
    dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
    dependencies.makeLinkManager = wire->maker();
    dependencies.isInternalInstall = [] { return true; };
    controller = hvx::tunnel::UTunController::create(std::move(dependencies));
    record->cbuuid = kPipeBenchPeer;
    record->vifRef = vif;
    record->vifName = vif->name();
    record->localSA = pipeBenchAddress("fe80::1", 0);
    record->remoteSA = pipeBenchAddress("fe80::2", 0);
    auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", "bench", "pipe");
    flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, IPPROTO_TCP, false);
    flow->addressPair = HVXSockAddrWrapperPair(pipeBenchAddress("fe80::1", kPipeBenchLocalPort),
                                               pipeBenchAddress("fe80::2", kPipeBenchRemotePort));
    flow->uint32Key = HVXDeviceConnectionInfo::portKey(kPipeBenchLocalPort, kPipeBenchRemotePort);
    flow->stateFlags |= kHVXConnectionReceivedPacket;
    HVXHCContext* out = nullptr;
    HVXHCContext* in = nullptr;
    // Context 5 describes the outgoing direction and context 6 the incoming one. The second has
    // its ports swapped because the far side's source port is this side's remote port.
    HVXHC_CreateContext(&out, IPPROTO_TCP, 5, kPipeBenchLocalPort, kPipeBenchRemotePort, 0, 0);
    HVXHC_CreateContext(&in, IPPROTO_TCP, 6, kPipeBenchRemotePort, kPipeBenchLocalPort, 0, 0);
    flow->compressionInfo().setLocalContext(out);
    flow->compressionInfo().setRemoteContext(in);
    flow->compressionInfo().localCID = 5;
    flow->compressionInfo().remoteCID = 6;
    flow->compressionInfo().state = 2;
    std::vector<uint8_t> material(kHVXSRTPKeyMaterialLength, 0x33);
    // Both ends share the key material but swap 11 and 12: the flow sends as 11 and receives as
    // 12, the peer the reverse. Changing one call without the other would stop the flow from
    // decrypting what the peer produces.
    HVXSRTPSetup(flow->encryptionState(), material.data(), material.size(), 1, 11, 0, 12, 0, 1);
    HVXSRTPSetup(&peer, material.data(), material.size(), 0, 12, 0, 11, 0, 1);
    flow->encryptionEnabled = true;
    flow->SSRCSend = 11;
    flow->SSRCRecv = 12;
    // The key 12 is the number that incomingPacket writes into the last four header bytes, which
    // ties an arriving packet to this flow.
    SimpleUInt32ToObjectTable_SetObjectForKey(&record->incomingEncryptionTableBySSRC(), 12, flow);
    SimpleUInt32ToObjectTable_SetObjectForKey(&record->connectionsTableByLocalRemotePortKey(), flow->uint32Key, flow);
    record->connectionsByID()["pipe"] = flow;
    // Registered under the same name that the incoming benchmark passes as device token, and only
    // once the record and its flow are filled in.
    controller->setDeviceConnectionInfoForTesting(kPipeBenchPeer, record);
  }
  ~PipeBenchWorld() { HVXSRTPDestroy(&peer); }

  // The tunnel packet the far side sends for `segment`: compressed with CID 6, then wrapped.
  std::vector<uint8_t> incomingPacket(std::vector<uint8_t> segment) {
    // A new context for each call, with the same number and ports as the flow's incoming context.
    HVXHCContext* context = nullptr;
    HVXHC_CreateContext(&context, IPPROTO_TCP, 6, kPipeBenchRemotePort, kPipeBenchLocalPort, 0, 0);
    uint8_t* data = segment.data();
    size_t length = segment.size();
    // May change both the pointer and the length, so the copy below uses these two and not the
    // segment's own start and size.
    HVXHC_Compress(context, &data, &length);
    HVXHC_RemoveContext(context);
    std::vector<uint8_t> inner{0xA6};
    inner.insert(inner.end(), data, data + length);
    // Encrypts in place under sequence number 9, which must equal the number in bytes 1 to 3 of
    // the header built next.
    HVXSRTPTransformPacket(&peer.send, 9, inner.data(), inner.size());
    std::vector<uint8_t> packet{0xE0, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 12};
    packet.insert(packet.end(), inner.begin(), inner.end());
    return packet;
  }
};

void BM_TunnelOutgoingPacket(benchmark::State& state) {
  PipeBenchWorld world;
  const std::vector<uint8_t> segment =
      pipeBenchSegment(static_cast<size_t>(state.range(0)), kPipeBenchLocalPort, kPipeBenchRemotePort);
  const uint64_t before = world.flow->packetsSent;  // a flow takes over its service's earlier counts
  for (auto _ : state) {
    world.controller
        ->handleIPPayloadBytesLengthSourceDestinationUpperProtocolForDeviceConnectionInfoFlushCallerShouldStop(
            segment.data(), segment.size(), nullptr, nullptr, IPPROTO_TCP, *world.record, true, nullptr);
  }
  // The call's outcome is judged by the flow's counter: starting from 40, 1000 iterations must end
  // at 1040.
  if (world.flow->packetsSent - before != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a packet was not sent");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_TunnelIncomingPacket(benchmark::State& state) {
  PipeBenchWorld world;
  const std::vector<uint8_t> packet = world.incomingPacket(
      pipeBenchSegment(static_cast<size_t>(state.range(0)), kPipeBenchRemotePort, kPipeBenchLocalPort));
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(16));
  bool delivered = true;
  const uint64_t before = world.flow->packetsReceived;
  for (auto _ : state) {
    // The path decrypts in place: each round starts from the bytes as the link delivers them.
    std::memcpy(buffer->data, packet.data(), packet.size());
    buffer->length = static_cast<int64_t>(packet.size());
    // Once one round returns false the flag stays false, so a single failure fails the run even if
    // later rounds succeed.
    delivered &= world.controller->handleIncomingPacketFromDeviceToken(buffer.get(), kPipeBenchPeer);
  }
  if (!delivered || world.flow->packetsReceived - before != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a packet was not delivered");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// AES-256-CTR over the packet and one copy into a buffer. The context is keyed once and only
// its counter block set per packet, as the tunnel's own flow keeps its context.
void BM_TunnelPacketBaseline(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 0x17);
  uint8_t iv[16] = {};
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x42);
  std::vector<uint8_t> copy(packet.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv) != 1) {
    // Also reached when the allocation returned null, which EVP_CIPHER_CTX_free accepts.
    EVP_CIPHER_CTX_free(ctx);
    state.SkipWithError("no cipher context");
    return;
  }
  for (auto _ : state) {
    int written = 0;
    // Null cipher and key keep the existing key schedule; only the counter block is set again.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, packet.data(), &written, packet.data(), static_cast<int>(packet.size()));
    std::memcpy(copy.data(), packet.data(), packet.size());
    // Gives the next packet another counter block. The byte wraps from 255 to 0 without a carry,
    // so 256 blocks repeat in turn, at the same cost per packet.
    ++iv[15];
    // Makes the compiler treat memory as observed, so the copy, which nothing reads, is not
    // optimized away.
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Both directions are measured against identical work; separate functions give each registration
// its own benchmark name.
void BM_TunnelOutgoingPacket_Baseline(benchmark::State& state) { BM_TunnelPacketBaseline(state); }
void BM_TunnelIncomingPacket_Baseline(benchmark::State& state) { BM_TunnelPacketBaseline(state); }

}  // namespace

// Sizes count the TCP header: 64 means 20 header and 44 payload bytes. With a 40-byte IPv6 header,
// 1340 reaches 1380, the MTU the interface reports.
BENCHMARK(BM_TunnelOutgoingPacket)->Arg(64)->Arg(512)->Arg(1340);
BENCHMARK(BM_TunnelOutgoingPacket_Baseline)->Arg(64)->Arg(512)->Arg(1340);
BENCHMARK(BM_TunnelIncomingPacket)->Arg(64)->Arg(512)->Arg(1340);
BENCHMARK(BM_TunnelIncomingPacket_Baseline)->Arg(64)->Arg(512)->Arg(1340);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
