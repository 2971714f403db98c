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
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/netagent/fake/FakeNetworkAgentRegistration.h"
#include "platform/nexus/UserNexus.h"
#include "platform/nexus/fake/FakeNexusController.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"

namespace {

using ProtocolManager = hvx::pairing::HVXClientChannelManager;
using ProtocolChannel = hvx::pairing::HVXClientChannel;
using ProtocolBytes = std::vector<uint8_t>;

struct ProtocolRead {
  ProtocolBytes data;
  std::optional<ProtocolBytes> metadata;
  std::optional<HVXError> error;
};

HVXClientChannelUUID protocolClientUUID(uint8_t n) {
  HVXClientChannelUUID uuid{};
  uuid.fill(n);
  return uuid;
}

std::vector<ProtocolBytes> protocolDrainClientEnd(int fd) {
  std::vector<ProtocolBytes> out;
  for (int i = 0; i < 1000; ++i) {
    ProtocolBytes message(65536);
    const ssize_t got = ::recv(fd, message.data(), message.size(), MSG_DONTWAIT);
    if (got < 0) break;
    message.resize(static_cast<size_t>(got));
    out.push_back(std::move(message));
  }
  return out;
}

class ClientChannelProtocolFixture : public ::testing::Test {
 public:
  void SetUp() override {
    dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
    dependencies.makeNexusController = [this](const std::string&) { return controller; };
    dependencies.registration = registration;
    manager = ProtocolManager::create(dependencies);
    ASSERT_TRUE(manager);
    hvx::Instances::installForTesting<::HVXClientChannelManager>(
        std::static_pointer_cast<::HVXClientChannelManager>(manager));
  }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  platform::NetworkAgentClientPath pathFor(const HVXClientChannelUUID& uuid, const std::string& destination,
                                           int32_t port) {
    platform::NetworkAgentClientPath path;
    path.request.clientUUID = uuid;
    path.request.host = destination;
    path.request.port = port;
    path.pid = ::getpid();
    path.startTime = 77;
    return path;
  }

  // The channel a client asked `destination` for, before it is connected.
  std::shared_ptr<ProtocolChannel> acceptedChannel(const std::string& destination, int32_t port,
                                                   const HVXClientChannelUUID& uuid = protocolClientUUID(7)) {
    std::shared_ptr<::HVXClientChannel> given;
    manager->registerClientChannelDestinationConnectHandler(
        destination, [&given](const std::string&, const std::shared_ptr<::HVXClientChannel>& channel) { given = channel; });
    if (!registration->requestFromClient(pathFor(uuid, destination, port))) return nullptr;
    return std::dynamic_pointer_cast<ProtocolChannel>(given);
  }

  void recordReads(ProtocolChannel& channel, bool answer = true) {
    channel.setReadHandler([this, answer](const uint8_t* datagram, uint32_t size, const uint8_t* metadata,
                                          uint32_t metadataSize, const std::optional<HVXError>& error) {
      ProtocolRead read;
      if (datagram) read.data.assign(datagram, datagram + size);
      if (metadata) read.metadata = ProtocolBytes(metadata, metadata + metadataSize);
      read.error = error;
      reads.push_back(std::move(read));
      return answer;
    });
  }

  // A channel connected in protocol-handler mode, its client's end in clientEnd.
  std::shared_ptr<ProtocolChannel> protocolChannel(const std::string& destination, int32_t port) {
    std::shared_ptr<ProtocolChannel> channel = acceptedChannel(destination, port);
    if (!channel) return nullptr;
    recordReads(*channel);
    channel->connectWithProtocoHandler();
    std::vector<platform::FakeNetworkAgentRegistration::Sent> sent = registration->takeSent();
    if (sent.size() != 1 || !channel->nwChannel()) return nullptr;
    assignment = sent[0].assignment;
    clientEnd = std::move(sent[0].clientEnd);
    return channel;
  }

  // A channel connected in transport-thread mode, its client's end in clientEnd.
  std::shared_ptr<ProtocolChannel> transportChannel(const std::string& destination, int32_t port) {
    std::shared_ptr<ProtocolChannel> channel = acceptedChannel(destination, port);
    if (!channel) return nullptr;
    channel->connectWithTransportThread();
    std::vector<platform::FakeNetworkAgentRegistration::Sent> sent = registration->takeSent();
    if (sent.size() != 1 || !channel->osChannel()) return nullptr;
    clientEnd = std::move(sent[0].clientEnd);
    return channel;
  }

  void sendFromClient(const ProtocolBytes& body) {
    ASSERT_EQ(::send(clientEnd.get(), body.data(), body.size(), 0), ssize_t(body.size()));
  }

  platform::TestEngine engine;
  std::shared_ptr<hvx::RecordingLogSink> sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedSink{sink};
  std::shared_ptr<platform::FakeNexusController> controller = std::make_shared<platform::FakeNexusController>();
  std::shared_ptr<platform::FakeNetworkAgentRegistration> registration =
      std::make_shared<platform::FakeNetworkAgentRegistration>();
  ProtocolManager::Dependencies dependencies;
  std::shared_ptr<ProtocolManager> manager;
  platform::NexusAssignment assignment{};
  hvx::UniqueFd clientEnd;
  std::vector<ProtocolRead> reads;
};

}  // namespace

TEST_F(ClientChannelProtocolFixture, ConnectAttachesTheRecordAndAssignsTheInstanceToTheClient) {
  ASSERT_EQ(manager->nexus()->name(), "HVXClientChannelNexus");
  auto channel = protocolChannel("session:P", 1);
  ASSERT_TRUE(channel);
  const std::shared_ptr<platform::FrameChannel>& frames = channel->nwChannel();
  platform::FrameProtocolRecord* protocol = channel->clientProtocol();
  ASSERT_TRUE(protocol);
  // The record points at the shared tables, names the channel and its flow, and the platform
  // filled its output handler.
  EXPECT_EQ(protocol->identifier, &ProtocolManager::protocolIdentifier());
  EXPECT_EQ(protocol->callbacks, &ProtocolManager::protocolCallbacks());
  uint32_t marker = 0;
  std::memcpy(&marker, protocol->identifier->bytes + 32, sizeof marker);
  EXPECT_EQ(marker, 4u);
  EXPECT_TRUE(protocol->callbacks->inputAvailable);
  EXPECT_TRUE(protocol->callbacks->outputAvailable);
  EXPECT_FALSE(protocol->callbacks->disconnected);
  EXPECT_EQ(protocol->handle, channel.get());
  EXPECT_EQ(protocol->outputHandler, frames.get());
  EXPECT_EQ(0, std::memcmp(protocol->flowID, protocolClientUUID(7).data(), 16));
  // The client port is the client's, and the client got the instance, port 0 and its key.
  EXPECT_EQ(frames->boundPid(), ::getpid());
  EXPECT_EQ(assignment.instanceUUID, frames->instance());
  EXPECT_EQ(assignment.instanceUUID, channel->nexusInstance());
  EXPECT_EQ(assignment.port, 0);
  EXPECT_EQ(assignment.key, frames->key());
  EXPECT_TRUE(clientEnd.valid());
  EXPECT_TRUE(controller->binds().empty());  // the kernel nexus is not used in this mode
  EXPECT_TRUE(sink->containsText("Connected to protocol handler channel object"));
  EXPECT_TRUE(sink->containsText(platform::nexusUUIDString(frames->instance())));

  // One mode per channel.
  EXPECT_FALSE(manager->connectProtocolHandlerForClient(channel));
  EXPECT_FALSE(manager->connectTransportThreadForClient(channel));
  EXPECT_TRUE(sink->containsText("is connected already"));
}

TEST_F(ClientChannelProtocolFixture, ARefusedAssignmentLeavesTheChannelUnconnected) {
  auto channel = acceptedChannel("session:Q", 1);
  ASSERT_TRUE(channel);
  registration->failAssignments(true);
  EXPECT_FALSE(manager->connectProtocolHandlerForClient(channel));
  EXPECT_TRUE(sink->containsText("Failed to assign nexus instance"));
  EXPECT_FALSE(channel->nwChannel());
  EXPECT_FALSE(channel->clientProtocol());
  const ProtocolBytes data{1};
  EXPECT_FALSE(channel->writeDatagramDatagramSizeMetaDataMetadataSize(data.data(), 1, nullptr, 0));
  EXPECT_TRUE(sink->containsText("attempt to send client data 1 metadata 0 but no channel"));
}

// Both write forms answer the same sizes the same way: a body fills one slot or one frame of
// 16384 bytes, metadata above 65535 bytes cannot be written, and what can never fit is consumed.
TEST_F(ClientChannelProtocolFixture, WritesOfEitherModeTakeTheSameSizes) {
  constexpr size_t kBody = platform::FrameChannel::kFrameBytes;
  struct Case {
    const char* name;
    int32_t port;  // above 0: with metadata
    size_t data;
    size_t metadata;
    bool delivered;
    const char* logged;
  };
  const Case cases[] = {
      {"data and metadata", 1, 3, 2, true, nullptr},
      {"data without metadata on a metadata channel", 1, 3, 0, true, nullptr},
      {"metadata ignored without metadata", 0, 3, 2, true, nullptr},
      {"exactly one body", 1, 1000, kBody - 1000 - 2, true, nullptr},
      {"one byte more", 1, 1000, kBody - 1000 - 1, false, "not enough bytes"},
      {"metadata that would not fit, ignored without metadata", 0, 1000, kBody, true, nullptr},
      {"metadata the length cannot carry", 1, 0, 65536, false, "metadata is above 65535 bytes"},
  };
  uint8_t n = 10;
  for (const Case& c : cases) {
    for (bool protocolMode : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (protocolMode ? " (protocol handler)" : " (transport thread)"));
      const std::string destination = "session:W" + std::to_string(n);
      std::shared_ptr<::HVXClientChannel> given;
      manager->registerClientChannelDestinationConnectHandler(
          destination, [&given](const std::string&, const std::shared_ptr<::HVXClientChannel>& made) { given = made; });
      ASSERT_TRUE(registration->requestFromClient(pathFor(protocolClientUUID(n), destination, c.port)));
      ++n;
      auto channel = std::dynamic_pointer_cast<ProtocolChannel>(given);
      ASSERT_TRUE(channel);
      if (protocolMode) {
        channel->connectWithProtocoHandler();
      } else {
        channel->connectWithTransportThread();
      }
      auto sent = registration->takeSent();
      ASSERT_EQ(sent.size(), 1u);
      hvx::UniqueFd end = std::move(sent[0].clientEnd);
      ProtocolBytes data(c.data);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
      const ProtocolBytes metadata(c.metadata, 0xAB);
      sink->clear();
      bool answer = false;
      if (protocolMode) {
        answer = channel->writeDatagramDatagramSizeMetaDataMetadataSize(
            data.data(), static_cast<uint32_t>(data.size()), metadata.empty() ? nullptr : metadata.data(),
            static_cast<uint32_t>(metadata.size()));
      } else {
        hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(0));
        ASSERT_LE(data.size(), packet->capacity);
        if (!data.empty()) std::memcpy(packet->data, data.data(), data.size());
        packet->length = static_cast<int64_t>(data.size());
        answer = channel->writePacketBufferMetaDataMetadataSizeMoreComing(
            packet.get(), metadata.empty() ? nullptr : metadata.data(), static_cast<uint32_t>(metadata.size()), false);
      }
      EXPECT_TRUE(answer);  // written or, when it can never fit, consumed
      std::vector<ProtocolBytes> bodies = protocolDrainClientEnd(end.get());
      if (!c.delivered) {
        EXPECT_TRUE(bodies.empty());
        EXPECT_TRUE(sink->containsText(c.logged));
        continue;
      }
      ASSERT_EQ(bodies.size(), 1u);
      ProtocolBytes expected;
      if (c.port > 0) {
        expected = {static_cast<uint8_t>(metadata.size() >> 8), static_cast<uint8_t>(metadata.size() & 0xFF)};
        expected.insert(expected.end(), metadata.begin(), metadata.end());
      }
      expected.insert(expected.end(), data.begin(), data.end());
      EXPECT_EQ(bodies[0], expected);
    }
  }
}

TEST_F(ClientChannelProtocolFixture, WritesBeforeTheConnectOrAfterTheCloseAnswerNo) {
  const ProtocolBytes data{1, 2};
  // A channel its owner made itself.
  std::shared_ptr<::HVXClientChannel> own = ::HVXClientChannel::init();
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->writeDatagramDatagramSizeMetaDataMetadataSize(data.data(), 2, nullptr, 0));
  EXPECT_TRUE(sink->containsText("client not ready yet - return NO for caller to cache"));
  // Accepted, not connected.
  auto unconnected = acceptedChannel("session:U", 1);
  ASSERT_TRUE(unconnected);
  EXPECT_FALSE(unconnected->writeDatagramDatagramSizeMetaDataMetadataSize(data.data(), 2, nullptr, 0));
  EXPECT_TRUE(sink->containsText("attempt to send client data 2 metadata 0 but no channel"));
  // Connected, then invalidated by its owner.
  auto channel = protocolChannel("session:I", 1);
  ASSERT_TRUE(channel);
  channel->invalidate();
  EXPECT_FALSE(channel->writeDatagramDatagramSizeMetaDataMetadataSize(data.data(), 2, nullptr, 0));
  EXPECT_TRUE(sink->containsText("channel closed"));
  EXPECT_TRUE(protocolDrainClientEnd(clientEnd.get()).empty());
}

TEST_F(ClientChannelProtocolFixture, WithEveryFrameOutWritesAnswerNoUntilTheClientReads) {
  auto channel = protocolChannel("session:F", 0);
  ASSERT_TRUE(channel);
  const ProtocolBytes data(8000, 7);
  size_t written = 0;
  bool refused = false;
  for (int i = 0; i < 10000 && !refused; ++i) {
    if (channel->writeDatagramDatagramSizeMetaDataMetadataSize(data.data(), 8000, nullptr, 0)) {
      ++written;
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "the client's socket never filled";
  // The frames that wait go once the client reads, and the platform says output is free again.
  size_t read = 0;
  EXPECT_TRUE(engine.runUntil(
      [&] {
        read += protocolDrainClientEnd(clientEnd.get()).size();
        return read == written && sink->containsText("output available for protocol");
      },
      5))
      << read << " of " << written;
  EXPECT_TRUE(channel->writeDatagramDatagramSizeMetaDataMetadataSize(data.data(), 8000, nullptr, 0));
}

TEST_F(ClientChannelProtocolFixture, TheInputDrainDeliversGoodFramesAndFailsBadOnes) {
  auto channel = protocolChannel("session:R", 1);
  ASSERT_TRUE(channel);
  struct Body {
    const char* name;
    ProtocolBytes body;
    bool delivered;
  };
  const std::vector<Body> bodies = {
      {"good with metadata", {0, 2, 7, 7, 1, 2}, true},
      {"one byte", {5}, false},
      {"metadata past the end", {0, 9, 1, 2}, false},
      {"zero metadata length", {0, 0, 3, 4}, true},
      {"metadata only", {0, 1, 9}, true},
  };
  for (const Body& body : bodies) sendFromClient(body.body);
  ASSERT_TRUE(engine.runUntil([&] { return reads.size() >= 3; }, 5));
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].data, (ProtocolBytes{1, 2}));
  EXPECT_EQ(reads[0].metadata, (ProtocolBytes{7, 7}));
  EXPECT_EQ(reads[1].data, (ProtocolBytes{3, 4}));
  EXPECT_FALSE(reads[1].metadata);
  EXPECT_TRUE(reads[2].data.empty());
  EXPECT_EQ(reads[2].metadata, ProtocolBytes{9});
  EXPECT_TRUE(sink->containsText("has 1 bytes, too few for its metadata length"));
  EXPECT_TRUE(sink->containsText("has metadata 9 longer than its 4 bytes"));
  EXPECT_EQ(channel->nwChannel()->inputFramesFailed(), 2u);
}

TEST_F(ClientChannelProtocolFixture, ChannelsWithoutMetadataDeliverTheWholeFrame) {
  auto channel = protocolChannel("session:N", 0);
  ASSERT_TRUE(channel);
  sendFromClient({0, 2, 7, 7});
  ASSERT_TRUE(engine.runUntil([&] { return !reads.empty(); }, 5));
  EXPECT_EQ(reads[0].data, (ProtocolBytes{0, 2, 7, 7}));
  EXPECT_FALSE(reads[0].metadata);
}

// A batch takes at most 16 frames; the drain runs batches while they yield frames.
TEST_F(ClientChannelProtocolFixture, ABatchTakesAtMostSixteenFramesAndTheDrainRunsWhileItYields) {
  auto channel = acceptedChannel("session:B", 0);
  ASSERT_TRUE(channel);
  recordReads(*channel, false);
  int error = 0;
  std::shared_ptr<platform::FrameChannel> frames = manager->nexus()->openChannel(platform::transportQueue(), &error);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->bindClientPort(::getpid(), std::nullopt, frames->key()), 0);
  hvx::UniqueFd end = frames->takeClientEnd(frames->key(), &error);
  ASSERT_TRUE(end.valid());
  // A record whose platform callbacks do nothing, so that the test runs the batches itself.
  static const platform::FrameProtocolCallbacks quiet{};
  platform::FrameProtocolRecord protocol;
  protocol.callbacks = &quiet;
  protocol.handle = channel.get();
  ASSERT_TRUE(frames->attachInputHandler(&protocol));
  for (uint8_t i = 0; i < 40; ++i) ASSERT_EQ(::send(end.get(), &i, 1, 0), 1);
  ASSERT_TRUE(engine.runUntil([&] { return frames->framesReceived() == 40; }, 5));
  for (size_t expected : {16u, 32u, 40u}) {
    EXPECT_TRUE(hvx::pairing::_clientChannel_read_frames(*channel, &protocol, *frames));
    EXPECT_EQ(reads.size(), expected);
  }
  EXPECT_FALSE(hvx::pairing::_clientChannel_read_frames(*channel, &protocol, *frames));
  EXPECT_TRUE(sink->containsText("but no frames"));
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].data, ProtocolBytes{static_cast<uint8_t>(i)});
  // The read handler said NO to every frame: each is finalised as failed.
  EXPECT_EQ(frames->inputFramesFailed(), 40u);
  // Without a read handler nothing is taken.
  channel->setReadHandler(nullptr);
  ASSERT_EQ(::send(end.get(), "x", 1, 0), 1);
  ASSERT_TRUE(engine.runUntil([&] { return frames->framesReceived() == 41; }, 5));
  EXPECT_FALSE(hvx::pairing::_clientChannel_read_frames(*channel, &protocol, *frames));
  EXPECT_TRUE(sink->containsText("but no readHandler"));
  frames->detachInputHandler(&protocol);
}

TEST_F(ClientChannelProtocolFixture, TheClientClosingTellsTheReadHandlerOnceAndEndsWrites) {
  auto channel = protocolChannel("session:T", 1);
  ASSERT_TRUE(channel);
  std::shared_ptr<platform::FrameChannel> frames = channel->nwChannel();
  registration->closeFromClient(protocolClientUUID(7));
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_TRUE(reads[0].error);
  EXPECT_EQ(reads[0].error->domain(), "ClientChannel");
  EXPECT_EQ(reads[0].error->code(), 9001);
  EXPECT_TRUE(reads[0].data.empty());
  EXPECT_FALSE(reads[0].metadata);
  EXPECT_FALSE(channel->nwChannel());
  EXPECT_TRUE(channel->closed());
  EXPECT_TRUE(frames->isClosed());
  EXPECT_FALSE(manager->channelForClient(protocolClientUUID(7)));
  // The client reads the end of its channel.
  char byte = 0;
  EXPECT_EQ(::recv(clientEnd.get(), &byte, 1, MSG_DONTWAIT), 0);
  const ProtocolBytes data{1};
  EXPECT_FALSE(channel->writeDatagramDatagramSizeMetaDataMetadataSize(data.data(), 1, nullptr, 0));
  manager->removeClient(protocolClientUUID(7));
  engine.runUntil([] { return false; }, 0.05);
  EXPECT_EQ(reads.size(), 1u);
}

TEST_F(ClientChannelProtocolFixture, VerboseLoggingTimesEverySlotAndFrame) {
  auto transport = transportChannel("session:VT", 1);
  ASSERT_TRUE(transport);
  int delivered = 0;
  transport->setPacketBufferHandler([&delivered](HVXLinkPacketBuffer* buffer, const uint8_t*, uint32_t,
                                                 const std::optional<HVXError>&) {
    hvx::LinkPacketBufferPtr owned(buffer);
    ++delivered;
    return true;
  });
  transport->setVerbosePerformanceLogging(true);
  sendFromClient({0, 1, 5, 6, 7});
  ASSERT_TRUE(engine.runUntil([&] { return delivered == 1; }, 5));
  EXPECT_TRUE(sink->containsText("_clientChannel_read_datagrams got slot 0 data 2 metadata 1 packetBufferHandler"));
  EXPECT_TRUE(sink->containsText("slotParseTime"));
  EXPECT_TRUE(sink->containsText("_clientChannel_read_datagrams processed 1 slots total time"));

  sink->clear();
  auto channel = protocolChannel("session:VP", 1);
  ASSERT_TRUE(channel);
  channel->setVerboseFunctionalLogging(true);
  channel->setVerbosePerformanceLogging(true);
  sendFromClient({0, 1, 5, 6, 7});
  ASSERT_TRUE(engine.runUntil([&] { return !reads.empty(); }, 5));
  EXPECT_TRUE(sink->containsText("processing data (total 5) from client (handle"));
  EXPECT_TRUE(sink->containsText("getInputFrameTime"));
  EXPECT_TRUE(sink->containsText("processed data 2 metadata 1 from client (handle"));
  EXPECT_TRUE(sink->containsText("readHandlerTime"));
}
