// A session's client-channel paths, each against its baseline in the same run: a client datagram
// with link ID and traffic class through the direct path's handler against the same datagram
// without metadata; writeToClientChannel to a ready channel against the channel's own slot write
// of the same bytes; a 1200-byte datagram through the tunnel-socket bridge to the client against
// raw recv/send between two socket pairs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "HVXAgent/pairing/channels/HVXClientChannelManager.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "platform/instances/Instances.h"
#include "platform/netagent/fake/FakeNetworkAgentRegistration.h"
#include "platform/nexus/fake/FakeNexusController.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"
#include "tests/HVXAgent/links/fakes/QuietLinkManager.h"

namespace {

constexpr size_t kChannelBenchDatagram = 1200;
// Writes queued before the client's socket is emptied, so at most 32 × 1200 = 38,400 payload bytes
// wait there at a time.
constexpr int kChannelBenchBurst = 32;

// Keeps the one packet buffer it is handed, so the loop hands the same one again.
class ChannelBenchLinks final : public hvx::links::testing::QuietLinkManager {
 public:
  // Sends nothing and reports success. The direct benchmark dereferences `returned` straight after
  // the handler returns, so the handler has to reach this method before it returns.
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet, const OptionalID&,
                                                            const OptionalID&) override {
    returned = packet;
    return HVXLinkSendResultSuccess;
  }
  // Null until the first send. It is a plain pointer, so the benchmark that made the buffer still
  // has to release it.
  HVXLinkPacketBuffer* returned = nullptr;
};

std::shared_ptr<hvx::sessions::HVXDSession> channelBenchSession(const std::string& id) {
  return hvx::sessions::HVXDSession::initWithAccountDestinationsOptions(
      "ACC-bench", {"mailto:c@example.com"},
      hvx::ValueDictionary{{std::string(HVXSessionAccountIDKey), hvx::Value("ACC-bench")},
                           {std::string(HVXSessionUniqueIDKey), hvx::Value(id)},
                           {std::string(HVXSessionIsInitiatorKey), hvx::Value(true)}});
}

// The channel manager over the fake interface, nexus and agent, with one connected client.
struct ChannelBenchClient {
  // Kept here as well as in the manager's dependencies, because the constructor also plays the
  // client through it: it makes the request and collects the descriptor sent back.
  std::shared_ptr<platform::FakeNetworkAgentRegistration> registration =
      std::make_shared<platform::FakeNetworkAgentRegistration>();
  std::shared_ptr<platform::FakeNexusController> nexus = std::make_shared<platform::FakeNexusController>();
  std::shared_ptr<hvx::pairing::HVXClientChannelManager> manager;
  std::shared_ptr<::HVXClientChannel> channel;
  hvx::UniqueFd clientEnd;

  // Every early return leaves `channel` or `clientEnd` empty, so callers test both before
  // measuring. The callbacks capture `this`, so the object has to stay at one address while the
  // manager can call them.
  explicit ChannelBenchClient(bool metadata) {
    hvx::pairing::HVXClientChannelManager::Dependencies dependencies;
    dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
    dependencies.makeNexusController = [this](const std::string&) { return nexus; };
    dependencies.registration = registration;
    manager = hvx::pairing::HVXClientChannelManager::create(dependencies);
    if (!manager) return;
    hvx::Instances::installForTesting<::HVXClientChannelManager>(
        std::static_pointer_cast<::HVXClientChannelManager>(manager));
    // Registered before the request below, under the same name as its host. The handler fills
    // `channel`, and the constructor gives up if that has not happened by the time
    // `requestFromClient` returns.
    manager->registerClientChannelDestinationConnectHandler(
        "session:BENCH", [this](const std::string&, const std::shared_ptr<::HVXClientChannel>& given) { channel = given; });
    platform::NetworkAgentClientPath path;
    path.request.clientUUID.fill(9);
    path.request.host = "session:BENCH";
    // The port carries the metadata choice: 1 with, 0 without.
    path.request.port = metadata ? 1 : 0;
    path.pid = ::getpid();
    if (!registration->requestFromClient(path) || !channel) return;
    channel->connectWithTransportThread();
    // Collected only after the channel is connected. Anything but exactly one sent item leaves
    // `clientEnd` empty, and the benchmark is then skipped.
    std::vector<platform::FakeNetworkAgentRegistration::Sent> sent = registration->takeSent();
    if (sent.size() == 1) clientEnd = std::move(sent[0].clientEnd);
  }
  // Reads until the socket has nothing left. MSG_DONTWAIT makes the last `recv` fail instead of
  // blocking, which ends the loop.
  void drain() const {
    uint8_t sink[16384];
    while (::recv(clientEnd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
};

// Both variants run this same body and differ only in the metadata pointer and size. One packet
// circulates: into the handler, out to the link manager, and back through `returned` for the next
// round.
void channelBenchDirect(benchmark::State& state, bool withMetadata) {
  platform::TestEngine engine;
  auto links = std::make_shared<ChannelBenchLinks>();
  std::shared_ptr<hvx::sessions::HVXDSession> session = channelBenchSession("BENCH-DIRECT");
  session->setLinkManager(links);
  const uint8_t metadata[] = {0x01, 0x00, 0x01, 0x02, 0x0E, 0x00, 0x02, 0x01, 0x02};
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(0);
  std::memset(packet->data, 0x42, kChannelBenchDatagram);
  engine.setTestBodyQueue(platform::transportQueue());  // a client's datagrams arrive there
  for (auto _ : state) {
    // The buffer comes back from the previous round, so its length is set again for every round to
    // start with 1200 bytes. The contents are filled only once.
    packet->length = kChannelBenchDatagram;
    session->handleDirectClientDatagram(packet, withMetadata ? metadata : nullptr, withMetadata ? sizeof metadata : 0,
                                        std::nullopt);
    packet = links->returned;
    benchmark::DoNotOptimize(packet->linkID);
  }
  engine.setTestBodyQueue(platform::Queue::main());
  HVXLinkPacketBufferRelease(packet);
  // The session goes before the shared instances are reset, and while `engine`, declared first,
  // still exists.
  session.reset();
  hvx::Instances::resetForTesting();
}

void BM_DirectClientDatagram(benchmark::State& state) { channelBenchDirect(state, true); }
void BM_DirectClientDatagram_Baseline(benchmark::State& state) { channelBenchDirect(state, false); }

// Both variants write the same packet and metadata to the same kind of channel, so the ratio shows
// what the session adds to the channel's own write.
void channelBenchWrite(benchmark::State& state, bool throughSession) {
  platform::TestEngine engine;
  ChannelBenchClient client(true);
  if (!client.channel || !client.clientEnd) {
    state.SkipWithError("no client channel");
    return;
  }
  std::shared_ptr<hvx::sessions::HVXDSession> session = channelBenchSession("BENCH-WRITE");
  // Owned here for the whole run; the writes get only the raw pointer, and the same buffer serves
  // each of them.
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(0));
  std::memset(packet->data, 0x42, kChannelBenchDatagram);
  packet->length = kChannelBenchDatagram;
  const uint8_t metadata[] = {0x01, 0x00, 0x01, 0x02};
  int inBurst = 0;
  engine.setTestBodyQueue(platform::transportQueue());  // the session writes its client's datagrams there
  for (auto _ : state) {
    if (throughSession) {
      session->writeToClientChannelPacketBufferMetaDataMetadataSize(client.channel, packet.get(), metadata, sizeof metadata);
    } else {
      client.channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), metadata, sizeof metadata, false);
    }
    // The 32nd write brings the count to the burst size: the clock stops, the client's end is
    // emptied and the count returns to 0. Reading is thus left out of both variants' times.
    if (++inBurst == kChannelBenchBurst) {
      state.PauseTiming();
      client.drain();
      inBurst = 0;
      state.ResumeTiming();
    }
  }
  engine.setTestBodyQueue(platform::Queue::main());
  session.reset();
  client.channel->invalidate();
  hvx::Instances::resetForTesting();
}

void BM_WriteToClientChannel(benchmark::State& state) { channelBenchWrite(state, true); }
void BM_WriteToClientChannel_Baseline(benchmark::State& state) { channelBenchWrite(state, false); }

void BM_TunnelSocketBridge(benchmark::State& state) {
  platform::TestEngine engine;
  ChannelBenchClient client(true);
  int pair[2];
  // The socket pair is made last, so a failed client setup leaves no descriptors to close.
  // SOCK_SEQPACKET keeps datagram boundaries, so one send arrives as one receive.
  if (!client.channel || !client.clientEnd || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair) != 0) {
    state.SkipWithError("no client channel");
    return;
  }
  std::shared_ptr<hvx::sessions::HVXDSession> session = channelBenchSession("BENCH-BRIDGE");
  engine.setTestBodyQueue(platform::transportQueue());  // the bridge is made and run there
  // The session gets `pair[0]`; the benchmark keeps `pair[1]` and plays the tunnel's side by
  // sending into it.
  session->_connectSocketDescriptorToClientChannel(pair[0], client.channel);
  const std::vector<uint8_t> datagram(kChannelBenchDatagram, 0x42);
  std::vector<uint8_t> received(16384);
  for (auto _ : state) {
    ::send(pair[1], datagram.data(), datagram.size(), 0);
    ssize_t got = -1;
    // The condition does the receiving itself, so a datagram that arrives is also taken off the
    // socket before the next round. The time includes the engine's own loop, not just the bridge's
    // copying.
    engine.runUntil(
        [&] {
          // Without MSG_DONTWAIT an empty socket would block inside the condition, and `runUntil`
          // could neither go on nor reach its limit.
          got = ::recv(client.clientEnd.get(), received.data(), received.size(), MSG_DONTWAIT);
          return got > 0;
        },
        5);
    benchmark::DoNotOptimize(got);
  }
  // Taken off the transport thread before it is closed, since the system may give a closed
  // descriptor's number to another file.
  HVXTransportThreadRemoveSocket(pair[0]);
  engine.setTestBodyQueue(platform::Queue::main());
  ::close(pair[0]);
  ::close(pair[1]);
  session.reset();
  client.channel->invalidate();
  hvx::Instances::resetForTesting();
}

// The least a relay has to do: two sends and two receives per datagram, with no engine or session.
// The sockets may block because each receive follows the send that fills it, all on one thread.
void BM_TunnelSocketBridge_Baseline(benchmark::State& state) {
  int first[2];
  int second[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, first) != 0 || ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, second) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  const std::vector<uint8_t> datagram(kChannelBenchDatagram, 0x42);
  // Larger than the 1200-byte datagram; a SOCK_SEQPACKET receive into a smaller buffer would drop
  // the rest.
  std::vector<uint8_t> relay(2000);
  std::vector<uint8_t> received(16384);
  for (auto _ : state) {
    ::send(first[1], datagram.data(), datagram.size(), 0);
    const ssize_t got = ::recv(first[0], relay.data(), relay.size(), 0);
    ::send(second[0], relay.data(), static_cast<size_t>(got), 0);
    benchmark::DoNotOptimize(::recv(second[1], received.data(), received.size(), 0));
  }
  for (int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
}

}  // namespace

// The names matter: the reporter finds a benchmark's baseline by adding "_Baseline" to its name.
// If this one takes 600 ns and its twin 500 ns, it prints 1.20x.
BENCHMARK(BM_DirectClientDatagram);
BENCHMARK(BM_DirectClientDatagram_Baseline);
BENCHMARK(BM_WriteToClientChannel);
BENCHMARK(BM_WriteToClientChannel_Baseline);
BENCHMARK(BM_TunnelSocketBridge);
BENCHMARK(BM_TunnelSocketBridge_Baseline);

// Random interleaving stays at its default of false here, so the program does not ask for it; the
// command line still can.
int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
