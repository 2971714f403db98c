/*
 * Runs a connected client channel under load from several threads in one process: a client thread
 * works the raw socket end, the transport thread reads and writes the channel, and main keeps
 * registering and unregistering destinations. Both tests use the same fake registration and nexus
 * controller, connect through a handler that hands over the channel, and count progress in atomics
 * shared by the threads. Main runs the engine until the counts are reached, joins the client, then
 * closes from the client's side and expects one closing call. The first test writes packet buffers
 * from its own chain of blocks, the second echoes from inside the read handler.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/pairing/channels/HVXClientChannelManager.h"
#include "platform/instances/Instances.h"
#include "platform/netagent/fake/FakeNetworkAgentRegistration.h"
#include "platform/nexus/fake/FakeNexusController.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"

namespace {

using ConcurrentChannelManager = hvx::pairing::HVXClientChannelManager;
// Datagrams sent in each direction. Senders stop exactly at this number, so a larger count at the
// end would mean a duplicate.
constexpr int kConcurrentDatagrams = 400;

}  // namespace

// Registrations and unregistrations on the main queue while the transport thread writes to
// and reads from a connected channel, then the client's close tearing it down from main.
TEST(ClientChannelConcurrency, RegistrationsOnMainWhileTheTransportThreadWritesAndReads) {
  platform::ProductionEngine engine;
  auto registration = std::make_shared<platform::FakeNetworkAgentRegistration>();
  auto controller = std::make_shared<platform::FakeNexusController>();
  ConcurrentChannelManager::Dependencies dependencies;
  dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  dependencies.makeNexusController = [controller](const std::string&) { return controller; };
  dependencies.registration = registration;
  auto manager = ConcurrentChannelManager::create(dependencies);
  ASSERT_TRUE(manager);
  // Installed under the global base type, hence the upcast. The reset at the end of the test
  // undoes it.
  hvx::Instances::installForTesting<::HVXClientChannelManager>(std::static_pointer_cast<::HVXClientChannelManager>(manager));

  std::shared_ptr<::HVXClientChannel> channel;
  manager->registerClientChannelDestinationConnectHandler(
      "session:C", [&](const std::string&, const std::shared_ptr<::HVXClientChannel>& given) { channel = given; });
  platform::NetworkAgentClientPath path;
  path.request.clientUUID.fill(3);
  path.request.host = "session:C";
  path.request.port = 1;
  // The client is a thread of this process, so the path carries this process's own pid.
  path.pid = ::getpid();
  ASSERT_TRUE(registration->requestFromClient(path));
  ASSERT_TRUE(channel);

  std::atomic<int> delivered{0};
  std::atomic<int> closings{0};
  // The sync block returns only after it has run, so the channel is connected before the socket
  // end is taken below. The handler is set before connecting, so no early datagram finds the
  // channel without one.
  HVXTransportThreadAddSyncBlock([&](bool cancelled) {
    if (cancelled) return;
    channel->setPacketBufferHandler([&](HVXLinkPacketBuffer* buffer, const uint8_t*, uint32_t,
                                        const std::optional<HVXError>& error) {
      // The handler owns the buffer it is given, and taking it first releases it on both the error
      // and the data path.
      hvx::LinkPacketBufferPtr owned(buffer);
      if (error) {
        ++closings;
      } else {
        ++delivered;
      }
      return true;
    });
    channel->connectWithTransportThread();
  });
  std::vector<platform::FakeNetworkAgentRegistration::Sent> sent = registration->takeSent();
  ASSERT_EQ(sent.size(), 1u);
  // The descriptor is only borrowed: the entry in sent keeps it open, so sent must outlive the
  // client thread.
  const int clientFd = sent[0].clientEnd.get();

  // The client: sends its datagrams and reads what the daemon writes, bounded in turns and in
  // time. A turn can take no time at all (the socket readable at once), so the turns alone would
  // run out on a loaded machine before the daemon's thread has written everything.
  std::atomic<int> readByClient{0};
  std::thread client([&] {
    const uint8_t body[] = {0, 1, 9, 42};
    int sentCount = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int turn = 0; turn < 10'000'000 && std::chrono::steady_clock::now() < giveUp &&
                       (sentCount < kConcurrentDatagrams || readByClient < kConcurrentDatagrams);
         ++turn) {
      // A full socket makes the nonblocking send fail. The count then stays put and the same
      // datagram is tried again on the next turn, after the reads below have made progress.
      if (sentCount < kConcurrentDatagrams && ::send(clientFd, body, sizeof body, MSG_DONTWAIT) == sizeof body) ++sentCount;
      uint8_t in[64];
      while (::recv(clientFd, in, sizeof in, MSG_DONTWAIT) > 0) ++readByClient;
      // Waits up to one millisecond for input, so an idle turn does not spin.
      pollfd p{clientFd, POLLIN, 0};
      ::poll(&p, 1, 1);
    }
  });

  // The daemon's writer: a chain of transport blocks, each a burst ended by a flush.
  std::atomic<int> written{0};
  // The function captures itself by reference so that a block can queue its successor. It and the
  // counters must outlive the last queued block.
  std::function<void()> writeBurst = [&] {
    HVXTransportThreadAddBlock([&](bool cancelled) {
      if (cancelled) return;
      // One packet serves the whole burst; the write gets a plain pointer and ownership stays
      // here.
      hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(0));
      packet->data[0] = 1;
      packet->length = 1;
      for (int i = 0; i < 8 && written < kConcurrentDatagrams; ++i) {
        // A refused write ends the burst without being counted. If three of eight are accepted,
        // written grows by 3 and the next burst carries on from there; with no refusals, 400
        // datagrams take 50 bursts.
        if (!channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, true)) break;
        ++written;
      }
      // No packet and no more coming: this call only flushes what the burst queued.
      channel->writePacketBufferMetaDataMetadataSizeMoreComing(nullptr, nullptr, 0, false);
      // Queuing a new block instead of looping lets the transport thread do other work, such as
      // reading, between bursts.
      if (written < kConcurrentDatagrams) writeBurst();
    });
  };
  writeBurst();

  // Main: registrations come and go meanwhile.
  int round = 0;
  const bool allThrough = engine.runUntil(
      [&] {
        // Sixteen names are reused in turn, so round 16 is back at session:R0. Each name is
        // unregistered in the same turn, which lets it be registered afresh later.
        const std::string destination = "session:R" + std::to_string(round++ % 16);
        manager->registerClientChannelDestinationConnectHandler(destination, [](const auto&, const auto&) {});
        manager->unregisterClientChannelDestination(destination);
        return delivered >= kConcurrentDatagrams && readByClient >= kConcurrentDatagrams;
      },
      60);
  client.join();  // before any assertion can return: a joinable thread's destructor terminates
  ASSERT_TRUE(allThrough) << "delivered " << delivered << ", read by the client " << readByClient;

  registration->closeFromClient(path.request.clientUUID);
  // Checked as soon as the close call returns, so the closing must have reached the handler by
  // then, and only once.
  EXPECT_EQ(closings.load(), 1);
  EXPECT_EQ(delivered.load(), kConcurrentDatagrams);
  bool closed = false;
  // The state is read on the transport thread, and the sync wait makes it fine to write to a
  // local.
  HVXTransportThreadAddSyncBlock([&](bool) { closed = channel->closed(); });
  EXPECT_TRUE(closed);
  hvx::Instances::resetForTesting();
}

// A protocol-handler channel on the production engine: the platform delivers the client's frames
// on the transport thread, whose read handler echoes each through the protocol write while main
// registers destinations; then the client's close tears it down from main, once.
TEST(ClientChannelConcurrency, AProtocolHandlerChannelEchoesOnTheTransportThreadWhileMainRegisters) {
  platform::ProductionEngine engine;
  auto registration = std::make_shared<platform::FakeNetworkAgentRegistration>();
  auto controller = std::make_shared<platform::FakeNexusController>();
  ConcurrentChannelManager::Dependencies dependencies;
  dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  dependencies.makeNexusController = [controller](const std::string&) { return controller; };
  dependencies.registration = registration;
  auto manager = ConcurrentChannelManager::create(dependencies);
  ASSERT_TRUE(manager);
  hvx::Instances::installForTesting<::HVXClientChannelManager>(std::static_pointer_cast<::HVXClientChannelManager>(manager));

  std::shared_ptr<::HVXClientChannel> channel;
  manager->registerClientChannelDestinationConnectHandler(
      "session:P", [&](const std::string&, const std::shared_ptr<::HVXClientChannel>& given) { channel = given; });
  platform::NetworkAgentClientPath path;
  // A different client identifier from the first test; the close at the end finds the client by
  // this same value.
  path.request.clientUUID.fill(4);
  path.request.host = "session:P";
  path.request.port = 1;
  path.pid = ::getpid();
  ASSERT_TRUE(registration->requestFromClient(path));
  ASSERT_TRUE(channel);

  std::atomic<int> echoed{0};
  std::atomic<int> refused{0};
  std::atomic<int> closings{0};
  HVXTransportThreadAddSyncBlock([&](bool cancelled) {
    if (cancelled) return;
    // Runs on the transport thread for each datagram and writes the echo from inside the read
    // callback, passing the metadata through unchanged. An error call carries the closing and is
    // not echoed.
    channel->setReadHandler([&](const uint8_t* datagram, uint32_t size, const uint8_t* metadata, uint32_t metadataSize,
                                const std::optional<HVXError>& error) {
      if (error) {
        ++closings;
        return true;
      }
      if (channel->writeDatagramDatagramSizeMetaDataMetadataSize(datagram, size, metadata, metadataSize)) {
        ++echoed;
      } else {
        ++refused;  // every frame out: the client reads them soon
      }
      return true;
    });
    channel->connectWithProtocoHandler();
  });
  std::vector<platform::FakeNetworkAgentRegistration::Sent> sent = registration->takeSent();
  ASSERT_EQ(sent.size(), 1u);
  const int clientFd = sent[0].clientEnd.get();

  std::atomic<int> readByClient{0};
  std::thread client([&] {
    const uint8_t body[] = {0, 1, 9, 42};
    int sentCount = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int turn = 0; turn < 10'000'000 && std::chrono::steady_clock::now() < giveUp &&
                       (sentCount < kConcurrentDatagrams || readByClient + refused < kConcurrentDatagrams);
         ++turn) {
      if (sentCount < kConcurrentDatagrams && ::send(clientFd, body, sizeof body, MSG_DONTWAIT) == sizeof body) ++sentCount;
      uint8_t in[64];
      while (::recv(clientFd, in, sizeof in, MSG_DONTWAIT) > 0) ++readByClient;
      pollfd p{clientFd, POLLIN, 0};
      ::poll(&p, 1, 1);
    }
  });

  int round = 0;
  const bool allThrough = engine.runUntil(
      [&] {
        const std::string destination = "session:Q" + std::to_string(round++ % 16);
        manager->registerClientChannelDestinationConnectHandler(destination, [](const auto&, const auto&) {});
        manager->unregisterClientChannelDestination(destination);
        // Once the first condition holds, all 400 datagrams have been handled and echoed no longer
        // changes. The second then waits for echoes still sitting in the socket.
        return echoed + refused >= kConcurrentDatagrams && readByClient >= echoed;
      },
      60);
  client.join();
  ASSERT_TRUE(allThrough) << "echoed " << echoed << ", refused " << refused << ", read by the client " << readByClient;
  // Exact equality after the join: no echo was lost and none arrived twice.
  EXPECT_EQ(readByClient.load(), echoed.load());

  registration->closeFromClient(path.request.clientUUID);
  EXPECT_EQ(closings.load(), 1);
  bool closed = false;
  HVXTransportThreadAddSyncBlock([&](bool) { closed = channel->closed(); });
  EXPECT_TRUE(closed);
  hvx::Instances::resetForTesting();
}
