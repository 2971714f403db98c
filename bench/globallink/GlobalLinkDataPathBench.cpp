// The global link's send path into a null sub-link, against the null sub-link's call alone
// (the "_Baseline" twins): what choosing the path, framing and padding add. Argument 0 the
// payload (200 or 1200 bytes), argument 1 the default path's transport (2 UDP relay, 3 TCP relay
// with padding). The receive demultiplexer on default-path channel data, against a direct
// delegate call with the same buffer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/runtime/TransportThread.h"
#include "bench/support/BaselineRatioReporter.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/links/fakes/QuietLink.h"

namespace {

using hvx::globallink_test::sa;
using hvx::globallink_test::v4;

// Kept in network byte order, so in memory it is the bytes 0x40 0x01 on any host. The receive
// benchmark writes the same two bytes at the front of its packet.
const uint16_t kGlobalLinkBenchChannel = htons(0x4001);

// Takes nothing and answers success; the caller keeps the buffer.
class GlobalLinkBenchNullLink : public hvx::links::testing::QuietLink {
 public:
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>&,
                                                           const std::optional<std::string>&) override {
    // Reading the first byte makes the compiler treat the packet's contents as used, without
    // adding real work to the call.
    benchmark::DoNotOptimize(packet->data[0]);
    return HVXLinkSendResultSuccess;
  }
  std::string linkTypeString() const override { return "null"; }
};

// The connection callbacks do nothing and a received packet is only looked at for its length, so
// the receive figures hold next to no delegate cost.
class GlobalLinkBenchDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    benchmark::DoNotOptimize(packet->length);
    return true;
  }
};

// Each call of the maker returns four separate null links. The socket hooks open nothing:
// openSocket answers an empty optional, removeSocket does nothing, and isInvalidated says false so
// that the sub-links count as usable.
HVXGlobalLinkSubLinkMaker globalLinkBenchNullSubLinks() {
  return [](const std::optional<std::string>&, const std::string&, HVXGlobalLinkPacketLengthCallback) {
    HVXGlobalLinkSubLinks links;
    links.udp = std::make_shared<GlobalLinkBenchNullLink>();
    links.udpv6 = std::make_shared<GlobalLinkBenchNullLink>();
    links.tcp = std::make_shared<GlobalLinkBenchNullLink>();
    links.tcpSSL = std::make_shared<GlobalLinkBenchNullLink>();
    links.openSocket = [](HVXLink&, uint32_t, uint16_t, bool, bool, const std::array<uint8_t, 16>&) {
      return std::optional<HVXInterfaceAddressList>();
    };
    links.removeSocket = [](HVXLink&) {};
    links.isInvalidated = [](const HVXLink&) { return false; };
    return links;
  };
}

// A started link whose default path is a relay pair of this transport.
std::shared_ptr<hvx::globallink::HVXGlobalLink> globalLinkBenchLink(int64_t transport,
                                                                    const std::shared_ptr<HVXLinkDelegate>& delegate) {
  // The delegate is set before the start, so no callback can come too early. The candidate pair is
  // then put in place by hand, which replaces the exchange with a relay that would normally
  // produce it.
  auto link = hvx::globallink::HVXGlobalLink::create(std::nullopt, "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8",
                                                     globalLinkBenchNullSubLinks());
  link->setDelegate(delegate);
  link->startWithOptions({});
  const sockaddr_storage local = v4("10.0.0.2", 5000);
  const sockaddr_storage remote = v4("203.0.113.9", 3478);
  auto localCandidate = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      HVXStunCandidate::kTypeRelay, transport, 0, 1400, 3, sa(local), sa(local));
  auto remoteCandidate = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      HVXStunCandidate::kTypeRelay, transport, 8, 1400, 0, sa(remote), sa(remote));
  auto pair = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(localCandidate,
                                                                                           remoteCandidate, "s");
  // The channel is entered in three places: on the pair, in the link's list of channel numbers,
  // and in the mapping from local address, remote address and channel to the pair. All three use
  // the same constant and have to agree for channel data to find its pair.
  pair->setChannelNumber(kGlobalLinkBenchChannel);
  link->addCandidatePair(pair);
  HVXSimpleUInt16ListAdd(&link->channelNumberList(), kGlobalLinkBenchChannel);
  link->_setChannelToCandidatePairLocalAddressRemoteAddressChannelNumber(pair, sa(local), sa(remote),
                                                                         kGlobalLinkBenchChannel);
  // This makes the pair the default path. It comes last, when the pair already has its channel and
  // is known to the link.
  link->_updateDefaultCandidatePair(pair);
  return link;
}

hvx::LinkPacketBufferPtr globalLinkBenchPacket(size_t payload) {
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(15));
  // The send and receive loops use one buffer for all their rounds, so it has to be marked as the
  // caller's. The smart pointer returned here releases it at the end.
  packet->callerOwned = 1;
  // The payload is not checked against the buffer's capacity, so a larger benchmark argument has
  // to fit the space behind data.
  std::memset(packet->data, 0x5A, payload);
  packet->length = static_cast<int64_t>(payload);
  return packet;
}

void GlobalLinkSendOnTransport(benchmark::State& state) {
  const auto payload = static_cast<size_t>(state.range(0));
  auto delegate = std::make_shared<GlobalLinkBenchDelegate>();
  auto link = globalLinkBenchLink(state.range(1), delegate);
  hvx::LinkPacketBufferPtr packet = globalLinkBenchPacket(payload);
  // The starting pointer and capacity are saved because framing may move them. Each round puts
  // them back together with the length, so a header added in one round is not carried into the
  // next.
  uint8_t* const data = packet->data;
  const uint64_t capacity = packet->capacity;
  for (auto _ : state) {
    packet->data = data;
    packet->capacity = capacity;
    packet->length = static_cast<int64_t>(payload);
    // The null link answers HVXLinkSendResultSuccess, whose value is 0. Anything else means that
    // no path was taken and the timing would be worthless, so the run stops.
    if (link->sendPacketBufferToDeviceUniqueIDCbuuid(packet.get(), std::nullopt, std::nullopt) != 0) std::abort();
  }
  link->invalidate();
}

// The transport argument is not read here, so transports 2 and 3 run the same code. Only the
// length is set each round, because the null link leaves the buffer as it is. The call goes
// through an HVXLink pointer, as a virtual call.
void GlobalLinkSend_BaselineOnTransport(benchmark::State& state) {
  const auto payload = static_cast<size_t>(state.range(0));
  std::shared_ptr<HVXLink> null = std::make_shared<GlobalLinkBenchNullLink>();
  hvx::LinkPacketBufferPtr packet = globalLinkBenchPacket(payload);
  for (auto _ : state) {
    packet->length = static_cast<int64_t>(payload);
    if (null->sendPacketBufferToDeviceUniqueIDCbuuid(packet.get(), std::nullopt, std::nullopt) != 0) std::abort();
  }
}

void GlobalLinkReceiveOnTransport(benchmark::State& state) {
  auto delegate = std::make_shared<GlobalLinkBenchDelegate>();
  auto link = globalLinkBenchLink(2, delegate);
  hvx::LinkPacketBufferPtr packet = globalLinkBenchPacket(204);
  // A four-byte channel-data header over the 0x5A filling: the channel 0x4001, then the payload
  // length 200 as two bytes, high byte first. With the 200 payload bytes this makes the 204 set as
  // the packet's length.
  packet->data[0] = 0x40;
  packet->data[1] = 0x01;
  packet->data[2] = 0;
  packet->data[3] = 200;
  // These are the local and remote addresses that globalLinkBenchLink registered with the channel.
  // They have to match that mapping for the packet to count as default-path data.
  packet->localAddress = v4("10.0.0.2", 5000);
  packet->remoteAddress = v4("203.0.113.9", 3478);
  uint8_t* const data = packet->data;
  const uint64_t capacity = packet->capacity;
  for (auto _ : state) {
    // Receiving may step data past the header, so pointer, capacity and length are restored.
    // Otherwise the next round would look for the channel number inside the payload.
    packet->data = data;
    packet->capacity = capacity;
    packet->length = 204;
    if (!link->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link->udpLink(), packet.get(), std::nullopt,
                                                            std::nullopt)) {
      std::abort();
    }
  }
  link->invalidate();
}

void GlobalLinkReceive_BaselineOnTransport(benchmark::State& state) {
  auto delegate = std::make_shared<GlobalLinkBenchDelegate>();
  std::shared_ptr<HVXLink> null = std::make_shared<GlobalLinkBenchNullLink>();
  hvx::LinkPacketBufferPtr packet = globalLinkBenchPacket(204);
  // No header is written here and no pointer is restored, as the delegate looks at nothing but the
  // length.
  for (auto _ : state) {
    packet->length = 204;
    delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(null, packet.get(), std::nullopt, std::nullopt);
  }
}

// The link lives on the transport thread, so every case (baselines too) runs there; the time is
// the wall time the benchmark's thread waits for it.
void GlobalLinkSend(benchmark::State& state) { platform::transportQueue().sync([&] { GlobalLinkSendOnTransport(state); }); }
// The lambda can hold state by reference because sync returns only after the block has run.
void GlobalLinkSend_Baseline(benchmark::State& state) {
  platform::transportQueue().sync([&] { GlobalLinkSend_BaselineOnTransport(state); });
}
void GlobalLinkReceive(benchmark::State& state) {
  platform::transportQueue().sync([&] { GlobalLinkReceiveOnTransport(state); });
}
void GlobalLinkReceive_Baseline(benchmark::State& state) {
  platform::transportQueue().sync([&] { GlobalLinkReceive_BaselineOnTransport(state); });
}

}  // namespace

// The work runs on the transport thread while the benchmark's own thread waits. By default the
// library goes by the CPU time of its own thread, which would be close to nothing here, so real
// time is needed both for the result and for choosing the iteration count.
BENCHMARK(GlobalLinkSend)->Args({200, 2})->Args({1200, 2})->Args({200, 3})->Args({1200, 3})->UseRealTime();
BENCHMARK(GlobalLinkSend_Baseline)->Args({200, 2})->Args({1200, 2})->Args({200, 3})->Args({1200, 3})->UseRealTime();
BENCHMARK(GlobalLinkReceive)->UseRealTime();
BENCHMARK(GlobalLinkReceive_Baseline)->UseRealTime();
int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
