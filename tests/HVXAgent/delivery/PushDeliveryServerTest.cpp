// The push-channel delivery over a push connection to a started hvx-pushd, on the test engine:
// a peer message taken and completed once, a fan-out chunk whose destinations are answered one
// by one, answers that never come (the message's time-out) or a connection lost mid-chunk, and
// the in-flight limit over a queue of messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/delivery/messages/HVXPeerAggregatableMessage.h"
#include "HVXAgent/delivery/messages/HVXPeerAggregateMessage.h"
#include "HVXAgent/delivery/messages/HVXPeerMessage.h"
#include "HVXAgent/delivery/messages/HVXServerMessage.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/delivery/PushMessageDelivery.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/instances/Instances.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/push/PushServerAddress.h"
#include "platform/push/VPSConnection.h"
#include "platform/push/VPSError.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"
#include "tests/support/PushServerProcess.h"

namespace {

constexpr const char* kTopic = "com.vexlo.private.kq";
// The sender of each message here; it comes back as "sP" in what the server stores and in the text
// the peer ID recorder keeps.
constexpr const char* kFrom = "mailto:a@example.com";
constexpr const char* kService = "com.vexlo.private.kq";
// Travels under "c" in the message's additional dictionary and is read back from the stored
// message.
constexpr int64_t kMessageCommand = 100;
constexpr double kWait = 5;  // real seconds for anything the server does

// What the delivery told one message.
struct Completion {
  // Empty when the message succeeded. A message that ended without the server's answer has an
  // error here and kVPNSMessageDeliveryNoResultCode as its result code.
  std::optional<HVXError> error;
  int64_t resultCode = 0;
  bool onMainQueue = false;
};

// What one destination of a chunk heard.
struct EntryRecord {
  int acks = 0;
  // A list rather than one slot, so that a second completion of the same destination shows up as a
  // size of 2 instead of overwriting the first.
  std::vector<std::pair<int64_t, std::optional<HVXError>>> outcomes;
};

class PushDeliveryServerTest : public ::testing::Test {
 protected:
  // Builds the chain in the order it depends on itself: the peer ID recorder, the server, a
  // connection to its push port, then the delivery on top. The wait for the connection matters
  // because a message sent without one is completed with a not-connected error.
  void SetUp() override {
    hvx::Instances::installForTesting<::HVXPeerIDManager>(peers_);
    ASSERT_TRUE(server_.start()) << "hvx-pushd did not come up";
    const platform::PushServerAddress address{"127.0.0.1", server_.pushPort()};
    connection_ = VPSConnection::create(
        [address](std::string* error) { return platform::startPushServerConnect(address, error); },
        address.description(), std::make_shared<platform::MemoryPushIdentityStore>(), platform::Queue::main());
    connection_->start();
    ASSERT_TRUE(until([&] { return connection_->isConnected(); }));
    // The delivery is given a function that returns the connection, not the connection itself. The
    // function captures the fixture, so the delivery must be invalidated before the fixture goes.
    delivery_ = hvx::delivery::PushMessageDelivery::create([this] { return connection_; });
    // More than the tests with one or two messages need, so the limit plays no part in them; the
    // queue test lowers it to 3.
    delivery_->setMaxConcurrentMessages(8);
  }
  // The delivery is shut down first, while its connection still exists, because the recorded
  // blocks and the connection function both point into this fixture.
  void TearDown() override {
    delivery_->invalidate();
    connection_->stop();
    hvx::Instances::resetForTesting();
  }

  // Runs the engine until the predicate holds or kWait has passed, and returns whether it held.
  // Callers assert on the result, so a server that stays silent fails the test instead of hanging
  // it.
  bool until(const std::function<bool()>& predicate) { return engine_.runUntil(predicate, kWait); }

  // A registered device that is not connected: what is sent to it is stored and answered 0.
  hvx::Data receiver() {
    // A fatal assertion can't be used in a function that returns a value. A failed registration
    // therefore marks the test as failed and goes on with an empty token.
    std::optional<hvx::Data> token = server_.registerToken();
    EXPECT_TRUE(token);
    return token.value_or(hvx::Data());
  }

  // Records the message's completions (and acknowledgements) under `name`.
  void record(HVXMessage& message, const std::string& name) {
    // Each completion is appended with the queue it ran on, and its name goes to order_, so tests
    // can check the count, the thread and the sequence. The in-flight count is sampled here and in
    // the acknowledgement, the two moments when the delivery calls out.
    message.setCompletionBlock([this, name](const std::shared_ptr<HVXBaseMessage>&, const std::optional<HVXError>& error,
                                            int64_t code, const std::optional<hvx::ValueDictionary>&) {
      completions_[name].push_back({error, code, platform::Queue::main().isCurrent()});
      order_.push_back(name);
      maxInFlight_ = std::max(maxInFlight_, delivery_->inFlightCount());
    });
    message.setDeliveryAcknowledgementBlock([this, name](const std::shared_ptr<HVXMessage>&) {
      ++acks_[name];
      maxInFlight_ = std::max(maxInFlight_, delivery_->inFlightCount());
    });
  }

  // Builds a high-priority message with each of its required keys in place, so a test can take one
  // away and know why the message fails.
  std::shared_ptr<HVXPeerMessage> peerMessageTo(const hvx::Data& token, const std::string& name) {
    std::shared_ptr<HVXPeerMessage> m = HVXPeerMessage::initWithHighPriority(true);
    m->setTopic(std::string(kTopic));
    // The same identifier for each message built here. Tests tell messages apart by the name their
    // blocks captured, not by the identifier.
    m->setMessageID("12345678-9ABC-4DEF-8001-23456789ABCD");
    m->setSourcePeerID(std::string(kFrom));
    m->setTargetPeerID("mailto:b@example.com");
    m->setTargetToken(token);
    m->setTargetSessionToken(hvx::Data{5, 5});
    m->setEncryptedData(hvx::Data{1, 2, 3});
    m->setAdditionalDictionary(hvx::ValueDictionary{{"c", kMessageCommand}});
    record(*m, name);
    return m;
  }

  // A chunk to `tokens`, each entry recording into entries_[its index].
  std::shared_ptr<HVXPeerAggregateMessage> chunkTo(const std::vector<hvx::Data>& tokens, double timeout = 30) {
    // This message is never sent: it is the template from which the chunk takes its sender, topic,
    // additional dictionary and time-out. The time-out must therefore be set on it before the
    // chunk is made. Its token is empty because the destinations come from the entries.
    std::shared_ptr<HVXPeerMessage> peer = peerMessageTo(hvx::Data(), "template");
    peer->setTimeout(timeout);
    std::shared_ptr<HVXPeerAggregateMessage> chunk =
        HVXPeerAggregateMessage::initWithPeerMessageServiceFromIdentityMaxSize(*peer, std::string(kService),
                                                                              hvx::Data{0x1d}, 4000);
    // The chunk is the first and the last of its fan-out, since a test sends no more than one.
    chunk->setIsFinalMessage(true);
    for (size_t i = 0; i < tokens.size(); ++i) {
      // The blocks capture the index by value, so entries_[i] belongs to tokens[i] even after the
      // loop has ended.
      HVXPeerAggregateMessage::Entry entry = HVXPeerAggregatableMessage::
          initWithTargetTokenSessionTokenTargetPeerIDEncryptedDataWantsDeliveryStatusAckBlockCompletionBlock(
              tokens[i], hvx::Data{9, 9}, "mailto:peer" + std::to_string(i) + "@example.com", hvx::Data{7},
              false, [this, i](const std::shared_ptr<HVXPeerAggregateMessage>&) { ++entries_[i].acks; },
              [this, i](int64_t code, const std::optional<HVXError>& error) {
                entries_[i].outcomes.emplace_back(code, error);
              });
      chunk->addAggregatableMessage(entry);
    }
    // The chunk has a completion of its own besides those of its entries; tests compare the two
    // levels.
    record(*chunk, "chunk");
    return chunk;
  }

  // Looking the name up creates an empty list when nothing has been recorded yet, so waiting for a
  // name that never completes simply runs into the time limit.
  bool completed(const std::string& name) {
    return until([&] { return !completions_[name].empty(); });
  }

  // Time passes on the test's clock without anything from the server.
  void settle() { engine_.runUntil([] { return false; }, 0.2); }

  platform::TestEngine engine_;
  hvx::test::PushServerProcess server_{HVX_PUSHD};
  std::shared_ptr<hvx::test::RecordingPeerIDManager> peers_ = std::make_shared<hvx::test::RecordingPeerIDManager>();
  std::shared_ptr<VPSConnection> connection_;
  std::shared_ptr<hvx::delivery::PushMessageDelivery> delivery_;
  std::map<std::string, std::vector<Completion>> completions_;
  std::map<std::string, int> acks_;
  std::vector<std::string> order_;
  std::map<size_t, EntryRecord> entries_;
  // The highest in-flight count seen at a callback, a high-water mark that is never lowered.
  size_t maxInFlight_ = 0;
};

TEST_F(PushDeliveryServerTest, APeerMessageIsTakenAndCompletedOnceOnTheMainQueue) {
  const hvx::Data b = receiver();
  delivery_->sendMessage(peerMessageTo(b, "peer"));
  // Nothing has run the engine since the send, so an entry here could only come from a completion
  // called synchronously.
  EXPECT_TRUE(completions_["peer"].empty()) << "never inside sendMessage";
  ASSERT_TRUE(completed("peer"));
  // Leaves time for a wrong second completion to arrive before the count is checked. The later
  // tests settle for the same reason.
  settle();
  ASSERT_EQ(completions_["peer"].size(), 1u);
  EXPECT_FALSE(completions_["peer"][0].error);
  EXPECT_EQ(completions_["peer"][0].resultCode, 0);
  EXPECT_TRUE(completions_["peer"][0].onMainQueue);
  EXPECT_EQ(acks_["peer"], 1);
  EXPECT_TRUE(delivery_->queuedMessages().empty());

  // The receiving device is registered but not connected, so the server keeps the message and the
  // test can see what really went over the wire.
  const hvx::Value::Array stored = server_.storedMessages(b);
  ASSERT_EQ(stored.size(), 1u);
  const hvx::Value message = stored[0].get<hvx::ValueDictionary>("message").value_or(hvx::ValueDictionary());
  EXPECT_EQ(message.get<int64_t>("c"), kMessageCommand);
  EXPECT_EQ(message.get<std::string>("sP"), kFrom);
  EXPECT_EQ(message.get<hvx::Data>("P"), (hvx::Data{1, 2, 3}));
  EXPECT_EQ(message.get<hvx::Data>("t"), connection_->pushToken()) << "the server's: the sender's token";
}

// Three destinations with three results: b is answered 0, c 5032 and d 7000. The faults are set
// per token before the send, so a single chunk brings back a mix of answers.
TEST_F(PushDeliveryServerTest, AChunkToThreeTokensCompletesEachEntryOnceWithItsOwnResult) {
  const hvx::Data b = receiver();
  const hvx::Data c = receiver();
  const hvx::Data d = receiver();
  ASSERT_TRUE(server_.setFaults(c, {{"responseCode", int64_t{5032}}}));
  ASSERT_TRUE(server_.setFaults(d, {{"responseCode", int64_t{7000}}}));
  std::shared_ptr<HVXPeerAggregateMessage> chunk = chunkTo({b, c, d});
  delivery_->sendMessage(chunk);
  ASSERT_TRUE(completed("chunk"));
  settle();
  EXPECT_EQ(completions_["chunk"].size(), 1u);
  // The chunk itself reports 0 although two of its three destinations failed. A caller who wants
  // to know about failures has to look at the entries.
  EXPECT_EQ(completions_["chunk"][0].resultCode, 0) << "a fan-out's result";
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries_[i].acks, 1);
    ASSERT_EQ(entries_[i].outcomes.size(), 1u);
  }
  EXPECT_EQ(entries_[0].outcomes[0].first, 0);
  EXPECT_FALSE(entries_[0].outcomes[0].second);
  EXPECT_EQ(entries_[1].outcomes[0].first, 5032);
  EXPECT_EQ(entries_[2].outcomes[0].first, 7000);
  // Both failures are given the same error, code 2 in the send error domain; the server's own code
  // is kept beside it as the first value of the outcome.
  for (size_t i : {1, 2}) {
    ASSERT_TRUE(entries_[i].outcomes[0].second);
    EXPECT_EQ(entries_[i].outcomes[0].second->domain(), HVXSendErrorDomain);
    EXPECT_EQ(entries_[i].outcomes[0].second->code(), 2);
  }
  // 5032 makes the delivery drop what is known about that peer, 7000 doesn't. c was the second
  // token, index 1, hence "peer1".
  EXPECT_EQ(peers_->forgottenPeers,
            (std::vector<std::string>{std::string("mailto:peer1@example.com from ") + kFrom + " on " + kService}));
  EXPECT_EQ(server_.storedMessages(b).size(), 1u);
  // A token with a faulty answer has nothing stored for it, so the failure its entry reports is a
  // real one.
  EXPECT_TRUE(server_.storedMessages(c).empty());

  // The same answer again (a server repeating itself) changes nothing.
  chunk->noteResponseForTokenWithResponseAndError(b, 0, std::nullopt);
  chunk->noteResponseForTokenWithResponseAndError(c, 0, std::nullopt);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(entries_[i].outcomes.size(), 1u) << i;
}

// One answer arrives and two never do. The chunk must stay open while answers are outstanding,
// then end once at its time-out of 5 seconds, without touching the destination that was already
// answered.
TEST_F(PushDeliveryServerTest, WithheldAnswersEndInTimeOutCompletions) {
  const hvx::Data b = receiver();
  const hvx::Data c = receiver();
  const hvx::Data d = receiver();
  ASSERT_TRUE(server_.setFaults(c, {{"withholdResponse", true}}));
  ASSERT_TRUE(server_.setFaults(d, {{"withholdResponse", true}}));
  delivery_->sendMessage(chunkTo({b, c, d}, 5));
  ASSERT_TRUE(until([&] { return entries_[0].outcomes.size() == 1; }));
  settle();
  EXPECT_TRUE(completions_["chunk"].empty()) << "still waiting for two answers";
  EXPECT_TRUE(entries_[1].outcomes.empty());

  // Moves the test clock over the chunk's 5 seconds. The results are checked at once, so the
  // time-out and its completions have to run inside this call.
  engine_.advance(5);
  ASSERT_EQ(completions_["chunk"].size(), 1u);
  ASSERT_TRUE(completions_["chunk"][0].error);
  EXPECT_EQ(completions_["chunk"][0].error->domain(), kVPSErrorDomain);
  EXPECT_EQ(completions_["chunk"][0].error->code(), VPSErrorCode::kTimedOut);
  EXPECT_EQ(completions_["chunk"][0].resultCode, kVPNSMessageDeliveryNoResultCode);
  // b was answered before the time-out and keeps its 0; the time-out is handed only to the entries
  // still waiting.
  EXPECT_EQ(entries_[0].outcomes.size(), 1u);
  EXPECT_EQ(entries_[0].outcomes[0].first, 0);
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(entries_[i].outcomes.size(), 1u);
    EXPECT_EQ(entries_[i].outcomes[0].first, kVPNSMessageDeliveryNoResultCode);
    ASSERT_TRUE(entries_[i].outcomes[0].second);
    EXPECT_EQ(entries_[i].outcomes[0].second->code(), VPSErrorCode::kTimedOut);
  }
  // The timed-out chunk gives its place back. If it didn't, each lost answer would permanently
  // lower the number of messages that can be under way.
  EXPECT_EQ(delivery_->inFlightCount(), 0u);
  // Passes the same span again to show that no timer is left to complete the chunk a second time.
  engine_.advance(5);
  settle();
  EXPECT_EQ(completions_["chunk"].size(), 1u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(entries_[i].outcomes.size(), 1u) << i;
}

TEST_F(PushDeliveryServerTest, AConnectionLostMidChunkCompletesEveryEntryOnce) {
  const hvx::Data b = receiver();
  const hvx::Data c = receiver();
  ASSERT_TRUE(server_.setFaults(c, {{"withholdResponse", true}}));
  // The default time-out of 30 seconds is well beyond kWait, so the completion below comes from
  // the lost connection and not from the clock.
  delivery_->sendMessage(chunkTo({b, c}));
  // Waiting for b's answer first puts the loss in the middle of the chunk: one entry done, one
  // pending.
  ASSERT_TRUE(until([&] { return entries_[0].outcomes.size() == 1; }));
  // The server is told which connection to drop by the sender's push token, which the connection
  // must have by now.
  std::optional<hvx::Data> sender = connection_->pushToken();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(server_.disconnect(*sender));
  ASSERT_TRUE(completed("chunk"));
  ASSERT_TRUE(completions_["chunk"][0].error);
  EXPECT_EQ(completions_["chunk"][0].error->code(), VPSErrorCode::kConnectionLost);
  ASSERT_EQ(entries_[1].outcomes.size(), 1u);
  EXPECT_EQ(entries_[1].outcomes[0].second, completions_["chunk"][0].error) << "the message's own error";

  // The connection comes back by itself. After that, a chunk sent again or an answer arriving late
  // would show as a second completion.
  ASSERT_TRUE(until([&] { return connection_->isConnected(); })) << "reconnected";
  settle();
  EXPECT_EQ(completions_["chunk"].size(), 1u);
  EXPECT_EQ(entries_[0].outcomes.size(), 1u);
  EXPECT_EQ(entries_[1].outcomes.size(), 1u);
}

TEST_F(PushDeliveryServerTest, TwentyQueuedMessagesNeverExceedTheInFlightLimit) {
  // Lowered before the first send, so the limit holds for the whole queue.
  delivery_->setMaxConcurrentMessages(3);
  const hvx::Data b = receiver();
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("m" + std::to_string(i));
    delivery_->sendMessage(peerMessageTo(b, sent.back()));
  }
  // The loop never ran the engine, so no answer can have been handled: the first three messages
  // hold the three places. queuedMessages still lists all 20, because a message stays in it until
  // it completes.
  EXPECT_EQ(delivery_->inFlightCount(), 3u);
  EXPECT_EQ(delivery_->queuedMessages().size(), 20u);
  EXPECT_EQ(delivery_->allMessages(), delivery_->queuedMessages());
  // Not yet sent: those waiting behind the three with the connection, in order.
  const std::vector<std::shared_ptr<HVXBaseMessage>> held = delivery_->queuedMessages();
  // 20 queued less the 3 under way leaves 17 unsent, starting with the fourth message.
  EXPECT_EQ(delivery_->unsentMessages(), std::vector<std::shared_ptr<HVXBaseMessage>>(held.begin() + 3, held.end()));
  ASSERT_TRUE(until([&] { return order_.size() == 20; }));
  EXPECT_TRUE(delivery_->unsentMessages().empty());
  EXPECT_EQ(order_, sent) << "in the order sent";
  // Exactly 3 says two things: the limit was not passed at any callback, and the delivery did use
  // all the places it had.
  EXPECT_EQ(maxInFlight_, 3u);
  for (const std::string& name : sent) {
    ASSERT_EQ(completions_[name].size(), 1u) << name;
    EXPECT_EQ(completions_[name][0].resultCode, 0) << name;
  }
  EXPECT_EQ(server_.storedMessages(b).size(), 20u);
}

TEST_F(PushDeliveryServerTest, AServerMessageAndMessagesThatCannotGo) {
  // A pending-offline reply is a command for the server: taken and answered 0.
  auto reply = std::make_shared<HVXPendingOfflineMessageResponse>();
  reply->setTopic(std::string(kTopic));
  // A count of 0 is still a value and goes into the body as "rc"; without a count the reply would
  // have nothing in its body.
  reply->setRetryCount(0);
  record(*reply, "160");
  delivery_->sendMessage(reply);

  // A peer message without its token lacks a required key; one without a topic cannot go.
  std::shared_ptr<HVXPeerMessage> untargeted = peerMessageTo(hvx::Data(), "untargeted");
  // peerMessageTo has set an empty token, which is still a token. Clearing it is what makes the
  // required key "t" missing.
  untargeted->setTargetToken(std::nullopt);
  delivery_->sendMessage(untargeted);
  // The token is a registered one, so the missing topic is the only thing that can stop this
  // message.
  std::shared_ptr<HVXPeerMessage> topicless = peerMessageTo(receiver(), "topicless");
  topicless->setTopic(std::nullopt);
  delivery_->sendMessage(topicless);

  // The two failures were queued behind a message that can go, and each of the three gets its own
  // completion.
  ASSERT_TRUE(completed("160"));
  ASSERT_TRUE(completed("untargeted"));
  ASSERT_TRUE(completed("topicless"));
  EXPECT_EQ(completions_["160"][0].resultCode, 0);
  EXPECT_FALSE(completions_["160"][0].error);
  ASSERT_TRUE(completions_["untargeted"][0].error);
  EXPECT_EQ(completions_["untargeted"][0].error->code(), PXMessageDeliveryErrorMissingRequiredKeys);
  ASSERT_TRUE(completions_["topicless"][0].error);
  EXPECT_EQ(completions_["topicless"][0].error->code(), PXMessageDeliveryErrorUnsendableRequest);

  // Without a connection: not connected, retryable.
  connection_->stop();
  // Registering a device still works here because it goes to the server directly, not over the
  // stopped connection.
  std::shared_ptr<HVXPeerMessage> offline = peerMessageTo(receiver(), "offline");
  delivery_->sendMessage(offline);
  ASSERT_TRUE(completed("offline"));
  ASSERT_TRUE(completions_["offline"][0].error);
  EXPECT_EQ(completions_["offline"][0].error->domain(), kVPSErrorDomain);
  EXPECT_EQ(completions_["offline"][0].error->code(), VPSErrorCode::kNotConnected);
}

}  // namespace
