// 1200-byte datagrams from one session global link to another through a started hvx-relayd
// (both bound to one relay session over UDP), against the same channel-data bytes between two
// raw UDP sockets bound to the same relay session (the "_Baseline" twin): what the two links add
// to a relayed packet on the way out and in.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "HVXAgent/entry/GlobalLinkSubLinksAdapter.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "bench/support/RelayAllocBind.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/support/RelayServerProcess.h"
#include "tests/support/RelayTestClient.h"

namespace {

// Payload size without the channel header. The delegate counts only packets of exactly this
// length, and the baseline writes it into its header.
constexpr size_t kGlobalLinkRelayBenchPacket = 1200;
// The server makes its session under this ID and both links are created with it, so the two uses
// must stay equal.
constexpr const char* kGlobalLinkRelayBenchSession = "7A6B5C4D-3E2F-4A1B-8C9D-0E1F2A3B4C5D";

class GlobalLinkRelayBenchDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    // The comparison adds 1 for a packet of 1200 bytes and 0 for another length, so a stray packet
    // cannot end the wait of an iteration.
    received += packet->length == static_cast<int64_t>(kGlobalLinkRelayBenchPacket);
    return true;
  }
  uint64_t received = 0;
};

// Returns once the connect has been requested, not once it is finished; the caller waits with
// globalLinkRelayBenchConnected before it sends.
std::shared_ptr<hvx::globallink::HVXGlobalLink> globalLinkRelayBenchLink(
    const hvx::test::RelayServerProcess& server, const hvx::test::RelayServerProcess::Session& session,
    bool initiator, const std::shared_ptr<GlobalLinkRelayBenchDelegate>& delegate) {
  auto link = hvx::globallink::HVXGlobalLink::create(std::nullopt, kGlobalLinkRelayBenchSession,
                                                     hvx::entry::makeGlobalLinkSubLinks);
  link->setDelegate(delegate);
  // Both ends get the same session id, token, key, port and loopback address. They differ only in
  // "U" and "IsInitiator", so one side starts as initiator and the other does not.
  hvx::ValueDictionary info{{"U", hvx::Value(std::string(initiator ? "a" : "b"))},
                            {"txsi", hvx::Value(session.id)},
                            {"txst", hvx::Value(session.token)},
                            {"txsk", hvx::Value(session.key)},
                            {"txp", hvx::Value(static_cast<uint64_t>(server.ports().udp))},
                            {"txip", hvx::Value(hvx::Data{127, 0, 0, 1})},
                            {"txpv", hvx::Value(uint64_t{1})},
                            {"IsInitiator", hvx::Value(initiator)}};
  // The link is started before it is told to connect, both in one block on the transport thread.
  // The block captures locals by reference, which relies on the call returning only after it has
  // run.
  HVXTransportThreadAddSyncBlock([&](bool) {
    link->startWithOptions({{HVXGlobalLinkOptionPreferredAddressFamilyKey, hvx::Value(uint64_t{1})}});
    link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler({info, {}}, nullptr, nullptr, {});
  });
  return link;
}

// Both ends bound and past the session-connected exchange: a bound pair leaves the succeeded
// state for the connected one at once, so waiting for the former alone could miss it.
bool globalLinkRelayBenchConnected(const hvx::globallink::HVXGlobalLink& link) {
  // The emptiness test has to come before front(), which is undefined on an empty list. The link's
  // own state is not enough here: its first candidate pair must have reached the connected state
  // too.
  return link.state() == HVXLinkStateConnected && !link.candidatePairs().empty() &&
         link.candidatePairs().front().second->state() == HVXStunCandidatePair::kStateConnected;
}

// Each benchmark call builds its own world, with a new server and a new session, outside the timed
// loop. The library may call a function several times to settle the iteration count, so setup and
// teardown must be repeatable.
struct GlobalLinkRelayBenchWorld {
  platform::TestEngine engine;
  hvx::test::RelayServerProcess server{HVX_RELAYD};
  hvx::test::RelayServerProcess::Session session;
  // Stays false when the server fails to start or makes no session; the benchmarks check it before
  // they use the session.
  bool started = false;
  GlobalLinkRelayBenchWorld() {
    auto provider = std::make_shared<platform::FakeInterfaceProvider>();
    provider->addInterface({.name = "wlan0", .index = if_nametoindex("lo"), .functionalType = 3});
    provider->addAddress("wlan0", "127.0.0.1", "255.0.0.0");
    auto store = std::make_shared<platform::StaticNetworkConfigurationStore>();
    hvx::ValueDictionary entity;
    // The store describes the same "wlan0" as a Wi-Fi network with a six-byte BSSID, so the two
    // installed fakes agree on the interface name.
    entity.set(std::string(platform::kNetworkBSSIDKey), hvx::Value(hvx::Data{2, 0, 0, 0, 0, 1}));
    store->setValue(platform::networkInterfaceStateKey("wlan0", platform::kNetworkEntityWiFi),
                    hvx::Value(std::move(entity)));
    // Both fakes are installed before any link is created, and also when the server then fails to
    // start.
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store);
    if (!server.start()) return;
    std::optional<hvx::test::RelayServerProcess::Session> made = server.makeSession(kGlobalLinkRelayBenchSession);
    if (!made) return;
    session = *made;
    started = true;
  }
  // Runs after an early return in the constructor too, since that still completes the object. The
  // installed instances are dropped while the server and the engine, destroyed after this body,
  // still exist.
  ~GlobalLinkRelayBenchWorld() { hvx::Instances::resetForTesting(); }
};

void GlobalLinkRelayDatagrams(benchmark::State& state) {
  GlobalLinkRelayBenchWorld world;
  if (!world.started) {
    state.SkipWithError("hvx-relayd did not start");
    return;
  }
  // Declared after the world and before the links, so on return the links go first, then the
  // delegates, then the world.
  auto senderDelegate = std::make_shared<GlobalLinkRelayBenchDelegate>();
  auto receiverDelegate = std::make_shared<GlobalLinkRelayBenchDelegate>();
  auto sender = globalLinkRelayBenchLink(world.server, world.session, true, senderDelegate);
  auto receiver = globalLinkRelayBenchLink(world.server, world.session, false, receiverDelegate);
  if (!world.engine.runUntil(
          [&] { return globalLinkRelayBenchConnected(*sender) && globalLinkRelayBenchConnected(*receiver); }, 10)) {
    state.SkipWithError("the links did not connect");
    return;
  }
  std::vector<uint8_t> bytes(kGlobalLinkRelayBenchPacket, 0x42);
  for (auto _ : state) {
    // Each iteration takes a new buffer, starting past the receive headroom, and does not touch it
    // again after the send.
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kHVXGlobalLinkReceiveHeadroom);
    std::memcpy(packet->data, bytes.data(), bytes.size());
    // Copying does not set the length, and the receiver counts nothing but 1200.
    packet->length = static_cast<int64_t>(bytes.size());
    // Taken before the send, so a packet that arrives at once still counts as new. Only one
    // datagram is under way at a time, which makes an iteration one full passage from sender to
    // receiver.
    const uint64_t before = receiverDelegate->received;
    HVXLinkSendResult result = HVXLinkSendResultUnknownError;
    HVXTransportThreadAddSyncBlock(
        [&](bool) { result = sender->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, std::nullopt); });
    // A failed send or a lost packet ends the process, so no ratio is reported from a run with
    // gaps.
    if (result != HVXLinkSendResultSuccess) std::abort();
    if (!world.engine.runUntil([&] { return receiverDelegate->received > before; }, 2)) std::abort();
  }
  // Invalidation runs on the transport thread like the start and the sends, while both links are
  // still alive.
  HVXTransportThreadAddSyncBlock([&](bool) {
    sender->invalidate();
    receiver->invalidate();
  });
}

void GlobalLinkRelayDatagrams_Baseline(benchmark::State& state) {
  GlobalLinkRelayBenchWorld world;
  if (!world.started) {
    state.SkipWithError("hvx-relayd did not start");
    return;
  }
  std::string error;
  auto sender = hvx::test::RelayTestClient::connect(hvx::test::RelayTestClient::Transport::udp,
                                                    world.server.ports().udp, &error);
  auto receiver = hvx::test::RelayTestClient::connect(hvx::test::RelayTestClient::Transport::udp,
                                                      world.server.ports().udp, &error);
  // Only the sender's channel number is kept, as only the sender writes. The receiver's bind is
  // checked for success, and each client is tested for null before it is dereferenced.
  std::optional<uint16_t> channel = sender ? hvx::bench::relayAllocBind(*sender, world.session) : std::nullopt;
  if (!channel || !receiver || !hvx::bench::relayAllocBind(*receiver, world.session)) {
    state.SkipWithError("the raw clients did not bind");
    return;
  }
  // The header is the channel number and the payload length, two bytes each, high byte first: 1200
  // is 0x04B0 and gives 04 B0.
  std::vector<uint8_t> packet{static_cast<uint8_t>(*channel >> 8), static_cast<uint8_t>(*channel),
                              static_cast<uint8_t>(kGlobalLinkRelayBenchPacket >> 8),
                              static_cast<uint8_t>(kGlobalLinkRelayBenchPacket & 0xFF)};
  // Growing to 1204 bytes keeps the four header bytes and fills the rest with 0x42, the same
  // payload the links send.
  packet.resize(4 + kGlobalLinkRelayBenchPacket, 0x42);
  for (auto _ : state) {
    if (!sender->send(packet, true)) std::abort();
    std::optional<hvx::Data> got = receiver->receive(2);
    // The relayed message must come back with its header, 1204 bytes in all; the contents are not
    // compared.
    if (!got || got->size() != packet.size()) std::abort();
  }
}

// Real time, because much of an iteration is spent waiting for the relay, a separate process whose
// work this thread's CPU time would not show.
BENCHMARK(GlobalLinkRelayDatagrams)->UseRealTime();
BENCHMARK(GlobalLinkRelayDatagrams_Baseline)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
