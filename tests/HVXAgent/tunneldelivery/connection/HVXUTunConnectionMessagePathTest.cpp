#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Clock.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/HVXAgent/tunneldelivery/fakes/RecordingOTRController.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/HVXAgent/tunneldelivery/connection/UTunConnectionTestHarness.h"

namespace {

using namespace utun_connection_test;

// What a message's completion and fall-back were called with, in order.
struct UTunPathEndings {
  std::vector<int64_t> codes;
  int fallbacks = 0;
};

class UTunConnectionPathFixture : public UTunConnectionTestHarness {
 public:
  // The link lets every test topic through unless a test says otherwise.
  UTunConnectionPathFixture() {
    deliveryController->trafficClasses = std::set<std::string>{"all"};
    services->setDefault({"all"});
  }
  // A data message (command 242) of `topic` numbered `id`, recording its endings.
  std::shared_ptr<HVXLocalDeliveryMessage> message(const std::string& topic, uint32_t id,
                                                   const std::shared_ptr<UTunPathEndings>& endings = nullptr) {
    auto m = std::make_shared<HVXLocalDeliveryMessage>();
    m->setTopic(topic);
    m->setCommand(242);
    m->setMessageID(id);
    m->setPriority(200);
    m->setMessageUUID("uuid-" + std::to_string(id));
    m->setPayload(hvx::Data(10, 'x'));
    if (endings) {
      m->setCompletionBlock([endings](int64_t code, const std::optional<std::string>&) { endings->codes.push_back(code); });
    }
    return m;
  }
  void withFallback(const std::shared_ptr<HVXLocalDeliveryMessage>& m, const std::shared_ptr<UTunPathEndings>& endings) {
    m->setFallbackBlock([endings] { ++endings->fallbacks; });
  }
  std::shared_ptr<UTunConnectionTestSubject> connect(bool nearby, uint64_t flags = 0, bool cloud = false) {
    hvx::test::FakeUTunSocketAPI::Script script;
    script.flags = flags;
    script.serviceMinCompatibilityVersion = 7;
    socketAPI->setScript(script);
    auto c = make(nearby, cloud);
    onQueue([&] { c->setEnabled(true); });
    readFrames();  // the greeting
    return c;
  }
  void send(const std::shared_ptr<UTunConnectionTestSubject>& c, const std::shared_ptr<HVXLocalDeliveryMessage>& m) {
    onQueue([&] { c->sendMessage(m); });
  }
  size_t queued(const std::shared_ptr<UTunConnectionTestSubject>& c) {
    size_t n = 0;
    onQueue([&] { n = c->deliveryQueue().count(); });
    return n;
  }
  size_t sending(const std::shared_ptr<UTunConnectionTestSubject>& c) {
    size_t n = 0;
    onQueue([&] { n = c->sendingMessages().size(); });
    return n;
  }
  // The sequence numbers of the messages inside the OTR envelopes that reached the other end.
  std::vector<uint32_t> sentSequenceNumbers() {
    std::vector<uint32_t> out;
    for (const auto& frame : readFrames()) out.push_back(innerOf(*frame) ? innerOf(*frame)->sequenceNumber() : 0);
    return out;
  }
  static std::shared_ptr<HVXSocketPairMessage> innerOf(const HVXSocketPairMessage& frame) {
    if (frame.command() != HVXSocketPairOTRMessage::kCommand && frame.command() != HVXSocketPairOTREncryptedMessage::kCommand) {
      return nullptr;
    }
    return HVXSocketPairMessage::messageWithData(frame.data());
  }
  ~UTunConnectionPathFixture() override {
    for (const auto& c : connections) onQueue([&] { c->setEnabled(false); });
  }
};

}  // namespace

// Without an expiry a message gets 30 s to a nearby device and 120 s otherwise; its own stays.
TEST_F(UTunConnectionPathFixture, DefaultExpiryByDeviceKind) {
  struct Case {
    const char* name;
    bool nearby;
    std::optional<double> own;
    double expected;
  };
  const double now = platform::Clock::now();
  for (const auto& c : std::vector<Case>{{"nearby", true, std::nullopt, now + 30},
                                         {"paired device", false, std::nullopt, now + 120},
                                         {"own expiry kept", true, now + 5, now + 5}}) {
    SCOPED_TRACE(c.name);
    auto connection = make(c.nearby);
    auto m = message("t", 1);
    m->setExpirationDate(c.own);
    send(connection, m);
    ASSERT_TRUE(m->expirationDate());
    EXPECT_DOUBLE_EQ(*m->expirationDate(), c.expected);
    connections.clear();
  }
}

// A queue-one message replaces exactly one older one of its topic and identifier, one on the
// socket before one in the queue; the replaced one ends with 13, the others stay.
TEST_F(UTunConnectionPathFixture, QueueOneReplacesOneOlderPreferringTheSentOne) {
  auto connection = connect(false);
  std::vector<std::shared_ptr<UTunPathEndings>> endings;
  std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> messages;
  for (uint32_t id = 1; id <= 3; ++id) {
    endings.push_back(std::make_shared<UTunPathEndings>());
    messages.push_back(message("t", id, endings.back()));
    messages.back()->setQueueOneIdentifier("q");
  }
  // One onQueue: the first goes onto the socket, the second waits behind it (same topic).
  onQueue([&] {
    connection->sendMessage(messages[0]);
    connection->sendMessage(messages[1]);
  });
  engine.runReady();
  EXPECT_EQ(endings[0]->codes, std::vector<int64_t>{13});
  EXPECT_TRUE(endings[1]->codes.empty());
  send(connection, messages[2]);
  engine.runReady();
  EXPECT_EQ(endings[1]->codes, std::vector<int64_t>{13});
  EXPECT_TRUE(endings[2]->codes.empty());

  // Without a socket the head of the queue goes, and only it.
  auto offline = make(false);
  std::vector<std::shared_ptr<UTunPathEndings>> offlineEndings;
  for (uint32_t id = 11; id <= 13; ++id) {
    offlineEndings.push_back(std::make_shared<UTunPathEndings>());
    auto m = message("t", id, offlineEndings.back());
    m->setQueueOneIdentifier(id == 12 ? "other" : "q");
    send(offline, m);
  }
  engine.runReady();
  EXPECT_EQ(offlineEndings[0]->codes, std::vector<int64_t>{13});
  EXPECT_TRUE(offlineEndings[1]->codes.empty());
  EXPECT_EQ(queued(offline), 2u);
}

// A non-waking message waits while the peer sleeps and goes when it wakes.
TEST_F(UTunConnectionPathFixture, NonWakingMessageWaitsForTheWake) {
  auto connection = connect(false);
  onQueue([&] { connection->setIsPeerAwake(false); });
  auto m = message("t", 5);
  m->setNonWaking(true);
  send(connection, m);
  EXPECT_TRUE(readFrames().empty());
  EXPECT_EQ(queued(connection), 1u);
  onQueue([&] { connection->setIsPeerAwake(true); });
  EXPECT_EQ(sentSequenceNumbers(), std::vector<uint32_t>{5});
}

// Cancelling matches the UUID ignoring case, never touches a sent message and reports a class
// that it empties.
TEST_F(UTunConnectionPathFixture, CancelTable) {
  auto connection = make(false);
  auto endings = std::make_shared<UTunPathEndings>();
  auto a = message("a", 1, endings);
  auto b = message("b", 2, endings);
  a->setMessageUUID("abc-DEF");
  send(connection, a);
  send(connection, b);
  onQueue([&] { connection->cancelMessageID(""); });
  EXPECT_EQ(queued(connection), 2u);
  onQueue([&] { connection->cancelMessageID("ABC-def"); });
  EXPECT_EQ(queued(connection), 1u);
  onQueue([&] { connection->cancelMessageID("uuid-2"); });
  EXPECT_EQ(queued(connection), 0u);
  engine.runReady();
  EXPECT_TRUE(endings->codes.empty()) << "a cancelled message gets no completion";
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"empty", "cloud empty"}));

  // On the socket: not cancelled.
  auto live = connect(false);
  auto c = message("c", 3, endings);
  send(live, c);
  onQueue([&] { live->cancelMessageID("uuid-3"); });
  EXPECT_EQ(sending(live), 1u);
}

// At most 6 wait inside the socket-pair connection (beside the one being written); a topic with
// one waiting there gets no other; the rest go once the socket drains, each under its message ID.
TEST_F(UTunConnectionPathFixture, PacingTable) {
  struct Case {
    const char* name;
    std::vector<std::string> topics;
    size_t sentAtIntake;  // counted before the socket writes anything
  };
  for (const auto& c : std::vector<Case>{
           {"8 topics: 1 written and 6 waiting, 1 queued", {"a", "b", "c", "d", "e", "f", "g", "h"}, 7},
           {"7 topics: all go", {"a", "b", "c", "d", "e", "f", "g"}, 7},
           {"one topic: one waits inside, the third stays queued", {"a", "a", "a"}, 2},
           {"a held topic does not block another", {"a", "a", "a", "b"}, 3},
       }) {
    SCOPED_TRACE(c.name);
    auto connection = connect(false);
    size_t sentAtIntake = 0;
    size_t inFlightAtIntake = 0;
    onQueue([&] {
      for (size_t i = 0; i < c.topics.size(); ++i) {
        connection->sendMessage(message(c.topics[i], static_cast<uint32_t>(100 + i)));
      }
      sentAtIntake = connection->sendingMessages().size();
      inFlightAtIntake = connection->socketConnection()->inFlightMessageCount();
    });
    EXPECT_EQ(sentAtIntake, c.sentAtIntake);
    EXPECT_LE(inFlightAtIntake, 6u);
    std::vector<uint32_t> sent;
    for (int round = 0; round < 20 && sent.size() < c.topics.size(); ++round) {
      for (uint32_t n : sentSequenceNumbers()) sent.push_back(n);
    }
    std::sort(sent.begin(), sent.end());
    std::vector<uint32_t> expected;
    for (size_t i = 0; i < c.topics.size(); ++i) expected.push_back(static_cast<uint32_t>(100 + i));
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(queued(connection), 0u);
    connections.clear();
  }
}

// Messages of one topic leave in order.
TEST_F(UTunConnectionPathFixture, OneTopicKeepsItsOrder) {
  auto connection = connect(false);
  onQueue([&] {
    for (uint32_t id : {7u, 3u, 9u}) connection->sendMessage(message("t", id));
  });
  std::vector<uint32_t> sent;
  for (int round = 0; round < 20 && sent.size() < 3; ++round) {
    for (uint32_t n : sentSequenceNumbers()) sent.push_back(n);
  }
  EXPECT_EQ(sent, (std::vector<uint32_t>{7, 3, 9}));
}

// A reconnect sends the greeting first, then every unacknowledged message in send order under
// the same sequence numbers.
TEST_F(UTunConnectionPathFixture, ReconnectResendsUnacknowledgedBehindTheGreeting) {
  auto connection = connect(false);
  onQueue([&] {
    for (uint32_t id : {21u, 22u, 23u}) connection->sendMessage(message(std::to_string(id), id));
  });
  EXPECT_EQ(sentSequenceNumbers().size(), 3u);
  EXPECT_EQ(sending(connection), 3u);
  ::shutdown(socketAPI->lastPeerSocket(), SHUT_RDWR);
  for (int i = 0; i < 10 && socketAPI->count("open") < 2; ++i) engine.advance(0.1);
  ASSERT_EQ(socketAPI->count("open"), 2);
  auto frames = readFrames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]->command(), HVXSocketPairHandshake::kCommand);
  std::vector<uint32_t> resent;
  for (size_t i = 1; i < frames.size(); ++i) resent.push_back(innerOf(*frames[i])->sequenceNumber());
  EXPECT_EQ(resent, (std::vector<uint32_t>{21, 22, 23}));
}

// The other side's service version: 0 always passes, 1 needs new-service support, higher needs
// a version at least as high; a refused message ends with 23, unsent.
TEST_F(UTunConnectionPathFixture, ServiceVersionGateTable) {
  struct Case {
    const char* name;
    uint64_t flags;
    uint64_t required;
    bool sent;
  };
  for (const auto& c : std::vector<Case>{{"0 without support", 0, 0, true},
                                         {"1 with support", 1, 1, true},
                                         {"1 without support", 0, 1, false},
                                         {"7 against 7", 1, 7, true},
                                         {"8 against 7", 1, 8, false}}) {
    SCOPED_TRACE(c.name);
    auto connection = connect(false, c.flags);
    auto endings = std::make_shared<UTunPathEndings>();
    auto m = message("t", 1, endings);
    m->setMinCompatibilityVersion(c.required);
    send(connection, m);
    EXPECT_EQ(sentSequenceNumbers().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(endings->codes, c.sent ? std::vector<int64_t>{} : std::vector<int64_t>{23});
    EXPECT_EQ(queued(connection), 0u);
    connections.clear();
  }
}

// On the default paired device a topic whose classes the link does not let through waits,
// marked; a change of the classes lets it go. A nearby device's gate is always open.
TEST_F(UTunConnectionPathFixture, TrafficClassGate) {
  services->add("t", {"B"});
  deliveryController->trafficClasses = std::set<std::string>{"A"};
  auto paired = connect(false);
  auto m = message("t", 1);
  send(paired, m);
  EXPECT_TRUE(readFrames().empty());
  EXPECT_TRUE(m->deniedToSend());
  deliveryController->trafficClasses = std::set<std::string>{"B"};
  onQueue([&] { paired->trafficClassesChanged(); });
  EXPECT_EQ(sentSequenceNumbers(), std::vector<uint32_t>{1});

  deliveryController->trafficClasses = std::set<std::string>{"A"};
  auto nearby = connect(true);
  send(nearby, message("t", 2));
  EXPECT_EQ(readFrames().size(), 1u);
}

// Refused admission holds a topic only while its newest queued message is a file resource; the
// call without a topic releases every held topic.
TEST_F(UTunConnectionPathFixture, AdmissionHoldsOnlyResourceTopics) {
  auto connection = make(false);
  auto resource = message("files", 1);
  resource->setResourcePath("/tmp/none");
  send(connection, resource);
  send(connection, message("plain", 2));
  onQueue([&] {
    connection->admissionPolicyChangedForTopicAllowed("files", false);
    connection->admissionPolicyChangedForTopicAllowed("plain", false);
  });
  ASSERT_TRUE(connection->admissionDeniedTopics());
  EXPECT_EQ(*connection->admissionDeniedTopics(), std::set<std::string>{"files"});
  onQueue([&] { connection->admissionPolicyChangedForTopicAllowed("", true); });
  EXPECT_FALSE(connection->admissionDeniedTopics() && !connection->admissionDeniedTopics()->empty());
}

// Expiry on virtual time: 0.5 s after the date, never sooner than 1 s after arming; queued or on
// the socket, the message ends once with 12 and leaves the sending list (its power assertion
// with it); a reconnect does not send it again.
TEST_F(UTunConnectionPathFixture, ExpiryTable) {
  struct Case {
    const char* name;
    bool connected;
    double lifetime;
    double quiet;  // seconds with no ending yet
    double ended;  // seconds by which it has ended
  };
  for (const auto& c : std::vector<Case>{{"queued, default 120 s", false, 0, 120.4, 120.6},
                                         {"queued, 0.1 s: the 1 s floor", false, 0.1, 0.9, 1.1},
                                         {"on the socket, 5 s", true, 5, 5.4, 5.6}}) {
    SCOPED_TRACE(c.name);
    auto connection = c.connected ? connect(false) : make(false);
    auto endings = std::make_shared<UTunPathEndings>();
    auto m = message("t", 1, endings);
    const double start = platform::Clock::now();
    if (c.lifetime > 0) m->setExpirationDate(start + c.lifetime);
    send(connection, m);
    EXPECT_EQ(sending(connection), c.connected ? 1u : 0u);
    EXPECT_EQ(connection->holdsSendingPowerAssertion(), c.connected);
    engine.advance(c.quiet);
    EXPECT_TRUE(endings->codes.empty());
    engine.advance(c.ended - c.quiet);
    EXPECT_EQ(endings->codes, std::vector<int64_t>{12});
    EXPECT_EQ(sending(connection) + queued(connection), 0u);
    EXPECT_FALSE(connection->holdsSendingPowerAssertion());
    if (c.connected) {
      readFrames();
      ::shutdown(socketAPI->lastPeerSocket(), SHUT_RDWR);
      engine.advance(1.0);
      auto frames = readFrames();
      ASSERT_EQ(frames.size(), 1u) << "only the new greeting";
    }
    engine.advance(200);
    EXPECT_EQ(endings->codes.size(), 1u);
    connections.clear();
  }
}

// Removing with neither message does nothing.
TEST_F(UTunConnectionPathFixture, RemovingNothingDoesNothing) {
  auto connection = make(false);
  send(connection, message("t", 1));
  onQueue([&] { connection->_removeSocketPairMessageLocalMessageReasonResponseCode(nullptr, nullptr, "none", 12); });
  EXPECT_EQ(queued(connection), 1u);
}

// The fall-back delay: 20 s without a socket and 60 s with one on the default paired device, at
// once to a nearby device without the bag's delay; then sticky: the next one falls back on the
// first pass. Each message falls back once and still ends by its expiry.
TEST_F(UTunConnectionPathFixture, FallbackTable) {
  struct Case {
    const char* name;
    bool nearby;
    bool connected;
    double quiet;
    double fallen;
  };
  for (const auto& c : std::vector<Case>{{"paired, no socket", false, false, 19.9, 20.1},
                                         {"paired, connected", false, true, 59.9, 60.1},
                                         {"nearby, no bag delay", true, false, 0, 0.1}}) {
    SCOPED_TRACE(c.name);
    auto connection = c.connected ? connect(c.nearby) : make(c.nearby);
    if (c.connected) onQueue([&] { connection->setIsPeerAwake(false); });
    auto endings = std::make_shared<UTunPathEndings>();
    auto m = message("t", 1, endings);
    m->setNonWaking(true);  // stays queued on a connected socket
    m->setExpirationDate(platform::Clock::now() + 1000);
    withFallback(m, endings);
    send(connection, m);
    engine.advance(c.quiet);
    EXPECT_EQ(endings->fallbacks, 0);
    engine.advance(c.fallen - c.quiet);
    EXPECT_EQ(endings->fallbacks, 1);
    EXPECT_TRUE(endings->codes.empty()) << "falling back is no ending";
    EXPECT_TRUE(connection->fallbackMessages().empty());

    auto next = std::make_shared<UTunPathEndings>();
    auto second = message("u", 2, next);
    second->setNonWaking(true);
    second->setExpirationDate(platform::Clock::now() + 1000);
    withFallback(second, next);
    send(connection, second);
    engine.advance(0.2);
    EXPECT_EQ(next->fallbacks, 1) << "sticky after a fall-back";
    engine.advance(1100);
    EXPECT_EQ(endings->fallbacks, 1);
    EXPECT_EQ(endings->codes, std::vector<int64_t>{12});
    connections.clear();
  }
}

// A fall-back message of a topic the link does not let through neither falls back nor holds up
// another topic's.
TEST_F(UTunConnectionPathFixture, DisallowedTopicNeitherFallsBackNorBlocks) {
  services->add("blocked", {"B"});
  services->add("open", {"A"});
  deliveryController->trafficClasses = std::set<std::string>{"A"};
  auto connection = make(false);
  auto blocked = std::make_shared<UTunPathEndings>();
  auto open = std::make_shared<UTunPathEndings>();
  auto a = message("blocked", 1, blocked);
  auto b = message("open", 2, open);
  withFallback(a, blocked);
  withFallback(b, open);
  send(connection, a);
  send(connection, b);
  engine.advance(21);
  EXPECT_EQ(blocked->fallbacks, 0);
  EXPECT_EQ(open->fallbacks, 1);
  EXPECT_EQ(connection->fallbackMessages().size(), 1u);
  EXPECT_NE(connection->fallbackTimer(), nullptr) << "re-armed for the held one";
}

// Pending statistics and the room estimate.
TEST_F(UTunConnectionPathFixture, PendingStatisticsAndEstimate) {
  auto connection = connect(false);
  auto first = message("t", 1);
  auto second = message("t", 2);
  onQueue([&] {
    connection->_addOutgoingMessageSizeForTopicDataProtectionClassIsResource(100, "t", 1, false);
    connection->_addOutgoingMessageSizeForTopicDataProtectionClassIsResource(50, "t", 1, false);
    connection->_addOutgoingMessageSizeForTopicDataProtectionClassIsResource(4000, "t", 1, true);
    connection->_addOutgoingMessageSizeForTopicDataProtectionClassIsResource(4000, "t", 1, true);
    EXPECT_EQ(connection->_pendingOutgoingBytesForClass(1), 150 + 2 * hvx::tunneldelivery::kHVXUTunConnectionPendingMessageAllowance);
    EXPECT_EQ(connection->_pendingOutgoingBytesForClass(0), 0u);
    first->setDataProtectionClass(1);
    first->setSentMessageDataSize(100);
    connection->_removeMessageFromStatistics(*first);
    EXPECT_EQ(connection->_pendingOutgoingBytesForClass(1), 50 + hvx::tunneldelivery::kHVXUTunConnectionPendingMessageAllowance);
  });
  auto cumulative = connection->cumulativeOutgoingStatistics();
  const auto* t = cumulative.find("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dictionaryValue()->find("localDeliveryQueueStatBytes")->uint64Value(), 8150u);
  EXPECT_EQ(t->dictionaryValue()->find("localDeliveryQueueStatMessageCount")->uint64Value(), 2u);
  onQueue([&] {
    // A removal larger than what was recorded wraps the bytes; the estimate reads them as 0.
    second->setDataProtectionClass(1);
    second->setSentMessageDataSize(1000);
    connection->pendingStatistics()[1]["t"].count = 2;
    connection->_removeMessageFromStatistics(*second);
    EXPECT_EQ(connection->_pendingOutgoingBytesForClass(1), hvx::tunneldelivery::kHVXUTunConnectionPendingMessageAllowance);
    connection->clearStats();
  });
  EXPECT_FALSE(connection->sendingMessageStatistics().empty()) << "clearStats leaves the pending statistics";
}

// A connection without a budget, or an empty one, always has room; otherwise the estimate decides.
TEST_F(UTunConnectionPathFixture, RoomForMessages) {
  auto connection = make(false);
  bool room = false;
  onQueue([&] {
    connection->setMaxQueueSize(0);
    connection->sendMessage(message("t", 1));
    room = connection->hasSpaceForMessagesWithDataProtectionClass(0);
  });
  EXPECT_TRUE(room);
  onQueue([&] {
    connection->setMaxQueueSize(1000);
    room = connection->hasSpaceForMessagesWithDataProtectionClass(0);
  });
  EXPECT_FALSE(room) << "one queued message counts its allowance";
  onQueue([&] { room = connection->hasSpaceForMessagesWithDataProtectionClass(2); });
  EXPECT_TRUE(room);
}

// Envelopes: a nearby device's message is sealed to its key (5) whatever OTR says, and a failed
// seal sends nothing; to the paired device without OTR a message leaves at once, unencrypted,
// in the per-topic (23) or shared (24) envelope; with OTR on it waits for its session, except
// the connection's own traffic and any message on its stream (the connection's own topic).
TEST_F(UTunConnectionPathFixture, EnvelopeTable) {
  const std::string ownTopic = hvx::tunneldelivery::kHVXUTunConnectionInternalTopic;
  struct Case {
    const char* name;
    bool nearby;
    uint64_t flags;
    bool otr;
    std::optional<std::string> topic;  // none: no topic and priority 0, the connection's own traffic
    bool failSeal;
    int command;  // -1: nothing sent
  };
  for (const auto& c : std::vector<Case>{
           {"nearby, OTR off", true, 0, false, "t", false, 5},
           {"nearby, OTR on", true, 0, true, "t", false, 5},
           {"nearby, the seal fails", true, 0, false, "t", true, -1},
           {"paired, per-topic", false, 0, false, "t", false, 23},
           {"paired, shared", false, 0x42, false, "t", false, 24},
           {"paired, OTR on: waits", false, 0x42, true, "t", false, -1},
           {"paired, OTR on, own traffic", false, 0x42, true, std::nullopt, false, 24},
           {"paired, OTR on, on the own traffic's stream", false, 0x42, true, ownTopic, false, 24},
           {"paired, OTR on, per-topic on the own traffic's stream", false, 0, true, ownTopic, false, 23},
       }) {
    SCOPED_TRACE(c.name);
    encryption->fail = c.failSeal;
    encryption->calls.clear();
    auto sink = std::make_shared<hvx::RecordingLogSink>();
    hvx::ScopedLogSink scoped(sink);
    auto connection = connect(c.nearby, c.flags);
    onQueue([&] { connection->setEnableOTR(c.otr); });
    auto m = message(c.topic.value_or(""), 4);
    if (!c.topic) {
      m->setTopic(std::nullopt);
      m->setPriority(0);
    }
    send(connection, m);
    auto frames = readFrames();
    if (c.command < 0) {
      EXPECT_TRUE(frames.empty());
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0]->command(), c.command);
      if (c.command == 5) {
        ASSERT_EQ(encryption->calls.size(), 1u);
        EXPECT_EQ(encryption->calls[0], (std::pair<int64_t, std::string>{1, kUTunConnectionTestNearbyUniqueID}));
        EXPECT_TRUE(sink->containsText("Send public key encrypted message."));
      } else {
        EXPECT_TRUE(encryption->calls.empty()) << "unencrypted";
        auto inner = innerOf(*frames[0]);
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(inner->sequenceNumber(), 4u);
        EXPECT_EQ(frames[0]->streamID(), ::HVXUTunDeliveryController::hashForString(c.topic.value_or(ownTopic)))
            << "the envelope names the topic by its hash";
      }
    }
    if (c.otr && !c.nearby && c.command < 0) {
      ASSERT_EQ(connection->tokenToOTREncryptionQueue().size(), 1u);
      EXPECT_EQ(connection->tokenToOTREncryptionQueue().begin()->first, "hvxotr-200-0-peer_Default");
      EXPECT_EQ(sending(connection), 1u) << "waiting in flight";
    }
    connections.clear();
  }
}

// The ends no path would otherwise give: a message the full queue refuses, and one with no
// socket-pair form, fall back first when they can and end at once with 12.
TEST_F(UTunConnectionPathFixture, UnqueueableMessagesEndAtOnce) {
  auto connection = make(false);
  auto unbuildable = std::make_shared<UTunPathEndings>();
  auto m = message("t", 1, unbuildable);
  m->setCommand(999);
  withFallback(m, unbuildable);
  send(connection, m);
  engine.runReady();
  EXPECT_EQ(unbuildable->codes, std::vector<int64_t>{12});
  EXPECT_EQ(unbuildable->fallbacks, 1);

  onQueue([&] {
    for (uint32_t id = 0; id < kHVXLocalDeliveryQueueMaxMessages; ++id) connection->sendMessage(message("t", 10 + id));
  });
  auto refused = std::make_shared<UTunPathEndings>();
  send(connection, message("t", 99999, refused));
  engine.runReady();
  EXPECT_EQ(refused->codes, std::vector<int64_t>{12});
  EXPECT_EQ(queued(connection), kHVXLocalDeliveryQueueMaxMessages);
}

// A topic sharing its stream ID with another ends once with 12, unsent, unless the peer goes by
// service names.
TEST_F(UTunConnectionPathFixture, CollidingTopicWithoutDynamicServicesEndsUnsent) {
  deliveryController->sharedStreamTopics = {"collides"};
  for (const auto& [flags, sent] : std::vector<std::pair<uint64_t, bool>>{{0, false}, {8, true}}) {
    SCOPED_TRACE(flags);
    auto connection = connect(false, flags);
    auto endings = std::make_shared<UTunPathEndings>();
    send(connection, message("collides", 1, endings));
    send(connection, message("fine", 2));
    const auto frames = sentSequenceNumbers();
    EXPECT_EQ(frames.size(), sent ? 2u : 1u);
    // Unsent, it ends at once; sent, it waits for its acknowledgement or its expiry.
    EXPECT_EQ(endings->codes.size(), sent ? 0u : 1u);
    engine.advance(200);
    EXPECT_EQ(endings->codes, std::vector<int64_t>{12});
    connections.clear();
  }
}

// Requeueing for an OTR token puts back exactly its sent messages, at the head and in send
// order, and they go again under the same sequence numbers; a short token does nothing.
TEST_F(UTunConnectionPathFixture, RequeueByTokenTable) {
  services->add("a1", {"all"}, "A");
  services->add("a2", {"all"}, "A");
  services->add("c", {"all"}, "C");
  struct Case {
    const char* name;
    std::string token;
    std::vector<uint32_t> resent;
  };
  for (const auto& c : std::vector<Case>{{"shared, class A", "hvxotr-200-1", {1, 3}},
                                         {"shared, class C", "hvxotr-200-0", {2, 4}},
                                         {"per topic", "a2-200-0", {3}},
                                         {"per topic, file transfers", "a2-200-1", {}},
                                         {"per topic holding a dash", "a-1-200-0", {4}},
                                         {"too short", "hvxotr-200", {}}}) {
    SCOPED_TRACE(c.name);
    auto connection = connect(false);
    std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> keep;
    onQueue([&] {
      for (const auto& [topic, id] :
           std::vector<std::pair<std::string, uint32_t>>{{"a1", 1}, {"c", 2}, {"a2", 3}, {"a-1", 4}}) {
        keep.push_back(message(topic, id));
        connection->sendMessage(keep.back());
      }
    });
    EXPECT_EQ(sentSequenceNumbers().size(), 4u);
    onQueue([&] { connection->_requeueMessages(c.token); });
    EXPECT_EQ(sentSequenceNumbers(), c.resent);
    EXPECT_EQ(sending(connection), 4u);
    connections.clear();
  }
}

// A local connection that takes cloud messages reports on every pass that it holds none, and
// not while one is queued.
TEST_F(UTunConnectionPathFixture, CloudEmptyReportOnEveryPass) {
  auto connection = make(false);
  onQueue([&] { connection->setSupportedMessageTypes({4, 2, 5, 6}); });
  onQueue([&] {
    connection->_dequeueMessages();
    connection->_dequeueMessages();
  });
  auto cloud = message("t", 1);
  cloud->setMessageType(6);
  send(connection, cloud);
  onQueue([&] { connection->_dequeueMessages(); });
  engine.runReady();
  EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), "cloud empty"), 2);
}

// A nearby connection whose kept (suspended) socket closes is stopped and not opened again
// while disabled.
TEST_F(UTunConnectionPathFixture, ClosedWhileDisabledStaysClosed) {
  auto connection = connect(true);
  onQueue([&] { connection->setEnabled(false); });
  ASSERT_EQ(socketAPI->count("suspend"), 1);
  ::shutdown(socketAPI->lastPeerSocket(), SHUT_RDWR);
  engine.advance(2.0);
  EXPECT_EQ(socketAPI->count("close"), 1);
  EXPECT_EQ(socketAPI->count("open"), 1);
  EXPECT_EQ(connection->socketConnection(), nullptr);
}

// With OTR on and no session ready, a message waits in its token's list and its topic gets no
// other message meanwhile; another topic still goes into the list.
TEST_F(UTunConnectionPathFixture, WaitingForASessionHoldsTheTopic) {
  auto connection = connect(false, 0x42);
  onQueue([&] { connection->setEnableOTR(true); });
  send(connection, message("t", 1));
  send(connection, message("t", 2));
  send(connection, message("u", 3));
  EXPECT_TRUE(readFrames().empty());
  EXPECT_EQ(queued(connection), 1u);
  ASSERT_EQ(connection->tokenToOTREncryptionQueue().size(), 1u);
  EXPECT_EQ(connection->tokenToOTREncryptionQueue().begin()->second.size(), 2u);
}

// A reconnect takes a message waiting for its session out of the session's list as it puts it
// back in the queue: it waits there once, not twice.
TEST_F(UTunConnectionPathFixture, ReconnectLeavesOneWaitingCopy) {
  auto connection = connect(false, 0x42);
  onQueue([&] { connection->setEnableOTR(true); });
  auto m = message("t", 1);
  send(connection, m);
  ASSERT_EQ(connection->tokenToOTREncryptionQueue().begin()->second.size(), 1u);
  ::shutdown(socketAPI->lastPeerSocket(), SHUT_RDWR);
  for (int i = 0; i < 10 && socketAPI->count("open") < 2; ++i) engine.advance(0.1);
  ASSERT_EQ(socketAPI->count("open"), 2);
  EXPECT_EQ(connection->tokenToOTREncryptionQueue().begin()->second.size(), 1u);
  EXPECT_EQ(sending(connection), 1u);
}

namespace {

// Every session named in `ready` is ready.
using UTunPathReadySessions = hvx::tunneldelivery::testing::RecordingOTRController;

}  // namespace

// The session token of a message to the paired device, and with its session ready the envelope
// leaves with its data encrypted: the shared one sealed by the socket just before it is written,
// the per-topic one sealed by the connection.
TEST_F(UTunConnectionPathFixture, SessionTokenTableAndEncryptedEnvelopes) {
  services->add("classA", {"all"}, "A");
  auto sessions = std::make_shared<UTunPathReadySessions>();
  hvx::Instances::installForTesting<::HVXOTRController>(sessions);
  struct Case {
    const char* name;
    uint64_t flags;
    std::string topic;
    std::string token;
    int command;
  };
  for (const auto& c : std::vector<Case>{{"shared, named", 0x42, "t", "hvxotr-200-0-peer_Default", 24},
                                         {"shared, unnamed", 0x02, "t", "hvxotr-200-0", 24},
                                         {"shared, class A", 0x42, "classA", "hvxotr-200-1-peer_Default", 24},
                                         {"per topic", 0, "t", "t-200-0", 23}}) {
    SCOPED_TRACE(c.name);
    sessions->ready.clear();
    auto waiting = connect(false, c.flags);
    onQueue([&] { waiting->setEnableOTR(true); });
    send(waiting, message(c.topic, 8));
    ASSERT_EQ(waiting->tokenToOTREncryptionQueue().size(), 1u);
    EXPECT_EQ(waiting->tokenToOTREncryptionQueue().begin()->first, c.token);
    connections.clear();

    sessions->ready.insert(c.token);
    encryption->calls.clear();
    auto ready = connect(false, c.flags);
    onQueue([&] { ready->setEnableOTR(true); });
    send(ready, message(c.topic, 9));
    auto frames = readFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->command(), c.command);
    const hvx::Data& data = frames[0]->data();
    EXPECT_EQ(std::string(data.begin(), data.begin() + 7), "sealed:") << "encrypted";
    ASSERT_EQ(encryption->calls.size(), 1u);
    EXPECT_EQ(encryption->calls[0].first, 0) << "OTR";
    connections.clear();
  }
}

// With "DisableCloudFallback" set nothing falls back, even where it would at once.
TEST_F(UTunConnectionPathFixture, DisabledCloudFallbackNeverFallsBack) {
  hvx::test::TemporaryRoot root;
  ASSERT_TRUE(root.ready());
  ASSERT_TRUE(QLSetDomainBoolForKey(platform::kDaemonPreferencesDomain, "DisableCloudFallback", true));
  auto connection = make(true);
  auto endings = std::make_shared<UTunPathEndings>();
  auto m = message("t", 1, endings);
  withFallback(m, endings);
  send(connection, m);
  engine.advance(31);
  EXPECT_EQ(endings->fallbacks, 0);
  EXPECT_EQ(endings->codes, std::vector<int64_t>{12}) << "it still expires";
  ASSERT_TRUE(QLSetDomainBoolForKey(platform::kDaemonPreferencesDomain, "DisableCloudFallback", false));
}

// A connection to a nearby peer falls back after the messaging bag's
// "hvx-local-cloud-fallback-delay": at once without one, after it when it is there, never when it
// is negative (the message then expires).
TEST_F(UTunConnectionPathFixture, TheBagsLocalFallbackDelayAndANegativeOneThatMeansNever) {
  hvx::test::TemporaryRoot root;
  ASSERT_TRUE(root.ready());
  struct Case {
    const char* name;
    std::optional<double> delay;
    double quiet;  // seconds after the send without a fall-back
    std::optional<double> fallsBackBy;
  };
  const std::vector<Case> cases = {
      {"no delay in the bag", std::nullopt, 0, 0.1},
      {"2.5 s", 2.5, 2.4, 0.2},
      {"negative: never", -1, 31, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = HVXServerBag::pathForBagType(1);
    std::filesystem::create_directories(file.parent_path());
    hvx::ValueDictionary bag;
    if (c.delay) bag.set("hvx-local-cloud-fallback-delay", hvx::Value(*c.delay));
    hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(hvx::Value(bag)).bytes);
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(1)->forceBagLoad());
    connections.clear();
    auto connection = make(true);
    auto endings = std::make_shared<UTunPathEndings>();
    auto m = message("t", 1, endings);
    withFallback(m, endings);
    send(connection, m);
    engine.advance(c.quiet);
    EXPECT_EQ(endings->fallbacks, 0);
    if (c.fallsBackBy) {
      engine.advance(*c.fallsBackBy);
      EXPECT_EQ(endings->fallbacks, 1);
    } else {
      EXPECT_EQ(endings->codes, std::vector<int64_t>{12}) << "it expires instead";
    }
  }
}

// The messaging bag's fall-back delay for a nearby device: a negative one or one past never means
// never; one that is not finite counts as none, the fall-back at once.
TEST_F(UTunConnectionPathFixture, TheBagsFallbackDelayIsFiniteOrNone) {
  hvx::test::TemporaryRoot root;
  ASSERT_TRUE(root.ready());
  constexpr double kNever = 1000000000.0;
  const struct {
    double bag;
    double delay;
  } rows[] = {{5, 5},       {0, 0},          {-1, kNever}, {1e12, kNever}, {std::numeric_limits<double>::infinity(), 0},
              {-std::numeric_limits<double>::infinity(), 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  auto connection = make(true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bag);
    const std::filesystem::path file = HVXServerBag::pathForBagType(1);
    std::filesystem::create_directories(file.parent_path());
    hvx::test::writeFile(
        file, *hvx::XmlPlistWriter::encode(hvx::Value(hvx::ValueDictionary{{"hvx-local-cloud-fallback-delay", row.bag}})).bytes);
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(1)->forceBagLoad());
    double delay = -2;
    onQueue([&] { delay = connection->_fallbackTimeout(); });
    EXPECT_EQ(delay, row.delay);
  }
  connections.clear();
}

// Stream IDs with dynamic services: without the optimisation every message names its topic; with
// it a topic the peer mapped goes by that stream ID alone, and any other names itself with the
// stream ID this side accepts it under (the peer learns the mapping); without dynamic services
// the topic's own stream ID goes, unnamed.
TEST_F(UTunConnectionPathFixture, StreamIDTable) {
  struct Case {
    const char* name;
    uint64_t flags;
    bool peerMapped;
    bool named;
    std::optional<uint16_t> streamID;  // none: the incoming map's new ID (not 0)
  };
  for (const auto& c : std::vector<Case>{{"no dynamic services", 0, false, false, uint16_t{0x1234}},
                                         {"dynamic, named", 8, false, true, uint16_t{0x1234}},
                                         {"optimised, mapped by the peer", 24, true, false, uint16_t{77}},
                                         {"optimised, piggybacked", 24, false, true, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    incoming = std::make_shared<HVXUTunPeerServiceMap>();
    outgoing = std::make_shared<HVXUTunPeerServiceMap>();
    auto connection = connect(false, c.flags);
    if (c.peerMapped) {
      bool changed = false;
      outgoing->associateServiceNameWithStreamIDRemoteInstanceIDRemoteInstanceIDChanged(
          "svc", 77, connection->remoteInstanceID(), &changed);
    }
    auto m = message("svc", 1);
    m->setDomainHash(0x1234);
    send(connection, m);
    auto frames = readFrames();
    ASSERT_EQ(frames.size(), 1u);
    auto inner = innerOf(*frames[0]);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->topic().has_value(), c.named);
    if (c.streamID) {
      EXPECT_EQ(inner->streamID(), *c.streamID);
    } else {
      EXPECT_NE(inner->streamID(), 0);
      EXPECT_EQ(connection->incomingServiceMapUpdateCounter().count("svc"), 1u);
    }
    connections.clear();
  }
}

namespace {

// A controller that records the negotiations asked for and the callbacks registered; a session
// is ready once the test or the connection marks it so.
using UTunPathNegotiatingSessions = hvx::tunneldelivery::testing::RecordingOTRController;

constexpr const char* kUTunPathSharedToken = "hvxotr-200-0-peer_Default";

}  // namespace

// The first message of a token starts one negotiation; later ones wait behind it in order; the
// completion marks the session ready and they leave encrypted, in order.
TEST_F(UTunConnectionPathFixture, MessagesWaitForOneNegotiationThenLeaveEncrypted) {
  auto sessions = std::make_shared<UTunPathNegotiatingSessions>();
  hvx::Instances::installForTesting<::HVXOTRController>(sessions);
  auto connection = connect(false, 0x42);
  onQueue([&] { connection->setEnableOTR(true); });
  const HVXOTRSessionBlockKey key = std::string("peer_Default");
  ASSERT_TRUE(sessions->blocks.count({kHVXOTRSessionBlockCompletion, key}));
  ASSERT_TRUE(sessions->blocks.count({kHVXOTRSessionBlockTimeout, key}));
  EXPECT_FALSE(sessions->blocks.count({kHVXOTRSessionBlockCompletion, HVXOTRSessionBlockKey(200)}))
      << "the priority only for legacy tokens";

  send(connection, message("t", 1));
  send(connection, message("t", 2));
  ASSERT_EQ(sessions->starts.size(), 1u);
  EXPECT_EQ(sessions->starts[0].token, kUTunPathSharedToken);
  EXPECT_FALSE(sessions->starts[0].reset);
  EXPECT_TRUE(readFrames().empty()) << "nothing leaves before the session is ready";

  onQueue([&] { sessions->blocks[{kHVXOTRSessionBlockCompletion, key}](kUTunPathSharedToken); });
  EXPECT_TRUE(sessions->ready.count(kUTunPathSharedToken));
  bool mark = true;
  onQueue([&] { mark = connection->tokenToOTRError()[kUTunPathSharedToken]; });
  EXPECT_FALSE(mark) << "the completed episode no longer blocks the next negotiation";
  auto frames = readFrames();
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) {
    const hvx::Data& data = frame->data();
    ASSERT_GE(data.size(), 7u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 7), "sealed:") << "no plaintext on the socket";
  }
  EXPECT_EQ(sessions->starts.size(), 1u);
}

// A time-out while connected restarts with reset and keeps the waiting; a shared token on a
// connection whose peer has no shared sessions clears the mark and requeues.
TEST_F(UTunConnectionPathFixture, NegotiationTimeOutTable) {
  struct Case {
    const char* name;
    uint64_t flags;
    bool restarts;
  };
  for (const Case& c : std::vector<Case>{{"connected, shared sessions", 0x42, true},
                                         {"peer without shared sessions", 0, false}}) {
    SCOPED_TRACE(c.name);
    auto sessions = std::make_shared<UTunPathNegotiatingSessions>();
    hvx::Instances::installForTesting<::HVXOTRController>(sessions);
    auto connection = connect(false, c.flags);
    onQueue([&] { connection->setEnableOTR(true); });
    onQueue([&] { connection->tokenToOTRError()[kUTunPathSharedToken] = true; });
    onQueue([&] { connection->handleOTRNegotiationTimeout(kUTunPathSharedToken); });
    bool mark = false;
    onQueue([&] { mark = connection->tokenToOTRError()[kUTunPathSharedToken]; });
    ASSERT_EQ(sessions->starts.size(), c.restarts ? 1u : 0u);
    if (c.restarts) {
      EXPECT_TRUE(sessions->starts[0].reset);
      EXPECT_TRUE(mark);
    } else {
      EXPECT_FALSE(mark);
    }
    connections.clear();
  }
}

// A time-out while the socket is down clears the token's mark and requeues instead of restarting:
// once connected again, the waiting message asks for a fresh negotiation (a mark left set would
// leave it waiting for one that never comes).
TEST_F(UTunConnectionPathFixture, NegotiationTimeOutWhileDisconnectedClearsTheMark) {
  auto sessions = std::make_shared<UTunPathNegotiatingSessions>();
  hvx::Instances::installForTesting<::HVXOTRController>(sessions);
  auto connection = connect(false, 0x42);
  onQueue([&] { connection->setEnableOTR(true); });
  send(connection, message("t", 1));
  ASSERT_EQ(sessions->starts.size(), 1u);

  socketAPI->failNextOpens(1);
  onQueue([&] { connection->connectionDidClose(connection->socketConnection()); });
  ASSERT_FALSE(connected(connection));
  onQueue([&] { connection->handleOTRNegotiationTimeout(kUTunPathSharedToken); });
  bool mark = true;
  onQueue([&] { mark = connection->tokenToOTRError()[kUTunPathSharedToken]; });
  EXPECT_FALSE(mark);
  EXPECT_EQ(sessions->starts.size(), 1u) << "no restart while disconnected";

  for (int step = 0; step < 20 && !connected(connection); ++step) engine.advance(0.5);
  ASSERT_TRUE(connected(connection));
  readFrames();
  ASSERT_EQ(sessions->starts.size(), 2u) << "the requeued message asks again once connected";
  EXPECT_EQ(sessions->starts[1].token, kUTunPathSharedToken);
  EXPECT_TRUE(readFrames().empty()) << "and still waits for the session";
}

// A class that cannot be opened (a class-A session under lock) ends the waiting message with 18.
TEST_F(UTunConnectionPathFixture, UnavailableClassEndsTheWaitingMessageWith18) {
  auto sessions = std::make_shared<UTunPathNegotiatingSessions>();
  hvx::Instances::installForTesting<::HVXOTRController>(sessions);
  auto connection = connect(false, 0x42);
  onQueue([&] { connection->setEnableOTR(true); });
  auto endings = std::make_shared<UTunPathEndings>();
  send(connection, message("t", 1, endings));
  ASSERT_EQ(sessions->starts.size(), 1u);
  sessions->starts[0].errorHandler(1);
  engine.runReady();
  EXPECT_EQ(endings->codes, std::vector<int64_t>{18});
  EXPECT_EQ(sending(connection), 0u);
}
