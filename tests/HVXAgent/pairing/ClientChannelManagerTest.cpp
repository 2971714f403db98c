#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/pairing/api/HVXClientChannelManager.h"
#include "HVXAgent/pairing/channels/HVXClientChannelManager.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/netagent/fake/FakeNetworkAgentRegistration.h"
#include "platform/nexus/DatagramBody.h"
#include "platform/nexus/fake/FakeNexusController.h"
#include "platform/runtime/TestEngine.h"
#include "platform/vif/fake/FakeVirtualInterface.h"

namespace {

using ChannelManager = hvx::pairing::HVXClientChannelManager;
using Channel = hvx::pairing::HVXClientChannel;

using Bytes = std::vector<uint8_t>;

// One call of the packet handler, copied out so that it outlives the buffer.
struct ReceivedDatagram {
  Bytes data;
  std::optional<Bytes> metadata;  // none when the callback got no metadata pointer
  std::optional<HVXError> error;
};

// Fills the whole UUID with one byte, so different numbers give different clients.
// connectedChannel uses number 7 unless told otherwise.
HVXClientChannelUUID clientUUIDNumbered(uint8_t n) {
  HVXClientChannelUUID uuid{};
  uuid.fill(n);
  return uuid;
}

// Callers keep the bytes within the buffer's capacity. The empty case skips memcpy, because an
// empty vector's data pointer may be null.
hvx::LinkPacketBufferPtr packetOf(const Bytes& bytes) {
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(0));
  if (!bytes.empty()) std::memcpy(buffer->data, bytes.data(), bytes.size());
  buffer->length = static_cast<int64_t>(bytes.size());
  return buffer;
}

// Reads every message waiting on the client's end.
std::vector<Bytes> drainClientEnd(int fd) {
  std::vector<Bytes> out;
  for (int i = 0; i < 1000; ++i) {
    // Large enough for the bodies the tests write, since recv on a datagram socket cuts off what
    // does not fit.
    Bytes message(65536);
    ssize_t got = ::recv(fd, message.data(), message.size(), MSG_DONTWAIT);
    // A zero-length message is kept as an empty entry; the loop ends on an error, such as nothing
    // left to read, or after 1000 messages.
    if (got < 0) break;
    message.resize(static_cast<size_t>(got));
    out.push_back(std::move(message));
  }
  return out;
}

class ClientChannelManagerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    dependencies.interfaces = interfaces;
    // Reads the controller member when called, so a test that swaps the controller need not touch
    // the dependencies. The interfaces and the registration are copied in as pointers and have to
    // be assigned again after a swap.
    dependencies.makeNexusController = [this](const std::string&) { return controller; };
    dependencies.registration = registration;
  }

  void TearDown() override { hvx::Instances::resetForTesting(); }

  std::shared_ptr<ChannelManager> makeManager() {
    manager = ChannelManager::create(dependencies);
    // When a set-up step fails, create gives null and nothing is installed.
    if (manager) {
      hvx::Instances::installForTesting<::HVXClientChannelManager>(
          std::static_pointer_cast<::HVXClientChannelManager>(manager));
    }
    return manager;
  }

  // The defaults describe a client living in this process with start time 77, the value the owner
  // test registers and then varies.
  platform::NetworkAgentClientPath pathFor(const HVXClientChannelUUID& uuid, const std::string& destination,
                                           int32_t port, pid_t pid = ::getpid(), uint64_t startTime = 77) {
    platform::NetworkAgentClientPath path;
    path.request.clientUUID = uuid;
    path.request.host = destination;
    path.request.port = port;
    path.pid = pid;
    path.startTime = startTime;
    return path;
  }

  // Registers `destination`, has a client ask for it and connects the channel the owner got.
  std::shared_ptr<Channel> connectedChannel(const std::string& destination, int32_t port,
                                            const HVXClientChannelUUID& uuid = clientUUIDNumbered(7)) {
    std::shared_ptr<::HVXClientChannel> given;
    manager->registerClientChannelDestinationConnectHandler(
        destination, [&given](const std::string&, const std::shared_ptr<::HVXClientChannel>& channel) { given = channel; });
    // The handler has run by the time requestFromClient returns, so the channel can be checked
    // right away.
    if (!registration->requestFromClient(pathFor(uuid, destination, port)) || !given) return nullptr;
    given->connectWithTransportThread();
    std::vector<platform::FakeNetworkAgentRegistration::Sent> sent = registration->takeSent();
    // A connect that went through sends the client exactly one socket end. A failed one sends
    // none, so this null is how the failing-step test sees its failure.
    if (sent.size() != 1) return nullptr;
    clientEnd = std::move(sent[0].clientEnd);
    auto channel = std::dynamic_pointer_cast<Channel>(given);
    channel->setPacketBufferHandler([this](HVXLinkPacketBuffer* buffer, const uint8_t* metadata, uint32_t size,
                                           const std::optional<HVXError>& error) {
      // Takes over the buffer, which is released when the handler returns; the bytes are therefore
      // copied into the datagram. On a close the buffer may be null and just the error is kept.
      hvx::LinkPacketBufferPtr owned(buffer);
      ReceivedDatagram datagram;
      if (owned) datagram.data.assign(owned->data, owned->data + owned->length);
      if (metadata) datagram.metadata = Bytes(metadata, metadata + size);
      datagram.error = error;
      received.push_back(std::move(datagram));
      return true;
    });
    return channel;
  }

  void sendFromClient(const Bytes& body) { ASSERT_EQ(::send(clientEnd.get(), body.data(), body.size(), 0), ssize_t(body.size())); }

  // Declared first and so destroyed last, after the manager, the client's socket end and the
  // fakes.
  platform::TestEngine engine;
  std::shared_ptr<hvx::RecordingLogSink> sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedSink{sink};
  std::shared_ptr<platform::FakeVirtualInterfaceFactory> interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  std::shared_ptr<platform::FakeNexusController> controller = std::make_shared<platform::FakeNexusController>();
  std::shared_ptr<platform::FakeNetworkAgentRegistration> registration =
      std::make_shared<platform::FakeNetworkAgentRegistration>();
  ChannelManager::Dependencies dependencies;
  std::shared_ptr<ChannelManager> manager;
  hvx::UniqueFd clientEnd;
  std::vector<ReceivedDatagram> received;
};

}  // namespace

TEST_F(ClientChannelManagerFixture, SetUpMakesTheInterfaceAndRegistersTheAgent) {
  ASSERT_TRUE(makeManager());
  auto made = interfaces->interfaces();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->name(), "hvxchan0");
  EXPECT_EQ(made[0]->mtu(), 2000u);
  EXPECT_TRUE(made[0]->isUp());
  EXPECT_TRUE(made[0]->isReading());
  ASSERT_EQ(made[0]->addresses().size(), 1u);
  // FE 80 opens an IPv6 link-local address. Such an address means something on one link alone, so
  // its text form names the interface after a percent sign.
  EXPECT_EQ(made[0]->addresses()[0].address.s6_addr[0], 0xFE);
  EXPECT_EQ(made[0]->addresses()[0].address.s6_addr[1], 0x80);
  EXPECT_EQ(manager->interfaceAddressText().rfind("fe80::", 0), 0u) << manager->interfaceAddressText();
  EXPECT_NE(manager->interfaceAddressText().find("%hvxchan0"), std::string::npos);
  EXPECT_TRUE(registration->isRegistered());
  EXPECT_EQ(registration->attachedInterface(), "hvxchan0");
  EXPECT_TRUE(sink->containsText("Created interface hvxchan0 for HVX Nexus YES YES YES YES YES"));
  EXPECT_EQ(manager->agent()->copyAgentData().size(), 200u);

  // Another manager draws another interface identifier.
  auto second = ChannelManager::create(dependencies);
  ASSERT_TRUE(second);
  EXPECT_NE(second->interfaceAddressText(), manager->interfaceAddressText());
}

TEST_F(ClientChannelManagerFixture, AFailedSetUpStepLeavesNoManager) {
  // breakIt makes one fake fail, and logged is the message that shows which step gave up.
  struct Case {
    const char* name;
    std::function<void(ClientChannelManagerFixture&)> breakIt;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"interface", [](auto& f) { f.interfaces->failCreationWith("no device"); }, "Failed to create virtual interface"},
      {"provider", [](auto& f) { f.controller->failStep(platform::FakeNexusController::Step::registerProvider); },
       "Failed to register nexus provider"},
      {"agent", [](auto& f) { f.registration->failRegistration(true); }, "Failed to register HVX Nexus Agent"},
      {"attach", [](auto& f) { f.registration->failAttach(true); }, "Failed to add HVX Nexus Agent to interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so a failure set up in one does not carry over into the next.
    interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
    controller = std::make_shared<platform::FakeNexusController>();
    registration = std::make_shared<platform::FakeNetworkAgentRegistration>();
    dependencies.interfaces = interfaces;
    dependencies.registration = registration;
    c.breakIt(*this);
    // Without this, a message left by an earlier case could satisfy the check below.
    sink->clear();
    EXPECT_FALSE(ChannelManager::create(dependencies));
    EXPECT_TRUE(sink->containsText(c.logged));
  }
}

TEST_F(ClientChannelManagerFixture, AcceptingClientsFollowsTheRegistry) {
  ASSERT_TRUE(makeManager());
  std::vector<std::string> calls;
  manager->registerClientChannelDestinationConnectHandler("session:A", [&](const std::string& d, const auto&) {
    calls.push_back("first " + d);
  });
  manager->registerClientChannelDestinationConnectHandler("session:A", [&](const std::string& d, const auto&) {
    calls.push_back("second " + d);
  });
  EXPECT_TRUE(manager->unregisterClientChannelDestination("session:unknown"));

  struct Case {
    const char* destination;
    int32_t port;
    uint8_t dataMode;
    bool accepted;
    bool hasMetadata;
    int64_t transportType;
  };
  const Case cases[] = {
      {"session:A", 1, 2, true, true, 1},
      {"session:nobody", 0, 0, false, false, 0},
  };
  // Gives each case a client of its own: 1 for the accepted one, 2 for the refused one.
  uint8_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    auto path = pathFor(clientUUIDNumbered(n), c.destination, c.port);
    path.request.dataMode = c.dataMode;
    EXPECT_EQ(registration->requestFromClient(path), c.accepted);
    auto channel = manager->channelForClient(clientUUIDNumbered(n));
    ASSERT_TRUE(channel);  // kept until the client closes, accepted or not
    EXPECT_TRUE(channel->clientReady());
    EXPECT_EQ(channel->hasMetadata(), c.hasMetadata);
    EXPECT_EQ(channel->transportType(), c.transportType);
    // A channel made for a client starts with a cache that exists but is empty. A channel its
    // owner made itself has no cache at all, as a later test shows.
    ASSERT_TRUE(channel->cachedDataForClient());
    EXPECT_TRUE(channel->cachedDataForClient()->empty());
    ++n;
  }
  // Registering a destination again replaces its handler, so one request makes one call, and the
  // first handler stays silent.
  EXPECT_EQ(calls, std::vector<std::string>{"second session:A"});
  EXPECT_TRUE(sink->containsText("Failed finding connectHandler for for destination session:nobody"));

  // Without a path or with pid 0 nothing is made.
  EXPECT_FALSE(manager->addClient(clientUUIDNumbered(40)));
  EXPECT_TRUE(sink->containsText("Failed to get path for client UUID"));
  EXPECT_FALSE(registration->requestFromClient(pathFor(clientUUIDNumbered(41), "session:A", 1, 0)));
  EXPECT_TRUE(sink->containsText("has pid 0"));
  EXPECT_FALSE(manager->channelForClient(clientUUIDNumbered(41)));

  // Negative ports give no metadata either.
  manager->registerClientChannelDestinationConnectHandler("session:B", [](const auto&, const auto&) {});
  EXPECT_TRUE(registration->requestFromClient(pathFor(clientUUIDNumbered(42), "session:B", -5)));
  EXPECT_FALSE(manager->channelForClient(clientUUIDNumbered(42))->hasMetadata());
}

TEST_F(ClientChannelManagerFixture, ADestinationWithAnOpenChannelOrAnOwnerRefusesOtherClients) {
  ASSERT_TRUE(makeManager());
  int connects = 0;
  manager->registerClientChannelDestinationConnectHandler("session:S", [&](const auto&, const auto&) { ++connects; });
  EXPECT_TRUE(registration->requestFromClient(pathFor(clientUUIDNumbered(1), "session:S", 1)));
  // The first client was accepted but never connected, and that alone keeps the destination taken.
  EXPECT_FALSE(registration->requestFromClient(pathFor(clientUUIDNumbered(2), "session:S", 1)));
  EXPECT_TRUE(sink->containsText("destination session:S has an open channel"));
  // Once the first client has gone the destination takes a new one.
  registration->closeFromClient(clientUUIDNumbered(1));
  EXPECT_TRUE(registration->requestFromClient(pathFor(clientUUIDNumbered(3), "session:S", 1)));
  // Clients 1 and 3 got through; the refused client 2 never reached the handler.
  EXPECT_EQ(connects, 2);

  manager->registerClientChannelDestinationOwnerConnectHandler("session:O", HVXClientChannelOwner{::getpid(), 77},
                                                               [&](const auto&, const auto&) { ++connects; });
  // Owner is pid plus start time, and both must match. This request has the right pid with 78 in
  // place of 77, the next one the right time with another pid.
  EXPECT_FALSE(registration->requestFromClient(pathFor(clientUUIDNumbered(4), "session:O", 1, ::getpid(), 78)));
  EXPECT_FALSE(registration->requestFromClient(pathFor(clientUUIDNumbered(5), "session:O", 1, ::getpid() + 1, 77)));
  EXPECT_TRUE(sink->containsText("is not its owner"));
  EXPECT_TRUE(registration->requestFromClient(pathFor(clientUUIDNumbered(6), "session:O", 1, ::getpid(), 77)));
  // One more than before: of the three requests for session:O, just the last reached the handler.
  EXPECT_EQ(connects, 3);
}

TEST_F(ClientChannelManagerFixture, ConnectBindsBothPortsWithOneKeyAndAssignsTheClientPort) {
  ASSERT_TRUE(makeManager());
  auto channel = connectedChannel("session:X", 1);
  ASSERT_TRUE(channel);
  auto binds = controller->binds();
  // One connect makes two binds on the same instance, for port 1 and then port 0, and the shared
  // key ties them together.
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].port, 1);
  EXPECT_EQ(binds[0].pid, ::getpid());
  EXPECT_EQ(binds[1].port, 0);
  EXPECT_EQ(binds[0].key, binds[1].key);
  EXPECT_EQ(binds[0].instance, channel->nexusInstance());
  EXPECT_TRUE(clientEnd.valid());
  EXPECT_EQ(channel->osChannelTXRing()->slotCount(), platform::TransmitSlotRing::kDefaultSlotCount);
}

TEST_F(ClientChannelManagerFixture, AFailedConnectStepFreesTheInstanceAndLeavesWritesRefused) {
  using Step = platform::FakeNexusController::Step;
  for (Step step : {Step::allocInstance, Step::bindDaemonPort, Step::bindClientPort, Step::openChannel}) {
    SCOPED_TRACE(static_cast<int>(step));
    // Each round starts over with its own manager and fakes, so an instance leaked in one round
    // could not hide in the count of another.
    hvx::Instances::resetForTesting();
    controller = std::make_shared<platform::FakeNexusController>();
    registration = std::make_shared<platform::FakeNetworkAgentRegistration>();
    dependencies.registration = registration;
    ASSERT_TRUE(makeManager());
    // Set after makeManager, because setting up uses the controller too and has to succeed; the
    // failure is meant for the connect.
    controller->failStep(step);
    // Null here because no socket end reached the client. The owner was still given its channel.
    EXPECT_FALSE(connectedChannel("session:X", 1));
    // The manager keeps the channel after a failed connect, which is what lets the test look at
    // its state and try a write.
    auto channel = manager->channelForClient(clientUUIDNumbered(7));
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->osChannel());
    auto packet = packetOf({1, 2, 3});
    EXPECT_FALSE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, false));
    // For the steps after allocInstance an instance had already been made, so a count of zero
    // proves that the failure path freed it.
    EXPECT_EQ(controller->instanceCount(), 0u);
  }
}

TEST_F(ClientChannelManagerFixture, WritesReachTheClientAsBodies) {
  ASSERT_TRUE(makeManager());
  for (int32_t port : {1, 0}) {
    SCOPED_TRACE(port);
    // Both rounds use the same destination and client number, so the second needs a manager that
    // knows neither.
    hvx::Instances::resetForTesting();
    ASSERT_TRUE(makeManager());
    auto channel = connectedChannel("session:W", port);
    ASSERT_TRUE(channel);
    const Bytes meta{9, 8};
    auto packet = packetOf({1, 2, 3});
    EXPECT_TRUE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), meta.data(), 2, false));
    EXPECT_TRUE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, false));
    auto bodies = drainClientEnd(clientEnd.get());
    ASSERT_EQ(bodies.size(), 2u);
    if (port > 0) {
      // The body is a two-byte metadata length, high byte first, then the metadata, then the data:
      // 0 2, then 9 8, then 1 2 3.
      EXPECT_EQ(bodies[0], (Bytes{0, 2, 9, 8, 1, 2, 3}));
      EXPECT_EQ(bodies[1], (Bytes{0, 0, 1, 2, 3}));  // no metadata: two zero bytes
    } else {
      EXPECT_EQ(bodies[0], (Bytes{1, 2, 3}));  // metadata ignored
      EXPECT_EQ(bodies[1], (Bytes{1, 2, 3}));
    }
    EXPECT_EQ(packet->length, 3);  // the caller's buffer is untouched
  }
}

TEST_F(ClientChannelManagerFixture, ABurstWithMoreComingIsOneSync) {
  ASSERT_TRUE(makeManager());
  auto channel = connectedChannel("session:B", 1);
  ASSERT_TRUE(channel);
  auto packet = packetOf({5});
  // With more coming set, a write fills a slot and leaves the sync to a later call, so nothing
  // reaches the socket yet.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, true));
  }
  EXPECT_EQ(channel->osChannelTXRing()->syncCalls(), 0u);
  EXPECT_TRUE(drainClientEnd(clientEnd.get()).empty());
  // A flush with more coming still set leaves the sync pending.
  EXPECT_FALSE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(nullptr, nullptr, 0, true));
  EXPECT_EQ(channel->osChannelTXRing()->syncCalls(), 0u);
  // A call with neither packet nor metadata is a flush. It answers false even when it syncs, so
  // that result must not be read as a failed write.
  EXPECT_FALSE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(nullptr, nullptr, 0, false));
  EXPECT_EQ(channel->osChannelTXRing()->syncCalls(), 1u);
  // One sync sent all three waiting datagrams, and each stayed a message of its own.
  EXPECT_EQ(drainClientEnd(clientEnd.get()).size(), 3u);
  // Nothing pending: another flush makes no sync.
  EXPECT_FALSE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(nullptr, nullptr, 0, false));
  EXPECT_EQ(channel->osChannelTXRing()->syncCalls(), 1u);
}

TEST_F(ClientChannelManagerFixture, AFullRingAnswersNoAndDoesThePendingSync) {
  ASSERT_TRUE(makeManager());
  auto channel = connectedChannel("session:F", 0);
  ASSERT_TRUE(channel);
  auto packet = packetOf({5});
  const uint32_t slots = channel->osChannelTXRing()->slotCount();
  // Takes every slot without a sync, so the next write is certain to find none free.
  for (uint32_t i = 0; i < slots; ++i) {
    ASSERT_TRUE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, true));
  }
  // False tells the caller to keep the packet. The refused write still does the overdue sync,
  // since otherwise the slots would stay full and no later write could succeed.
  EXPECT_FALSE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, true));
  EXPECT_TRUE(sink->containsText("to send to client but no slots"));
  EXPECT_EQ(channel->osChannelTXRing()->syncCalls(), 1u);
  EXPECT_FALSE(channel->osChannelNeedSync());
  // The count equals the slots, not one more: the refused packet was not sent.
  EXPECT_EQ(drainClientEnd(clientEnd.get()).size(), slots);
  // The sync freed the slots, so the same packet is now taken.
  EXPECT_TRUE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, false));
}

TEST_F(ClientChannelManagerFixture, PacketsThatCanNeverFitAreConsumed) {
  ASSERT_TRUE(makeManager());
  auto channel = connectedChannel("session:L", 1);
  ASSERT_TRUE(channel);
  const uint32_t slotBytes = channel->osChannelTXRing()->slotBytes();
  const Bytes data(1000, 0x11);
  auto packet = packetOf(data);
  // D + M + 2 bytes fill the slot exactly; one byte more of metadata is dropped with YES.
  const Bytes fits(slotBytes - 1000 - 2, 0x22);
  EXPECT_TRUE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), fits.data(),
                                                                       static_cast<uint32_t>(fits.size()), false));
  // Still answered with true: false would make the caller keep the packet and try again, and it
  // would never fit.
  const Bytes tooLong(fits.size() + 1, 0x22);
  EXPECT_TRUE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), tooLong.data(),
                                                                       static_cast<uint32_t>(tooLong.size()), false));
  EXPECT_TRUE(sink->containsText("but not enough bytes"));
  // Metadata the 16-bit length cannot carry is refused the same way.
  const Bytes huge(65536, 0x33);
  // The length field has two bytes and holds at most 65535, so 65536 is the first size it cannot
  // express. No packet is given, so the metadata alone decides the outcome.
  EXPECT_TRUE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(nullptr, huge.data(), 65536, false));
  EXPECT_TRUE(sink->containsText("metadata is above 65535 bytes"));
  auto bodies = drainClientEnd(clientEnd.get());
  // Of the three writes that answered true, just the one that fits was sent.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].size(), slotBytes);
}

TEST_F(ClientChannelManagerFixture, ChannelsNotReadyOrClosedRefuseWritesAndHandlers) {
  ASSERT_TRUE(makeManager());
  auto packet = packetOf({1});
  // A channel its owner made itself: not client-ready.
  std::shared_ptr<::HVXClientChannel> own = ::HVXClientChannel::init();
  ASSERT_TRUE(own);
  // No cache and not ready: the write answers false and leaves it to the owner to keep the packet.
  EXPECT_FALSE(own->cachedDataForClient());
  EXPECT_FALSE(own->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, false));
  EXPECT_TRUE(sink->containsText("client not ready yet - return NO for caller to cache"));
  // The setter drops the handler instead of storing it for later, so an owner has to set it again
  // once the channel is connected.
  own->setWriteHandler([] {});
  EXPECT_FALSE(own->writeHandler());

  // A client-ready channel before its connect keeps no write handler either.
  manager->registerClientChannelDestinationConnectHandler("session:N", [](const auto&, const auto&) {});
  ASSERT_TRUE(registration->requestFromClient(pathFor(clientUUIDNumbered(3), "session:N", 1)));
  auto unconnected = manager->channelForClient(clientUUIDNumbered(3));
  unconnected->setWriteHandler([] {});
  EXPECT_FALSE(unconnected->writeHandler());

  auto channel = connectedChannel("session:C", 1);
  ASSERT_TRUE(channel);
  // Closing from the owner's side also lets go of the packet handler, and afterwards both writes
  // and new write handlers are refused.
  channel->invalidate();
  EXPECT_TRUE(channel->closed());
  EXPECT_FALSE(channel->packetBufferHandler());
  EXPECT_FALSE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, false));
  channel->setWriteHandler([] {});
  EXPECT_FALSE(channel->writeHandler());
}

TEST_F(ClientChannelManagerFixture, DatagramsAFullSocketRefusedGoOnceTheClientReads) {
  ASSERT_TRUE(makeManager());
  auto channel = connectedChannel("session:S", 0);
  ASSERT_TRUE(channel);
  auto packet = packetOf(Bytes(1000, 7));
  size_t written = 0;
  // Each write syncs at once, so a slot stays pending only when the socket would not take it. The
  // turn limit ends the loop if that never happens.
  for (int i = 0; i < 100000 && channel->osChannelTXRing()->pendingSlots() == 0; ++i) {
    // Counts accepted writes, including those still waiting in the ring, so the total is what the
    // client must read in the end.
    if (channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, false)) ++written;
  }
  ASSERT_GT(channel->osChannelTXRing()->pendingSlots(), 0u) << "the client's socket never filled";
  // Nothing more is written: only the socket's write readiness can send what waits in the ring.
  size_t read = 0;
  EXPECT_TRUE(engine.runUntil(
      [&] {
        // Reading makes room in the socket, which lets the channel send more on the next turn; the
        // sum therefore grows over several turns. Reaching it exactly means that no accepted
        // datagram was lost.
        read += drainClientEnd(clientEnd.get()).size();
        return read == written;
      },
      5))
      << read << " of " << written;
  EXPECT_EQ(channel->osChannelTXRing()->pendingSlots(), 0u);
}

TEST_F(ClientChannelManagerFixture, TheWriteHandlerRunsWhenTheChannelIsWritable) {
  ASSERT_TRUE(makeManager());
  auto channel = connectedChannel("session:H", 0);
  ASSERT_TRUE(channel);
  int calls = 0;
  // As an owner does once its cache is empty, the handler clears itself.
  channel->setWriteHandler([&] {
    ++calls;
    // Clears the handler from inside its own call, so the channel has to cope with losing it while
    // it runs.
    channel->setWriteHandler(nullptr);
  });
  ASSERT_TRUE(engine.runUntil([&] { return calls > 0; }, 5));
  const int before = calls;
  // The condition is never true, so the engine turns for the whole time and a handler that was
  // still set would have a chance to run again.
  engine.runUntil([] { return false; }, 0.05);
  EXPECT_EQ(calls, before);
}

TEST_F(ClientChannelManagerFixture, TheReceiveLoopDeliversGoodSlotsAndDropsBadOnes) {
  ASSERT_TRUE(makeManager());
  auto channel = connectedChannel("session:R", 1);
  ASSERT_TRUE(channel);
  struct Slot {
    const char* name;
    Bytes body;
    bool delivered;
  };
  // The channel has metadata, so a body starts with a two-byte length. 0 2 7 7 1 2 splits into
  // metadata 7 7 and data 1 2; 0 9 1 2 claims nine bytes where two follow and is dropped; a single
  // byte cannot even hold the length.
  const std::vector<Slot> batch = {
      {"good with metadata", {0, 2, 7, 7, 1, 2}, true},
      {"empty", {}, false},
      {"longer than a packet buffer", Bytes(9000, 0), false},
      {"one byte", {5}, false},
      {"metadata past the end", {0, 9, 1, 2}, false},
      {"zero metadata length", {0, 0, 3, 4}, true},
  };
  // Sent before the engine turns, so the messages wait together and the slot numbers in the log
  // below match their places in the batch, counted from 0.
  for (const Slot& slot : batch) sendFromClient(slot.body);
  ASSERT_TRUE(engine.runUntil([&] { return received.size() >= 2; }, 5));
  // Two of the six arrive, in order: the bad slots between them neither stop the loop nor reach
  // the handler.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].data, (Bytes{1, 2}));
  EXPECT_EQ(received[0].metadata, (Bytes{7, 7}));
  EXPECT_EQ(received[1].data, (Bytes{3, 4}));
  // A length of zero is reported as a null metadata pointer, not as metadata with no bytes.
  EXPECT_FALSE(received[1].metadata);
  EXPECT_TRUE(sink->containsText("channel has no data in slot 1"));
  EXPECT_TRUE(sink->containsText("channel has too much data in slot 2 length 9000"));
  EXPECT_TRUE(sink->containsText("data should have metadata but not enough bytes (1)"));
  EXPECT_TRUE(sink->containsText("cannot parse slot 4 hasMetadata YES length 4"));
}

TEST_F(ClientChannelManagerFixture, ChannelsWithoutMetadataDeliverTheWholeSlot) {
  ASSERT_TRUE(makeManager());
  auto channel = connectedChannel("session:P", 0);
  ASSERT_TRUE(channel);
  // With metadata these bytes would be a length of 2 followed by 7 7 and no data. Port 0 has no
  // such header, so all four are data.
  sendFromClient({0, 2, 7, 7});
  ASSERT_TRUE(engine.runUntil([&] { return !received.empty(); }, 5));
  EXPECT_EQ(received[0].data, (Bytes{0, 2, 7, 7}));
  EXPECT_FALSE(received[0].metadata);
}

TEST_F(ClientChannelManagerFixture, TheClientClosingTearsDownOnceWithTheClosingError) {
  ASSERT_TRUE(makeManager());
  auto channel = connectedChannel("session:T", 1);
  ASSERT_TRUE(channel);
  // Taken before the close, for comparison with the freed list once the channel has been torn
  // down.
  const platform::NexusUUID instance = channel->nexusInstance();
  registration->closeFromClient(clientUUIDNumbered(7));
  // The engine has not turned since the close, so the closing error was delivered within the call
  // itself.
  ASSERT_EQ(received.size(), 1u);
  ASSERT_TRUE(received[0].error);
  EXPECT_EQ(received[0].error->domain(), "ClientChannel");
  EXPECT_EQ(received[0].error->code(), 9001);
  EXPECT_NE(received[0].error->localizedDescription().value_or("").find("closed connection"), std::string::npos);
  EXPECT_TRUE(channel->closed());
  EXPECT_FALSE(channel->osChannel());
  // The whole list is compared, so freeing the instance twice would fail here as well.
  EXPECT_EQ(controller->freed(), std::vector<platform::NexusUUID>{instance});
  EXPECT_FALSE(manager->channelForClient(clientUUIDNumbered(7)));
  auto packet = packetOf({1});
  EXPECT_FALSE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(packet.get(), nullptr, 0, false));
  // A second close, or one for a client nobody knows, does nothing.
  manager->removeClient(clientUUIDNumbered(7));
  manager->removeClient(clientUUIDNumbered(99));
  // Gives work that is still queued a chance to run before the count is checked again; a second
  // closing error would show up there.
  engine.runUntil([] { return false; }, 0.05);
  EXPECT_EQ(received.size(), 1u);
}

TEST(ClientChannelDataCopy, KeepsItsOwnCopyAndRefusesWhatWouldOverrun) {
  const Bytes meta{4, 5, 6};
  auto packet = packetOf({1, 2});
  // Packet and metadata go into one new buffer, the metadata straight behind the data: with two
  // data bytes it starts at offset 2 and ends at 5. The recorded length stays 2 and does not count
  // the metadata.
  auto data = HVXClientChannelData::initWithPacketBufferMetadataMetadataSize(packet.get(), meta.data(), 3);
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->packetBuffer());
  EXPECT_NE(data->packetBuffer(), packet.get());
  EXPECT_EQ(data->packetBuffer()->length, 2);
  EXPECT_EQ(Bytes(data->packetBuffer()->data, data->packetBuffer()->data + 2), (Bytes{1, 2}));
  EXPECT_EQ(data->metadata(), data->packetBuffer()->data + 2);
  EXPECT_EQ(Bytes(data->metadata(), data->metadata() + 3), meta);

  // Without a packet there is no buffer to append to, so the metadata gets a copy of its own and
  // packetBuffer stays null.
  auto metadataOnly = HVXClientChannelData::initWithPacketBufferMetadataMetadataSize(nullptr, meta.data(), 3);
  ASSERT_TRUE(metadataOnly);
  EXPECT_FALSE(metadataOnly->packetBuffer());
  EXPECT_NE(metadataOnly->metadata(), meta.data());
  EXPECT_EQ(Bytes(metadataOnly->metadata(), metadataOnly->metadata() + 3), meta);

  // A full buffer with metadata behind it would run past the copy's end.
  hvx::LinkPacketBufferPtr full(HVXLinkPacketBufferCreateWithStart(0));
  // Raising the length is enough to make the buffer count as full; its contents do not matter
  // here.
  full->length = static_cast<int64_t>(full->capacity);
  EXPECT_FALSE(HVXClientChannelData::initWithPacketBufferMetadataMetadataSize(full.get(), meta.data(), 3));
  // The same full buffer without metadata fits exactly, so it is the three extra bytes that get
  // refused, not the full length.
  EXPECT_TRUE(HVXClientChannelData::initWithPacketBufferMetadataMetadataSize(full.get(), nullptr, 0));
}
