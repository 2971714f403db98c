// The tunnel's socket API on the production engine: clients on three serial queues and on main
// open and close data channels to one device while its link delivers datagrams on the transport
// thread. Every request's work runs on the transport thread and every completion is posted to
// its caller's queue, so each open and each close completes exactly once, there (the sanitizer
// trees check that nothing is shared without order).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"
#include "tests/support/wirelink/WireLinkManager.h"

namespace {

const std::string kConcurrentSocketPeer = "concurrent-peer";
constexpr int kConcurrentSocketRequestsPerQueue = 150;
constexpr int kConcurrentSocketDatagrams = 2000;
constexpr uint16_t kConcurrentSocketFlowPort = 43000;
constexpr double kConcurrentSocketWait = 60;

HVXSockAddrWrapper concurrentSocketAddress(const char* text, uint16_t port) {
  return hvx::test::tunnel::packetPathAddress(text, port);
}

hvx::ValueDictionary concurrentSocketOptions(const std::string& stream) {
  hvx::ValueDictionary options;
  options.set(std::string(HVXOpenSocketOptionCBUUIDKey), hvx::Value(kConcurrentSocketPeer));
  options.set(std::string(HVXOpenSocketOptionDeviceUniqueIDKey), hvx::Value(std::string("concurrent-unique")));
  options.set("account", hvx::Value(std::string("acct")));
  options.set("service", hvx::Value(std::string("com.example.concurrent")));
  options.set(std::string(HVXOpenSocketOptionStreamNameKey), hvx::Value(stream));
  options.set(std::string(HVXOpenSocketOptionClientIDKey), hvx::Value(std::string("client-c")));
  return options;
}

// A plain tunnel packet (header byte 0) of a datagram from the peer's port to the flow's.
std::vector<uint8_t> concurrentSocketDatagram(uint8_t seed) {
  using namespace hvx::test::tunnel;
  std::vector<uint8_t> datagram = packetPathUDP(kConcurrentSocketFlowPort + 1, kConcurrentSocketFlowPort, 4);
  datagram[8] = seed;
  packetPathWrite16(datagram.data() + 6, packetPathAddressFreeChecksum(IPPROTO_UDP, datagram));
  std::vector<uint8_t> packet{0x00};
  packet.insert(packet.end(), datagram.begin(), datagram.end());
  return packet;
}

// What one caller queue saw of its requests.
struct ConcurrentSocketTally {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> offQueue{0};
};

}  // namespace

TEST(UTunSocketAPIConcurrency, OpensAndClosesFromFourQueuesCompleteOnceOnTheirQueueWhileDatagramsFlow) {
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  HVXRetiredServiceStatisticsClear();  // a flow takes over its service's earlier counts
  platform::ProductionEngine engine;
  auto wire = std::make_shared<hvx::test::WireLinkManager>(hvx::UniqueFd(), kConcurrentSocketPeer, "concurrent-unique");
  auto vif = std::make_shared<platform::FakeVirtualInterface>("utun7", 7);
  hvx::tunnel::UTunControllerDependencies dependencies;
  dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  dependencies.makeLinkManager = wire->maker();
  dependencies.isInternalInstall = [] { return true; };
  dependencies.startsControlChannels = false;
  std::shared_ptr<hvx::tunnel::UTunController> controller = hvx::tunnel::UTunController::create(std::move(dependencies));
  ASSERT_TRUE(controller);

  // The device: a fake interface, a control channel without a socket (what it sends stays
  // queued), its link up, and one datagram flow the link's packets are for.
  std::shared_ptr<HVXGenericConnection> flow;
  HVXTransportThreadAddSyncBlock([&](bool cancelled) {
    if (cancelled) return;
    auto record = HVXDeviceConnectionInfo::init();
    record->cbuuid = kConcurrentSocketPeer;
    record->deviceUniqueID = "concurrent-unique";
    record->vifRef = vif;
    record->vifName = vif->name();
    record->localSA = concurrentSocketAddress("fe80::1", 0);
    record->remoteSA = concurrentSocketAddress("fe80::2", 0);
    record->controlChannel = HVXUTunControlChannel::create(std::string("concurrent-unique"), record->cbuuid, nullptr);
    record->linkManagerConnected = true;
    auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", "com.example.flowing", "datagrams");
    flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, IPPROTO_UDP, false);
    flow->addressPair = HVXSockAddrWrapperPair(concurrentSocketAddress("fe80::1", kConcurrentSocketFlowPort),
                                               concurrentSocketAddress("fe80::2", kConcurrentSocketFlowPort + 1));
    flow->uint32Key = HVXDeviceConnectionInfo::portKey(kConcurrentSocketFlowPort, kConcurrentSocketFlowPort + 1);
    record->connectionsByID()["datagrams"] = flow;
    SimpleUInt32ToObjectTable_SetObjectForKey(&record->connectionsTableByLocalRemotePortKey(), flow->uint32Key, flow);
    controller->setDeviceConnectionInfoForTesting(kConcurrentSocketPeer, record);
  });
  ASSERT_TRUE(flow);

  // The transport thread: one datagram after another from the link.
  std::atomic<int> delivered{0};
  std::function<void()> deliverNext;
  deliverNext = [&] {
    HVXTransportThreadAddBlock([&](bool cancelled) {
      if (cancelled) return;
      const std::vector<uint8_t> bytes = concurrentSocketDatagram(static_cast<uint8_t>(delivered.load()));
      hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(16));
      std::memcpy(buffer->data, bytes.data(), bytes.size());
      buffer->length = static_cast<int64_t>(bytes.size());
      controller->handleIncomingPacketFromDeviceToken(buffer.get(), kConcurrentSocketPeer);
      if (++delivered < kConcurrentSocketDatagrams) deliverNext();
    });
  };
  deliverNext();

  // Three serial queues standing for the daemon's priority queues, and main: each opens a stream
  // of its own and closes it again, over and over.
  const std::vector<platform::Queue> queues = {platform::Queue::serial("utun-concurrent-100"),
                                               platform::Queue::serial("utun-concurrent-200"),
                                               platform::Queue::serial("utun-concurrent-300"),
                                               platform::Queue::main()};
  std::vector<std::unique_ptr<ConcurrentSocketTally>> tallies;
  for (size_t q = 0; q < queues.size(); ++q) tallies.push_back(std::make_unique<ConcurrentSocketTally>());
  for (size_t q = 0; q < queues.size(); ++q) {
    const platform::Queue queue = queues[q];
    ConcurrentSocketTally* tally = tallies[q].get();
    queue.async([&controller, queue, tally, q] {
      for (int i = 0; i < kConcurrentSocketRequestsPerQueue; ++i) {
        const hvx::ValueDictionary options = concurrentSocketOptions("q" + std::to_string(q) + "-" + std::to_string(i));
        controller->openSocketWithOptionsQueueCompletionHandler(
            options, queue,
            [queue, tally](const std::optional<std::string>&, uint64_t, const std::optional<HVXUTunController::UUIDBytes>&,
                           uint16_t, int sd, const std::optional<HVXError>&) {
              if (!queue.isCurrent()) ++tally->offQueue;
              if (sd >= 0) ::close(sd);
              ++tally->opens;
            });
        controller->closeSocketWithOptionsQueueCompletionHandler(options, queue,
                                                                 [queue, tally](uint64_t, uint64_t, uint64_t, uint64_t) {
                                                                   if (!queue.isCurrent()) ++tally->offQueue;
                                                                   ++tally->closes;
                                                                 });
      }
    });
  }

  const auto allDone = [&] {
    if (delivered.load() != kConcurrentSocketDatagrams) return false;
    for (const auto& tally : tallies) {
      if (tally->opens.load() < kConcurrentSocketRequestsPerQueue ||
          tally->closes.load() < kConcurrentSocketRequestsPerQueue) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(engine.runUntil(allDone, kConcurrentSocketWait));
  // A marker posted to each queue from the transport thread runs after every completion posted
  // there before it: a second completion would have landed by then.
  std::atomic<size_t> markers{0};
  HVXTransportThreadAddBlock([&](bool) {
    for (const platform::Queue& queue : queues) queue.async([&markers] { ++markers; });
  });
  ASSERT_TRUE(engine.runUntil([&] { return markers.load() == queues.size(); }, kConcurrentSocketWait));
  for (size_t q = 0; q < queues.size(); ++q) {
    SCOPED_TRACE(q);
    EXPECT_EQ(tallies[q]->opens.load(), kConcurrentSocketRequestsPerQueue);
    EXPECT_EQ(tallies[q]->closes.load(), kConcurrentSocketRequestsPerQueue);
    EXPECT_EQ(tallies[q]->offQueue.load(), 0);
  }
  uint64_t received = 0;
  HVXTransportThreadAddSyncBlock([&](bool cancelled) {
    if (!cancelled) received = flow->packetsReceived;
  });
  EXPECT_EQ(received, static_cast<uint64_t>(kConcurrentSocketDatagrams));
  controller.reset();
  HVXRetiredServiceStatisticsClear();
  hvx::Instances::resetForTesting();
}
