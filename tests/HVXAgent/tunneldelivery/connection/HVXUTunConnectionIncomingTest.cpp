#include <sys/socket.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairFragmentedMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/tunneldelivery/connection/UTunConnectionTestHarness.h"
#include "tests/HVXAgent/tunneldelivery/fakes/RecordingOTRController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietOTRKeyStorage.h"

namespace {

using namespace utun_connection_test;
using hvx::tunneldelivery::kHVXUTunConnectionFlagDynamicServices;
using hvx::tunneldelivery::kHVXUTunConnectionFlagDynamicServicesOptimization;

constexpr const char* kUTunIncomingTopic = "com.test.incoming";
constexpr double kUTunIncomingWait = 5.0;

class UTunIncomingFixture : public UTunConnectionTestHarness {
 public:
  UTunIncomingFixture() {
    deliveryController->trafficClasses = std::set<std::string>{"all"};
    services->setDefault({"all"});
  }
  ~UTunIncomingFixture() override {
    for (const auto& c : connections) onQueue([&] { c->setEnabled(false); });
  }

  // An enabled connection whose greeting the test has read; with `greet` the far end's greeting
  // has been taken too.
  std::shared_ptr<UTunConnectionTestSubject> connect(bool nearby, uint64_t flags = kHVXUTunConnectionFlagDynamicServices,
                                                     bool greet = true) {
    hvx::test::FakeUTunSocketAPI::Script script;
    script.flags = flags;
    socketAPI->setScript(script);
    auto c = make(nearby);
    onQueue([&] { c->setEnabled(true); });
    readFrames();
    nearby_ = nearby;
    if (greet) {
      deliver(std::make_shared<HVXSocketPairHandshake>(4));
      EXPECT_TRUE(engine.runUntil([&] { return !needsHandshake(c); }, kUTunIncomingWait));
    }
    return c;
  }
  bool needsHandshake(const std::shared_ptr<UTunConnectionTestSubject>& c) {
    bool result = false;
    onQueue([&] { result = c->needsHandshake(); });
    return result;
  }

  // A payload frame of any payload command, with the test topic in its body.
  static std::shared_ptr<HVXSocketPairMessage> payload(uint8_t command, uint32_t sequenceNumber, hvx::Data data,
                                                       std::optional<std::string> messageUUID = "uuid",
                                                       std::optional<double> expiry = std::nullopt,
                                                       bool compressed = true) {
    auto m = std::make_shared<HVXSocketPairDataMessage>(sequenceNumber, 0, false, false, compressed, std::nullopt,
                                                        std::move(messageUUID), std::move(data), expiry);
    m->setTopic(std::string(kUTunIncomingTopic));
    m->setUseDynamicServiceName(true);
    hvx::Data bytes = m->underlyingData();
    bytes[0] = command;
    return HVXSocketPairMessage::messageWithData(bytes);
  }

  // Writes `message` at the far end: plain to the paired device, sealed in a public-key
  // envelope to a nearby one (unless `plain`).
  void deliver(const std::shared_ptr<HVXSocketPairMessage>& message, bool plain = false) {
    hvx::Data bytes = message->underlyingData();
    if (nearby_ && !plain && message->command() != HVXSocketPairHandshake::kCommand) {
      hvx::Data sealed{'s', 'e', 'a', 'l', 'e', 'd', ':'};
      sealed.insert(sealed.end(), bytes.begin(), bytes.end());
      bytes = HVXSocketPairEncryptedMessage(std::move(sealed)).underlyingData();
    }
    // The connection reads only while the engine runs: a full socket buffer waits for it.
    size_t written = 0;
    for (int round = 0; round < 1000 && written < bytes.size(); ++round) {
      const ssize_t n = ::send(socketAPI->lastPeerSocket(), bytes.data() + written, bytes.size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else {
        engine.runReady();
      }
    }
    ASSERT_EQ(written, bytes.size());
  }
  // Delivers `message`, then an app acknowledgement as a marker, and waits for the marker: what
  // `message` caused has happened by then.
  void deliverAndSettle(const std::shared_ptr<HVXSocketPairMessage>& message, bool plain = false) {
    deliver(message, plain);
    const size_t before = delegate->received.size();
    auto marker = std::make_shared<HVXSocketPairAppAckMessage>(kMarker, 0, std::nullopt);
    marker->setTopic(std::string(kUTunIncomingTopic));
    marker->setUseDynamicServiceName(true);
    deliver(marker);
    ASSERT_TRUE(engine.runUntil(
        [&] {
          for (size_t i = before; i < delegate->received.size(); ++i) {
            if (delegate->received[i].operation == "appack" && delegate->received[i].messageID == kMarker) return true;
          }
          return false;
        },
        kUTunIncomingWait));
    received.clear();
    for (const auto& r : delegate->received) {
      if (!(r.operation == "appack" && r.messageID == kMarker)) received.push_back(r);
    }
  }
  // The unwrapped frames that reached the far end since the last call.
  std::vector<std::shared_ptr<HVXSocketPairMessage>> sentFrames() {
    std::vector<std::shared_ptr<HVXSocketPairMessage>> out;
    for (const auto& frame : readFrames()) {
      std::shared_ptr<HVXSocketPairMessage> inner = frame;
      if (frame->command() == HVXSocketPairOTRMessage::kCommand ||
          frame->command() == HVXSocketPairOTREncryptedMessage::kCommand) {
        inner = HVXSocketPairMessage::messageWithData(frame->data());
      } else if (frame->command() == HVXSocketPairEncryptedMessage::kCommand) {
        const hvx::Data& d = frame->data();
        inner = HVXSocketPairMessage::messageWithData(std::span<const uint8_t>(d.data() + 7, d.size() - 7));
      }
      if (inner) out.push_back(inner);
    }
    return out;
  }
  std::vector<uint32_t> acks(uint8_t command = HVXSocketPairAckMessage::kCommand) {
    std::vector<uint32_t> out;
    for (const auto& f : sentFrames()) {
      if (f->command() == command) out.push_back(f->sequenceNumber());
    }
    return out;
  }

  static constexpr uint32_t kMarker = 9999;
  std::vector<UTunConnectionTestDelegate::Received> received;

 private:
  bool nearby_ = false;
};

struct UTunIncomingCommandCase {
  uint8_t command;
  int64_t outer;
  bool ackFirst;
  const char* operation;  // "" for none
  bool defaultDeviceSender;
  bool statistics;
};

const std::vector<UTunIncomingCommandCase> kUTunIncomingCommandTable = [] {
  std::vector<UTunIncomingCommandCase> table{
      {0, 242, false, "data", true, true},      {3, 243, false, "protobuf", true, true},
      {6, 227, false, "message", true, true},   {25, 228, true, "data", false, false},
      {26, 229, true, "message", false, false}, {38, -1, true, "message", false, false},
  };
  const int64_t session[] = {232, 233, 234, 235, 236, 237};
  for (uint8_t c = 8; c <= 13; ++c) table.push_back({c, session[c - 8], true, "message", true, true});
  const int64_t sms[] = {140, 141, 143, 144, 146, 147, 149};
  for (uint8_t c = 14; c <= 20; ++c) table.push_back({c, sms[c - 14], true, "data", true, true});
  const int64_t legacy[] = {100, 101, 102, 104, 105, 106, 107, 180, 190, 195};
  for (uint8_t c = 27; c <= 36; ++c) table.push_back({c, legacy[c - 27], true, "message", false, false});
  return table;
}();

}  // namespace

// Every payload command on both kinds of connection: the operation, outer command, sender,
// whether the dispatch acknowledged it first and whether it was counted.
TEST_F(UTunIncomingFixture, PayloadCommandTableOnBothConnections) {
  for (bool nearby : {false, true}) {
    SCOPED_TRACE(nearby ? "nearby" : "paired device");
    auto c = connect(nearby);
    uint32_t sequence = 100;
    for (const auto& row : kUTunIncomingCommandTable) {
      SCOPED_TRACE(static_cast<int>(row.command));
      const hvx::Data body{'h', 'i'};
      std::shared_ptr<HVXSocketPairMessage> m;
      if (row.command == 3) {
        m = std::make_shared<HVXSocketPairProtobufMessage>(++sequence, 0, false, false, true, std::nullopt, "uuid",
                                                           std::nullopt, HVXProtobuf(body, 5, false));
        m->setTopic(std::string(kUTunIncomingTopic));
        m->setUseDynamicServiceName(true);
      } else {
        m = payload(row.command, ++sequence, body);
      }
      ASSERT_NE(m, nullptr);
      hvx::ValueDictionary statsBefore;
      onQueue([&] { statsBefore = c->cumulativeIncomingStatistics(); });
      deliverAndSettle(m);
      const auto& r = received.back();
      EXPECT_EQ(r.operation, row.operation);
      EXPECT_EQ(r.command, row.outer);
      EXPECT_EQ(r.messageID, sequence);
      const std::optional<std::string> expectedSender =
          row.defaultDeviceSender && !nearby ? std::optional<std::string>(std::string(kHVXDefaultPairedDeviceID))
          : nearby                            ? std::optional<std::string>(kUTunConnectionTestNearbyUUID)
                                              : std::nullopt;
      EXPECT_EQ(r.fromID, expectedSender);
      if (row.command < 27 || row.command > 38) {
        EXPECT_EQ(r.payload, body);
      }
      EXPECT_EQ(r.topic, kUTunIncomingTopic);
      EXPECT_EQ(acks(), row.ackFirst ? std::vector<uint32_t>{sequence} : std::vector<uint32_t>{});
      hvx::ValueDictionary statsAfter;
      onQueue([&] { statsAfter = c->cumulativeIncomingStatistics(); });
      EXPECT_EQ(statsAfter != statsBefore, row.statistics);
      delegate->received.clear();
    }
    connections.clear();
    engine.runReady();
  }
}

// Commands that hand nothing on: a late fragment, an unknown resource transfer, an expired
// acknowledgement with no match and a service-map message.
TEST_F(UTunIncomingFixture, CommandsWithoutPayloadReachNoReceiveOperation) {
  auto c = connect(false);
  deliverAndSettle(std::make_shared<HVXSocketPairExpiredAckMessage>(77));
  deliverAndSettle(std::make_shared<HVXSocketPairAckMessage>(78));
  deliverAndSettle(std::make_shared<HVXSocketPairServiceMapMessage>(1, 9, "svc"));
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(acks().empty());
}

// A legacy command without a message UUID arrives as a dictionary of "dd" alone; with one, "U"
// joins it; a compressed payload is inflated first.
TEST_F(UTunIncomingFixture, LegacyCommandWrapsPayloadInDictionary) {
  connect(false);
  const hvx::Data body(200, 'q');
  deliverAndSettle(payload(27, 1, *hvx::gzipIfShorter(body), std::nullopt));
  deliverAndSettle(payload(27, 2, body, "u-2"));
  ASSERT_EQ(received.size(), 2u);
  auto first = QJDecodeDictionary(received[0].payload);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  ASSERT_NE(first->find("dd"), nullptr);
  EXPECT_EQ(*first->find("dd")->dataValue(), body);
  auto second = QJDecodeDictionary(received[1].payload);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 2u);
}

// Compression: the flag off hands bytes on as they are; a member over the limits is dropped
// unacknowledged, also for a command acknowledged first, so the sender's copy times out.
TEST_F(UTunIncomingFixture, PayloadCompressionAndRefusedMember) {
  connect(false);
  const hvx::Data body(300, 'z');
  const hvx::Data member = *hvx::gzipIfShorter(body);
  deliverAndSettle(payload(0, 1, member, "u", std::nullopt, false));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, member);
  EXPECT_FALSE(received[0].compressed);
  deliverAndSettle(payload(0, 2, member));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].payload, body);
  EXPECT_TRUE(received[1].compressed);

  const hvx::Data bomb = *hvx::gzipIfShorter(hvx::Data(size_t{4} << 20, 0));
  delegate->received.clear();
  for (uint8_t command : {uint8_t{0}, uint8_t{8}, uint8_t{25}, uint8_t{27}}) {
    SCOPED_TRACE(static_cast<int>(command));
    deliverAndSettle(payload(command, 10 + command, bomb));
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(acks().empty());
  }
}

// The checks before the command: nearby plain messages, expiry, the greeting.
TEST_F(UTunIncomingFixture, AcceptanceExpiryAndHandshake) {
  {
    SCOPED_TRACE("nearby plain message dropped, sealed one taken and the device locked");
    auto c = connect(true);
    deliverAndSettle(payload(0, 1, {'a'}), true);
    EXPECT_TRUE(received.empty());
    deliverAndSettle(payload(0, 2, {'b'}));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(encryption->openCalls.front(), (std::pair<int64_t, std::string>{1, kUTunConnectionTestNearbyUniqueID}));
    EXPECT_EQ(deliveryController->lockedVelithPeerID(kUTunConnectionTestNearbyUUID),
              std::optional<std::string>(kUTunConnectionTestNearbyUniqueID));
    connections.clear();
    engine.runReady();
    delegate->received.clear();
  }
  {
    SCOPED_TRACE("expiry");
    connect(false);
    const double now = platform::Clock::now();
    deliverAndSettle(payload(0, 5, {'x'}, "u", now - 1));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(acks(HVXSocketPairExpiredAckMessage::kCommand), std::vector<uint32_t>{5});
    deliverAndSettle(payload(0, 6, {'x'}, "u", now));
    EXPECT_EQ(received.size(), 1u);
    connections.clear();
    engine.runReady();
    delegate->received.clear();
  }
  {
    SCOPED_TRACE("handshake first, any version");
    auto c = connect(false, kHVXUTunConnectionFlagDynamicServices, false);
    deliver(payload(0, 1, {'x'}));
    deliver(std::make_shared<HVXSocketPairHandshake>(3));
    EXPECT_TRUE(engine.runUntil(std::function<bool()>([&] { return !needsHandshake(c); }), kUTunIncomingWait));
    deliverAndSettle(payload(0, 2, {'y'}));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].messageID, 2u);
  }
}

// Topic resolution by the peer's capabilities and the service maps.
TEST_F(UTunIncomingFixture, TopicResolution) {
  constexpr uint64_t dyn = kHVXUTunConnectionFlagDynamicServices;
  constexpr uint64_t opt = kHVXUTunConnectionFlagDynamicServicesOptimization;
  struct Case {
    const char* name;
    uint64_t flags;
    bool named;
    uint16_t stream;
    bool delivered;
    const char* topic;
  };
  const std::vector<Case> cases{
      {"no dynamic services: the controller's topic", 0, false, 4, true, "controller.topic"},
      {"no dynamic services, unknown stream: handed on without a topic", 0, false, 5, true, ""},
      {"dynamic, no optimisation, no name", dyn, false, 4, false, ""},
      {"optimisation, stream 0, no name", dyn | opt, false, 0, true, ""},
      {"optimisation, unknown stream, no name", dyn | opt, false, 4, false, ""},
      {"optimisation with a name", dyn | opt, true, 4, true, kUTunIncomingTopic},
      {"dynamic with a name", dyn, true, 4, true, kUTunIncomingTopic},
  };
  deliveryController->streamTopics[4] = "controller.topic";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(false, c.flags);
    auto m = std::make_shared<HVXSocketPairDataMessage>(1, c.stream, false, false, false, std::nullopt, "u",
                                                        hvx::Data{'x'}, std::nullopt);
    if (c.named) {
      m->setTopic(std::string(kUTunIncomingTopic));
      m->setUseDynamicServiceName(true);
    }
    deliverAndSettle(m);
    ASSERT_EQ(received.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(received[0].topic, c.topic);
    }
    connections.clear();
    engine.runReady();
    delegate->received.clear();
  }
}

// The third message naming a topic announces its stream ID once; later ones do not.
TEST_F(UTunIncomingFixture, ThirdNamedMessageAnnouncesStreamOnce) {
  connect(false, kHVXUTunConnectionFlagDynamicServices | kHVXUTunConnectionFlagDynamicServicesOptimization);
  std::vector<size_t> announcements;
  for (uint32_t n = 1; n <= 5; ++n) {
    auto m = payload(0, n, {'x'});
    m->setTopic(std::string("com.test.announced"));
    deliverAndSettle(m);
    size_t count = 0;
    for (const auto& f : sentFrames()) {
      auto map = std::dynamic_pointer_cast<HVXSocketPairServiceMapMessage>(f);
      if (map && map->serviceName() == "com.test.announced" && map->reason() == 1) ++count;
    }
    announcements.push_back(count);
  }
  EXPECT_EQ(announcements, (std::vector<size_t>{0, 0, 1, 0, 0}));
}

// The service names a peer makes the maps hold are bounded per connection, the oldest dropped
// from both maps.
TEST_F(UTunIncomingFixture, PeerServiceNamesAreCappedOldestFirst) {
  connect(false);
  const size_t total = hvx::tunneldelivery::kHVXUTunConnectionMaxPeerServiceNames + 2;
  for (size_t i = 1; i <= total; ++i) {
    deliver(std::make_shared<HVXSocketPairServiceMapMessage>(1, static_cast<uint16_t>(i), "svc." + std::to_string(i)));
  }
  deliverAndSettle(std::make_shared<HVXSocketPairHandshake>(4));
  EXPECT_EQ(outgoing->count(), hvx::tunneldelivery::kHVXUTunConnectionMaxPeerServiceNames);
  const HVXUTunInstanceID instance{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::string name;
  for (const auto& [stream, kept] : std::vector<std::pair<uint16_t, bool>>{
           {1, false}, {2, false}, {3, true}, {static_cast<uint16_t>(total), true}}) {
    EXPECT_EQ(outgoing->translateStreamIDToServiceNameRemoteInstanceIDRemoteInstanceIDChanged(stream, &name, instance,
                                                                                              nullptr),
              kept)
        << stream;
  }
}

// Two paired-device connections back to back: what one sends, the other hands on; its
// acknowledgement (0) or expired acknowledgement (12) ends the message once, the round-trip
// time follows the samples, and the last one releases the power assertion.
TEST_F(UTunIncomingFixture, AcknowledgementsEndMessagesOnce) {
  socketAPI->setJoinBackToBack(true);
  auto a = make(false);
  auto b = make(false);
  onQueue([&] {
    a->setEnabled(true);
    b->setEnabled(true);
  });
  ASSERT_TRUE(engine.runUntil([&] { return !needsHandshake(a) && !needsHandshake(b); }, kUTunIncomingWait));
  std::vector<int64_t> codes[3];
  std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> messages;
  for (uint32_t id = 1; id <= 3; ++id) {
    auto m = std::make_shared<HVXLocalDeliveryMessage>();
    m->setTopic("t" + std::to_string(id));
    m->setCommand(242);
    m->setMessageID(id);
    m->setPriority(200);
    m->setPayload(hvx::Data(10, 'x'));
    auto* sink = &codes[id - 1];
    m->setCompletionBlock([sink](int64_t code, const std::optional<std::string>&) { sink->push_back(code); });
    messages.push_back(m);
  }
  onQueue([&] {
    for (const auto& m : messages) a->sendMessage(m);
  });
  ASSERT_TRUE(engine.runUntil([&] { return delegate->received.size() == 3; }, kUTunIncomingWait));
  bool holding = false;
  onQueue([&] { holding = a->holdsSendingPowerAssertion(); });
  EXPECT_TRUE(holding);

  engine.advance(0.2);
  onQueue([&] { b->sendAckForMessageWithSequenceNumber(1); });
  ASSERT_TRUE(engine.runUntil([&] { return !codes[0].empty(); }, kUTunIncomingWait));
  double firstRTT = 0;
  onQueue([&] { firstRTT = a->rtt(); });
  EXPECT_NEAR(firstRTT, 0.2, 1e-6);

  engine.advance(0.3);
  onQueue([&] { b->sendAckForMessageWithSequenceNumber(1); });  // a second one for the same number
  onQueue([&] { b->_sendExpiredAckForMessage(std::make_shared<HVXSocketPairAckMessage>(2)); });
  ASSERT_TRUE(engine.runUntil([&] { return !codes[1].empty(); }, kUTunIncomingWait));
  double secondRTT = 0;
  onQueue([&] { secondRTT = a->rtt(); });
  EXPECT_NEAR(secondRTT, 0.9 * 0.2 + (1 - 0.9) * 0.5, 1e-6);

  delegate->events.clear();
  onQueue([&] { b->sendAckForMessageWithSequenceNumber(3); });
  ASSERT_TRUE(engine.runUntil([&] { return !codes[2].empty(); }, kUTunIncomingWait));
  engine.runReady();
  EXPECT_EQ(codes[0], std::vector<int64_t>{0});
  EXPECT_EQ(codes[1], std::vector<int64_t>{12});
  EXPECT_EQ(codes[2], std::vector<int64_t>{0});
  onQueue([&] {
    holding = a->holdsSendingPowerAssertion();
    EXPECT_TRUE(a->sendingMessages().empty());
  });
  EXPECT_FALSE(holding);
  EXPECT_NE(std::find(delegate->events.begin(), delegate->events.end(), "empty"), delegate->events.end());
  for (const auto& c : connections) onQueue([&] { c->setEnabled(false); });
}

// Flushes: a full one completes everything with the reason (14 for 0); dropping disallowed
// messages completes only those, and both drop the fall-back and OTR wait lists.
TEST_F(UTunIncomingFixture, FlushesCompleteTheFlushedOnly) {
  struct Case {
    const char* name;
    std::function<void(UTunConnectionTestSubject&)> flush;
    std::vector<std::vector<int64_t>> expected;
    size_t stillSending;  // 0: none; else all but the disallowed one
  };
  const std::vector<Case> cases{
      {"full, reason 0", [](UTunConnectionTestSubject& c) { c.flushAllMessagesForReason(0); }, {{14}, {14}, {14}, {14}}, 0},
      {"full, reason 7", [](UTunConnectionTestSubject& c) { c.flushAllMessagesForReason(7); }, {{7}, {7}, {7}, {7}}, 0},
      {"disallowed", [](UTunConnectionTestSubject& c) { c.dropDisallowedMessages(); }, {{}, {20}, {}, {}}, 1},
  };
  services->add("bad", {"other"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect(false);
    std::vector<std::vector<int64_t>> codes(4);
    std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> messages;
    const char* topics[] = {"a", "bad", "c", "c"};  // the last waits behind the third
    for (uint32_t i = 0; i < 4; ++i) {
      auto m = std::make_shared<HVXLocalDeliveryMessage>();
      m->setTopic(std::string(topics[i]));
      m->setCommand(242);
      m->setMessageID(i + 1);
      m->setPriority(200);
      m->setPayload(hvx::Data(10, 'x'));
      auto* sink = &codes[i];
      m->setCompletionBlock([sink](int64_t code, const std::optional<std::string>&) { sink->push_back(code); });
      messages.push_back(m);
    }
    // The disallowed topic is let through while the messages go out.
    deliveryController->trafficClasses = std::set<std::string>{"all", "other"};
    onQueue([&] {
      for (const auto& m : messages) connection->sendMessage(m);
    });
    deliveryController->trafficClasses = std::set<std::string>{"all"};
    size_t sending = 0;
    size_t sendingBefore = 0;
    onQueue([&] {
      sendingBefore = connection->sendingMessages().size();
      c.flush(*connection);
      sending = connection->sendingMessages().size();
      EXPECT_TRUE(connection->fallbackMessages().empty());
      EXPECT_TRUE(connection->tokenToOTREncryptionQueue().empty());
    });
    engine.runReady();
    EXPECT_EQ(codes, c.expected);
    ASSERT_GE(sendingBefore, 3u);
    EXPECT_EQ(sending, c.stillSending == 0 ? 0 : sendingBefore - 1);
    connections.clear();
    engine.runReady();
  }
}

// The command map back to outer commands, and the once-only version-mismatch log.
TEST(UTunIncomingCommandMap, SocketToOuterCommandAndDumpLogs) {
  const std::vector<std::pair<uint32_t, int64_t>> cases{{0, 242}, {6, 227},  {22, 227}, {21, -1}, {38, -1},
                                                        {42, -1}, {41, 238}, {40, 196}, {26, 229}, {1000, -1}};
  for (const auto& [command, outer] : cases) {
    EXPECT_EQ(UTunConnectionTestSubject::_socketToNuvoCommand(command), outer) << command;
  }
  UTunConnectionTestSubject::_dumpLogs();
  EXPECT_FALSE(UTunConnectionTestSubject::_dumpLogs());
}

// Socket-pair callbacks: a close while disabled stops without a restart, while enabled reopens
// at once; a replaced socket's close is ignored; an acknowledgement enables a disabled connection.
TEST_F(UTunIncomingFixture, CloseRestartsOnlyEnabledAndAckEnables) {
  auto c = connect(false);
  const int opens = socketAPI->count("open");
  std::shared_ptr<HVXSocketPairConnection> socket;
  onQueue([&] {
    socket = c->socketConnection();
    c->connectionDidClose(socket);
  });
  EXPECT_EQ(socketAPI->count("open"), opens + 1);
  onQueue([&] { c->connectionDidClose(socket); });  // the replaced one
  EXPECT_EQ(socketAPI->count("open"), opens + 1);
  onQueue([&] {
    c->setEnabled(false);
    c->connectionDidClose(c->socketConnection());
  });
  EXPECT_EQ(socketAPI->count("open"), opens + 1);
  onQueue([&] {
    c->sendAckForMessageWithSequenceNumber(4);
    EXPECT_TRUE(c->isEnabled());
  });
  EXPECT_EQ(socketAPI->count("open"), opens + 2);
}

namespace {

// Sessions named in `ready` are ready (or only messagable); negotiations asked for are counted.
using UTunIncomingOTRSessions = hvx::tunneldelivery::testing::RecordingOTRController;

constexpr const char* kUTunIncomingSharedToken = "hvxotr-200-2-peer_Default";

// An encrypted shared-session envelope of class D around `inner`, sealed as the test encryption
// controller opens it (or left unopenable).
hvx::Data utunIncomingSeal(const HVXSocketPairMessage& inner, bool openable = true) {
  hvx::Data sealed{'s', 'e', 'a', 'l', 'e', 'd', ':'};
  if (!openable) sealed[0] = 'x';
  const hvx::Data bytes = inner.underlyingData();
  sealed.insert(sealed.end(), bytes.begin(), bytes.end());
  return sealed;
}

std::shared_ptr<HVXSocketPairMessage> utunIncomingEncryptedEnvelope(const HVXSocketPairMessage& inner,
                                                                    bool openable = true,
                                                                    uint32_t protectionClass = 2) {
  return std::make_shared<HVXSocketPairOTRMessage>(1, true, false, protectionClass, 0, 200, inner.sequenceNumber(),
                                                   utunIncomingSeal(inner, openable));
}

}  // namespace

// Encrypted envelopes: a ready session opens them at once; a messagable one opens them and marks
// the session ready; without a session, or when opening fails, nothing is handed on and one
// negotiation (reset) starts per episode, however many envelopes fail; a later success clears it.
TEST_F(UTunIncomingFixture, EncryptedEnvelopeTable) {
  struct Case {
    const char* name;
    bool ready;
    bool messagable;
    bool openable;
    bool delivered;
  };
  for (const Case& c : std::vector<Case>{{"ready session", true, false, true, true},
                                         {"messagable session", false, true, true, true},
                                         {"no session", false, false, true, false},
                                         {"opening fails", true, false, false, false}}) {
    SCOPED_TRACE(c.name);
    delegate->received.clear();
    auto sessions = std::make_shared<UTunIncomingOTRSessions>();
    if (c.ready) sessions->ready.insert(kUTunIncomingSharedToken);
    if (c.messagable) sessions->messagable.insert(kUTunIncomingSharedToken);
    hvx::Instances::installForTesting<::HVXOTRController>(sessions);
    auto connection = connect(false, 0x42 | kHVXUTunConnectionFlagDynamicServices);
    deliverAndSettle(utunIncomingEncryptedEnvelope(*payload(0, 1, hvx::Data{1}), c.openable));
    deliverAndSettle(utunIncomingEncryptedEnvelope(*payload(0, 2, hvx::Data{2}), c.openable));
    engine.runReady();
    EXPECT_EQ(received.size(), c.delivered ? 2u : 0u);
    EXPECT_EQ(sessions->ready.count(kUTunIncomingSharedToken), c.delivered ? 1u : c.ready ? 1u : 0u);
    ASSERT_EQ(sessions->starts.size(), c.delivered ? 0u : 1u) << "one negotiation per episode";
    if (!c.delivered) {
      EXPECT_TRUE(sessions->starts[0].reset) << "with reset";
      bool mark = false;
      onQueue([&] { mark = connection->tokenToOTRError()[kUTunIncomingSharedToken]; });
      EXPECT_TRUE(mark);
    }
    connections.clear();
  }
}

// To a peer without shared sessions a message leaves in a per-topic envelope that names its topic
// by the topic's hash, whatever stream ID the message inside carries (here the one a peer with
// dynamic services gets), and with its priority whole, so that the peer finds the topic and the
// session and opens it; a topic holding "-" too.
TEST_F(UTunIncomingFixture, APerTopicEnvelopeReachesAPeerWithoutSharedSessions) {
  const uint64_t flags = kHVXUTunConnectionFlagDynamicServices | kHVXUTunConnectionFlagDynamicServicesOptimization;
  for (const std::string topic : {"com.test.incoming", "com.test-dashed-topic"}) {
    SCOPED_TRACE(topic);
    delegate->received.clear();
    const uint16_t hash = ::HVXUTunDeliveryController::hashForString(topic);
    deliveryController->streamTopics = {{hash, topic}};
    services->add(topic, {"all"}, "D");  // read whatever the lock state
    auto sessions = std::make_shared<UTunIncomingOTRSessions>();
    sessions->ready.insert(topic + "-200-0");
    hvx::Instances::installForTesting<::HVXOTRController>(sessions);

    auto sender = connect(false, flags);
    onQueue([&] { sender->setEnableOTR(true); });
    auto m = std::make_shared<HVXLocalDeliveryMessage>();
    m->setTopic(topic);
    m->setCommand(242);
    m->setMessageID(7);
    m->setPriority(200);
    m->setDomainHash(hash);
    m->setMessageUUID("envelope-" + topic);
    m->setPayload(hvx::Data{'h', 'i'});
    onQueue([&] { sender->sendMessage(m); });
    std::vector<std::shared_ptr<HVXSocketPairMessage>> frames = readFrames();
    ASSERT_EQ(frames.size(), 1u);
    auto envelope = std::dynamic_pointer_cast<HVXSocketPairOTREncryptedMessage>(frames[0]);
    ASSERT_TRUE(envelope) << "command " << static_cast<int>(frames[0]->command());
    EXPECT_EQ(envelope->streamID(), hash);
    EXPECT_EQ(envelope->priority(), 200);
    EXPECT_TRUE(envelope->encrypted());

    connect(false, flags);  // the peer, on a socket of its own
    deliverAndSettle(envelope);
    ASSERT_EQ(received.size(), 1u) << "the peer dropped the envelope";
    EXPECT_EQ(received[0].topic, topic);
    EXPECT_EQ(received[0].payload, (hvx::Data{'h', 'i'}));
    connections.clear();
  }
}

// While OTR is on, a send on this device's behalf (command 25) is acted on only when it came out
// of an encrypted envelope; other plain envelopes and every command with OTR off still pass.
TEST_F(UTunIncomingFixture, OnBehalfSendsNeedAnEncryptedEnvelopeWhileOTRIsOn) {
  struct Case {
    const char* name;
    bool otr;
    uint8_t command;
    bool encryptedEnvelope;
    bool delivered;
  };
  for (const Case& c : std::vector<Case>{{"OTR off, plain", false, 25, false, true},
                                         {"OTR on, plain", true, 25, false, false},
                                         {"OTR on, encrypted envelope", true, 25, true, true},
                                         {"OTR on, other command plain", true, 0, false, true}}) {
    SCOPED_TRACE(c.name);
    delegate->received.clear();
    auto sessions = std::make_shared<UTunIncomingOTRSessions>();
    sessions->ready.insert(kUTunIncomingSharedToken);
    hvx::Instances::installForTesting<::HVXOTRController>(sessions);
    auto connection = connect(false, 0x42 | kHVXUTunConnectionFlagDynamicServices);
    onQueue([&] { connection->setEnableOTR(c.otr); });
    bool encryptedConnection = !c.otr;
    onQueue([&] { encryptedConnection = connection->isEncryptedConnection(); });
    EXPECT_EQ(encryptedConnection, c.otr);
    auto inner = payload(c.command, 1, hvx::Data{1});
    if (c.encryptedEnvelope) {
      deliverAndSettle(utunIncomingEncryptedEnvelope(*inner));
    } else {
      deliverAndSettle(inner);
    }
    EXPECT_EQ(received.size(), c.delivered ? 1u : 0u);
    connections.clear();
  }
}

// The peer's instance changing under the service maps while a topic is resolved: a stream ID that
// must be translated is dropped and the connection reconnects at once; a named message that
// records the peer's stream ID is still delivered and the reconnect is posted behind it.
TEST_F(UTunIncomingFixture, RemoteInstanceChangeWhileResolvingTopics) {
  struct Case {
    const char* name;
    bool named;
    bool changeIncoming;  // else the outgoing map
    size_t delivered;
  };
  const HVXUTunInstanceID other{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  for (const Case& c : {Case{"translating a stream ID", false, true, 0}, Case{"recording a named stream", true, false, 1}}) {
    SCOPED_TRACE(c.name);
    connect(false, kHVXUTunConnectionFlagDynamicServices | kHVXUTunConnectionFlagDynamicServicesOptimization);
    (c.changeIncoming ? incoming : outgoing)->setRemoteInstanceID(other);
    // The connection asks the tunnel to start its socket again (a resume of the one it has).
    const int startsBefore = socketAPI->count("resume");
    auto m = std::make_shared<HVXSocketPairDataMessage>(1, 4, false, false, false, std::nullopt, "u", hvx::Data{'x'},
                                                        std::nullopt);
    if (c.named) {
      m->setTopic(std::string(kUTunIncomingTopic));
      m->setUseDynamicServiceName(true);
    }
    deliver(m);
    ASSERT_TRUE(engine.runUntil([&] { return socketAPI->count("resume") > startsBefore; }, kUTunIncomingWait));
    engine.runReady();
    EXPECT_EQ(socketAPI->count("resume"), startsBefore + 1) << "one reconnect";
    ASSERT_EQ(delegate->received.size(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(delegate->received[0].topic, kUTunIncomingTopic);
    }
    connections.clear();
    engine.runReady();
    delegate->received.clear();
  }
}
// A send on this device's behalf cut into fragments is acted on while OTR is on only when every
// piece came out of an encrypted envelope.
TEST_F(UTunIncomingFixture, FragmentedOnBehalfSendKeepsItsEnvelopeMark) {
  struct Case {
    const char* name;
    bool lastPiecePlain;
    bool delivered;
  };
  for (const Case& c : std::vector<Case>{{"every piece encrypted", false, true}, {"one piece plain", true, false}}) {
    SCOPED_TRACE(c.name);
    delegate->received.clear();
    auto sessions = std::make_shared<UTunIncomingOTRSessions>();
    sessions->ready.insert(kUTunIncomingSharedToken);
    hvx::Instances::installForTesting<::HVXOTRController>(sessions);
    auto connection = connect(false, 0x42 | kHVXUTunConnectionFlagDynamicServices);
    onQueue([&] { connection->setEnableOTR(true); });
    const hvx::Data whole = payload(25, 1, hvx::Data(300, 7))->underlyingData();
    auto pieces = HVXSocketPairFragmentedMessage::
        createMessageFragmentsFromOriginalMessageWithFragmentedMessageIDFragmentSize(whole, 1, 100);
    ASSERT_GT(pieces.size(), 2u);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) deliver(utunIncomingEncryptedEnvelope(*pieces[i]));
    if (c.lastPiecePlain) {
      deliverAndSettle(
          std::make_shared<HVXSocketPairOTRMessage>(1, false, false, 2, 0, 200, 1, pieces.back()->underlyingData()));
    } else {
      deliverAndSettle(utunIncomingEncryptedEnvelope(*pieces.back()));
    }
    EXPECT_EQ(received.size(), c.delivered ? 1u : 0u);
    connections.clear();
  }
}

namespace {

// A key storage whose class availability and lock state the test sets.
class UTunIncomingKeyStorage final : public hvx::tunneldelivery::testing::QuietOTRKeyStorage {
 public:
  void removeSessionKeyForToken(const std::string&) override {}
  bool isSessionStoreAvailableForDataProtectionClass(uint32_t dataProtectionClass) override {
    std::lock_guard guard(lock_);
    return dataProtectionClass < available.size() && available[dataProtectionClass];
  }
  void lock() override { lock_.lock(); }
  void unlock() override { lock_.unlock(); }
  bool isUnderLock() override { return underLock; }
  std::array<bool, 3> available{true, true, true};
  bool underLock = false;

 private:
  std::recursive_mutex lock_;
};

constexpr const char* kUTunIncomingHeldTopic = "com.test.held";
constexpr uint16_t kUTunIncomingHeldStream = 0x0321;

std::string utunIncomingClassToken(uint32_t protectionClass) {
  return "hvxotr-200-" + std::to_string(protectionClass) + "-peer_Default";
}

void utunIncomingAnnounce(const std::optional<std::string>& classKey) {
  hvx::ValueDictionary userInfo;
  if (classKey) userInfo.set(kHVXOTRKeyStorageClassKey, hvx::Value(*classKey));
  platform::NotificationCenter::defaultCenter().postNotificationName(
      kHVXOTRKeyStorageClassStorageIsAvailableNotification, {}, std::move(userInfo));
}

class UTunIncomingHoldingFixture : public UTunIncomingFixture {
 public:
  UTunIncomingHoldingFixture() {
    hvx::Instances::installForTesting<::HVXOTRController>(sessions);
    hvx::Instances::installForTesting<::HVXOTRKeyStorage>(storage);
  }
  std::vector<uint32_t> held(const std::shared_ptr<UTunConnectionTestSubject>& c, const char* classKey) {
    std::vector<uint32_t> out;
    onQueue([&] { out = c->heldIncomingMessages()->sequenceNumbers(classKey); });
    return out;
  }
  std::vector<uint8_t> receivedPayloads() {
    std::vector<uint8_t> out;
    for (const auto& r : delegate->received) {
      if (r.operation != "appack" && !r.payload.empty()) out.push_back(r.payload[0]);
    }
    return out;
  }

  std::shared_ptr<UTunIncomingOTRSessions> sessions = std::make_shared<UTunIncomingOTRSessions>();
  std::shared_ptr<UTunIncomingKeyStorage> storage = std::make_shared<UTunIncomingKeyStorage>();
};

}  // namespace

// Which encrypted envelopes wait for their class: class C while its keys are unread (even with
// a ready session), class A only when no session can open it and the device is locked; class D
// never. Held ones are not handed on and start no negotiation.
TEST_F(UTunIncomingHoldingFixture, ProtectedClassHoldingTable) {
  struct Case {
    const char* name;
    uint32_t protectionClass;
    bool classCReadable;
    bool deviceLocked;
    bool ready;
    bool delivered;
    bool held;
    size_t negotiations;
  };
  for (const Case& c : std::vector<Case>{
           {"C unread, ready session", 0, false, false, true, false, true, 0},
           {"C readable", 0, true, false, true, true, false, 0},
           {"A locked, ready session", 1, true, true, true, true, false, 0},
           {"A locked, no session", 1, true, true, false, false, true, 0},
           {"A unlocked, no session", 1, true, false, false, false, false, 1},
           {"D with nothing readable and locked", 2, false, true, true, true, false, 0},
       }) {
    SCOPED_TRACE(c.name);
    delegate->received.clear();
    sessions->ready.clear();
    sessions->starts.clear();
    if (c.ready) sessions->ready.insert(utunIncomingClassToken(c.protectionClass));
    storage->available = {c.classCReadable, !c.deviceLocked, true};
    storage->underLock = c.deviceLocked;
    auto connection = connect(false, 0x42 | kHVXUTunConnectionFlagDynamicServices);
    readFrames();
    deliverAndSettle(utunIncomingEncryptedEnvelope(*payload(0, 5, hvx::Data{5}), true, c.protectionClass));
    engine.runReady();
    EXPECT_EQ(received.size(), c.delivered ? 1u : 0u);
    const char* classKey = c.protectionClass == 0 ? "ClassC" : c.protectionClass == 1 ? "ClassA" : "ClassD";
    EXPECT_EQ(held(connection, classKey), c.held ? std::vector<uint32_t>{5} : std::vector<uint32_t>{});
    EXPECT_EQ(sessions->starts.size(), c.negotiations);
    connections.clear();
  }
}

// Class-C envelopes held while its keys are unread, shared-session and per-topic ones mixed,
// are handed on in arrival order once the class is announced readable; a resend is held once,
// and an envelope arriving after the keys became readable but before the announcement still
// queues behind the held ones. An announcement without a class, or of another class, changes
// nothing.
TEST_F(UTunIncomingHoldingFixture, HeldClassCReplaysInOrderWhenAnnounced) {
  deliveryController->streamTopics[kUTunIncomingHeldStream] = kUTunIncomingHeldTopic;
  services->add(kUTunIncomingHeldTopic, {"all"}, "C");
  sessions->ready = {utunIncomingClassToken(0), std::string(kUTunIncomingHeldTopic) + "-200-0"};
  storage->available = {false, true, true};
  auto connection = connect(false, 0x42 | kHVXUTunConnectionFlagDynamicServices);
  readFrames();

  auto perTopic = [&](uint32_t sequenceNumber) {
    return std::make_shared<HVXSocketPairOTREncryptedMessage>(
        1, true, kUTunIncomingHeldStream, 200, sequenceNumber, false,
        utunIncomingSeal(*payload(0, sequenceNumber, hvx::Data{static_cast<uint8_t>(sequenceNumber)})));
  };
  auto shared = [&](uint32_t sequenceNumber) {
    return utunIncomingEncryptedEnvelope(*payload(0, sequenceNumber, hvx::Data{static_cast<uint8_t>(sequenceNumber)}),
                                         true, 0);
  };
  deliverAndSettle(shared(1));
  deliverAndSettle(perTopic(2));
  deliverAndSettle(shared(3));
  deliverAndSettle(shared(1));  // the sender's resend after a reconnect
  storage->available[0] = true;
  deliverAndSettle(shared(4));
  EXPECT_TRUE(receivedPayloads().empty());
  EXPECT_EQ(held(connection, "ClassC"), (std::vector<uint32_t>{1, 2, 3, 4}));

  utunIncomingAnnounce(std::nullopt);
  utunIncomingAnnounce(std::string("ClassA"));
  engine.runReady();
  EXPECT_TRUE(receivedPayloads().empty());
  EXPECT_EQ(held(connection, "ClassC"), (std::vector<uint32_t>{1, 2, 3, 4}));

  utunIncomingAnnounce(std::string("ClassC"));
  ASSERT_TRUE(engine.runUntil([&] { return receivedPayloads().size() >= 4; }, kUTunIncomingWait));
  EXPECT_EQ(receivedPayloads(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_FALSE(connection->heldIncomingMessages()->hasList("ClassC"));
  EXPECT_TRUE(sessions->starts.empty());
}

// A held class-A envelope replayed while its class still cannot be opened is held again rather
// than lost; the next announcement, with a session ready, hands it on.
TEST_F(UTunIncomingHoldingFixture, ReplayedClassAStillLockedIsHeldAgain) {
  storage->underLock = true;
  auto connection = connect(false, 0x42 | kHVXUTunConnectionFlagDynamicServices);
  readFrames();
  deliverAndSettle(utunIncomingEncryptedEnvelope(*payload(0, 9, hvx::Data{9}), true, 1));
  EXPECT_EQ(held(connection, "ClassA"), std::vector<uint32_t>{9});
  utunIncomingAnnounce(std::string("ClassA"));
  engine.runReady();
  EXPECT_EQ(held(connection, "ClassA"), std::vector<uint32_t>{9});
  EXPECT_TRUE(receivedPayloads().empty());

  storage->underLock = false;
  sessions->ready.insert(utunIncomingClassToken(1));
  utunIncomingAnnounce(std::string("ClassA"));
  ASSERT_TRUE(engine.runUntil([&] { return !receivedPayloads().empty(); }, kUTunIncomingWait));
  EXPECT_EQ(receivedPayloads(), std::vector<uint8_t>{9});
  EXPECT_TRUE(held(connection, "ClassA").empty());
}
