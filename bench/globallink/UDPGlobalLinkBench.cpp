// 1400-byte packets from one peer-to-peer UDP global link to another over loopback, wrapped in
// data indications with MESSAGE-INTEGRITY, against plain UDP send and receive of the same bytes
// between two loopback sockets in the same run (the "_Baseline" twin): what the link adds per
// packet on the way out and in.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "HVXAgent/entry/UDPGlobalLinkSubLinkAdapter.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/runtime/TestEngine.h"

namespace {

constexpr size_t kUDPGlobalLinkBenchPacket = 1400;
constexpr const char* kUDPGlobalLinkBenchCbuuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

class UDPGlobalLinkBenchDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {
    ++connects;
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    received += packet->length == static_cast<int64_t>(kUDPGlobalLinkBenchPacket);
    return true;
  }
  int connects = 0;
  uint64_t received = 0;
};

void UDPGlobalLinkPackets(benchmark::State& state) {
  platform::TestEngine engine;
  auto provider = std::make_shared<platform::FakeInterfaceProvider>();
  provider->addInterface({"lo", if_nametoindex("lo"), IFF_UP, platform::kInterfaceFunctionalTypeWiFi,
                          platform::kInterfaceExtendedFlagExpensive});
  provider->addAddress("lo", "127.0.0.1", "255.0.0.0");
  hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
  const hvx::Data pairing(32, 0x3C);
  auto inviter = makeUDPGlobalLinkOverUDPLink("b", kUDPGlobalLinkBenchCbuuid, pairing);
  auto acceptor = makeUDPGlobalLinkOverUDPLink("a", kUDPGlobalLinkBenchCbuuid, pairing);
  auto inviterDelegate = std::make_shared<UDPGlobalLinkBenchDelegate>();
  auto acceptorDelegate = std::make_shared<UDPGlobalLinkBenchDelegate>();
  inviter->setDelegate(inviterDelegate);
  acceptor->setDelegate(acceptorDelegate);
  std::optional<hvx::Data> inviterData, acceptorData;
  inviter->createConnectionDataDataReadyHandler("inviter", [&](const auto& data, const auto&) { inviterData = data; });
  acceptor->createConnectionDataDataReadyHandler("acceptor", [&](const auto& data, const auto&) { acceptorData = data; });
  engine.runReady();
  if (!inviterData || !acceptorData) std::abort();
  inviter->processRemoteConnectionDataCompletionHandler(*acceptorData, [](const auto&) {});
  acceptor->processRemoteConnectionDataCompletionHandler(*inviterData, [](const auto&) {});
  engine.runUntil([&] { return HVXSockAddrPairTable_AllPairsChecked(&acceptor->sockAddrPairTable()) != 0; }, 5);
  inviter->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("b", true, "acceptor", true);
  acceptor->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("a", false, "", true);
  if (!engine.runUntil([&] { return inviterDelegate->connects > 0 && acceptorDelegate->connects > 0; }, 5)) {
    state.SkipWithError("the links did not connect");
    return;
  }
  std::vector<uint8_t> bytes(kUDPGlobalLinkBenchPacket, 0x42);
  for (auto _ : state) {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->length = static_cast<int64_t>(bytes.size());
    const uint64_t before = acceptorDelegate->received;
    if (inviter->sendPacketBufferToDeviceUniqueIDCbuuid(packet, "b", kUDPGlobalLinkBenchCbuuid) != 0) std::abort();
    if (!engine.runUntil([&] { return acceptorDelegate->received > before; }, 2)) std::abort();
  }
  inviter->invalidate();
  acceptor->invalidate();
  hvx::Instances::resetForTesting();
}

int udpGlobalLinkBenchSocket(sockaddr_in* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address->sin_port = 0;
  socklen_t length = sizeof *address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    std::abort();
  }
  return fd;
}

void UDPGlobalLinkPackets_Baseline(benchmark::State& state) {
  sockaddr_in senderAddress{}, receiverAddress{};
  const int sender = udpGlobalLinkBenchSocket(&senderAddress);
  const int receiver = udpGlobalLinkBenchSocket(&receiverAddress);
  std::vector<uint8_t> bytes(kUDPGlobalLinkBenchPacket, 0x42);
  std::vector<uint8_t> in(8192);
  for (auto _ : state) {
    if (::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&receiverAddress),
                 sizeof receiverAddress) != static_cast<ssize_t>(bytes.size()) ||
        ::recv(receiver, in.data(), in.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
  }
  ::close(sender);
  ::close(receiver);
}

BENCHMARK(UDPGlobalLinkPackets);
BENCHMARK(UDPGlobalLinkPackets_Baseline);

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
