// The push connection against a server the test plays itself over socket pairs, on the test
// engine: the handshake and what is kept of it, topics, the answers to sends, the reconnect
// delays and the keep-alive on virtual time.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <deque>
#include <limits>
#include <memory>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/push/PushChallenge.h"
#include "platform/push/PushCodes.h"
#include "platform/push/PushFrameLimits.h"
#include "platform/push/VPSError.h"
#include "platform/push/VPSMessageContext.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/push/ScriptedPushPeer.h"
#include "tests/platform/push/VPSConnectionTestSupport.h"

namespace {

using hvx::test::RecordedSend;
using hvx::test::RecordingConnectionObserver;
using hvx::test::ScriptedPushPeer;

// The nonce and the two tokens differ in their fill byte, so a value that ends up in the wrong
// place fails the comparison.
const hvx::Data kNonce(32, 0x5a);
const hvx::Data kTokenA(32, 0xa1);
const hvx::Data kTokenB(32, 0xb2);
const hvx::Data kCertificate{0x30, 0x03, 0x02, 0x01, 0x01};

// Connect attempts end up in the callback given in makeConnection(), which logs the time and hands
// over one end of a socket pair; the other end joins peers_. A test then writes a server frame,
// runs the engine so that the connection handles it, and reads what the device wrote back.
class VPSConnectionScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override { observer_ = std::make_shared<RecordingConnectionObserver>(); }

  // Makes a connection without starting it. Connections made in one test share store_, so a second
  // one finds the key and token the first one left, as after a restart.
  std::shared_ptr<VPSConnection> makeConnection() {
    auto connection = VPSConnection::create(
        [this](std::string* error) {
          // Logged before the refusal is decided, so that refused attempts count too; the delay
          // tests work from these times.
          attempts_.push_back(engine_.monotonicNow());
          if (refuse_) {
            *error = "refused by the test";
            // An empty descriptor tells the connection that the attempt failed at once.
            return hvx::UniqueFd();
          }
          int pair[2];
          // A stream pair keeps no message boundaries, as with TCP, so both sides have to cut
          // frames out of the bytes. The flags make both ends non-blocking, which the
          // single-threaded engine needs.
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return hvx::UniqueFd();
          // The test's end is stored before the other is returned, so peer() is already the new
          // one when the connection starts to use its socket.
          peers_.emplace_back(hvx::UniqueFd(pair[1]));
          return hvx::UniqueFd(pair[0]);
        },
        "scripted", store_, platform::Queue::main());
    // Set before anyone can call start(), so the observer misses no event.
    connection->setObserver(observer_);
    return connection;
  }

  // After this the first attempt has been made and peer() is ready for challenge(), unless refuse_
  // is set or the store is failing.
  void startConnection() {
    connection_ = makeConnection();
    connection_->start();
    engine_.runReady();
  }

  // The end of the latest attempt; a reconnect changes what it refers to, so tests reach an ended
  // connection through peers_.front(). At least one attempt must have got a socket, since back()
  // on an empty deque is undefined.
  ScriptedPushPeer& peer() { return peers_.back(); }

  // Challenges the latest peer and returns the hello it gets.
  std::optional<platform::PushHelloFrame> challenge() {
    EXPECT_TRUE(peer().write(platform::PushChallengeFrame{platform::PushFrameLimits::kProtocolVersion, kNonce}));
    engine_.runReady();
    // Reading drains the socket and keeps only the hellos, so other frames that were waiting are
    // gone afterwards.
    std::vector<platform::PushHelloFrame> hellos = peer().readAll<platform::PushHelloFrame>();
    // No hello and more than one are both reported as nullopt, which callers turn into a failure
    // with ASSERT_TRUE.
    if (hellos.size() != 1) return std::nullopt;
    return hellos[0];
  }

  // Challenge, hello, welcome with `token`.
  std::optional<platform::PushHelloFrame> handshake(const hvx::Data& token = kTokenA) {
    std::optional<platform::PushHelloFrame> hello = challenge();
    // The two sizes equal the defaults. What the device sends in answer to the welcome, such as
    // its topics, is left unread for the test.
    EXPECT_TRUE(peer().write(platform::PushWelcomeFrame{token, kCertificate, 4096, 16384}));
    engine_.runReady();
    return hello;
  }

  // The record is shared with the callbacks, so it stays valid for answers that come later. On
  // return the frame is in the socket, or the failure is in the record.
  std::shared_ptr<RecordedSend> send(hvx::ValueDictionary body = {{"t", kTokenB}}) {
    auto record = std::make_shared<RecordedSend>();
    // Kept because cancelSend() needs the id, while the tests look only at the record.
    lastSendId_ = connection_->sendCommand("com.vexlo.t", 100, std::move(body), RecordedSend::into(record));
    engine_.runReady();
    return record;
  }

  // Moves virtual time by whole seconds until `count` attempts were made (at most `seconds`).
  void advanceUntilAttempts(size_t count, int seconds) {
    // The count is checked before time moves, so an attempt already made, such as a retry with no
    // delay, costs no virtual second.
    for (int i = 0; i < seconds && attempts_.size() < count; ++i) engine_.advance(1);
  }

  // First among the members, so that it is destroyed after the connection and the other objects
  // that use it.
  platform::TestEngine engine_;
  std::shared_ptr<platform::MemoryPushIdentityStore> store_ = std::make_shared<platform::MemoryPushIdentityStore>();
  std::shared_ptr<RecordingConnectionObserver> observer_;
  // Adding at the end of a deque leaves references to its other elements valid, so an earlier peer
  // can still be used after a reconnect.
  std::deque<ScriptedPushPeer> peers_;
  std::vector<double> attempts_;
  bool refuse_ = false;
  std::shared_ptr<VPSConnection> connection_;
  uint64_t lastSendId_ = 0;
};

// The sizes come from the server and may be anything; what the sends are cut to must be a size.
TEST_F(VPSConnectionScriptedTest, AWelcomesMessageSizesAreUsedOnlyWithinRange) {
  constexpr int64_t kFrame = platform::PushFrameLimits::kMaxBodyLength;
  // `welcome` is sent for both sizes. The two results differ only where the defaults step in, 4096
  // and 16384.
  struct Case {
    int64_t welcome;
    int64_t used;
    int64_t usedLarge;
  };
  // Zero and negative values mean the defaults, values from 1 to kFrame are taken as they are, and
  // larger ones are cut to kFrame: kFrame + 1 gives kFrame. There is no lower bound above 1.
  const Case cases[] = {
      {0, 4096, 16384},                                   // absent
      {-1, 4096, 16384},
      {std::numeric_limits<int64_t>::min(), 4096, 16384},
      {1, 1, 1},
      {999, 999, 999},
      {1000, 1000, 1000},
      {1500, 1500, 1500},
      {524288, 524288, 524288},                           // hvx-pushd's largest
      {kFrame, kFrame, kFrame},
      {kFrame + 1, kFrame, kFrame},
      {std::numeric_limits<int64_t>::max(), kFrame, kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.welcome);
    startConnection();
    challenge();
    ASSERT_TRUE(peer().write(platform::PushWelcomeFrame{kTokenA, kCertificate, c.welcome, c.welcome}));
    engine_.runReady();
    ASSERT_TRUE(connection_->isConnected());
    EXPECT_EQ(connection_->maxMessageSize(), c.used);
    EXPECT_EQ(connection_->maxLargeMessageSize(), c.usedLarge);
    // Stopped and run to rest before the next round replaces it; otherwise the old connection
    // could still be active beside the new one.
    connection_->stop();
    engine_.runReady();
  }
}

TEST_F(VPSConnectionScriptedTest, TheFirstHelloSignsTheChallengeWithANewKeptKeyAndClaimsNoToken) {
  startConnection();
  ASSERT_EQ(peers_.size(), 1u);
  std::optional<platform::PushHelloFrame> hello = challenge();
  ASSERT_TRUE(hello);
  // The key is made and stored by the time the hello goes out, before the server has welcomed
  // anyone.
  ASSERT_TRUE(store_->key());
  EXPECT_EQ(hello->publicKey, hvx::crypto::rawPublicKeyBytes(store_->key()).value());
  // Checked with the public key from the hello itself and the nonce just sent, so the signature
  // proves that the device holds the matching private key.
  EXPECT_TRUE(platform::verifyPushChallenge(hello->publicKey, kNonce, hello->signature));
  // The store started empty, so there is no token to claim yet.
  EXPECT_FALSE(hello->token);
  EXPECT_FALSE(connection_->isConnected());
  EXPECT_FALSE(connection_->identity()) << "no identity before the first welcome";
}

TEST_F(VPSConnectionScriptedTest, AWelcomeIsKeptAndTheTokenIsAnnouncedOnlyWhenItChanges) {
  startConnection();
  handshake(kTokenA);
  EXPECT_TRUE(connection_->isConnected());
  EXPECT_EQ(connection_->pushToken(), kTokenA);
  // The welcome gives one announcement, and the token and certificate are in the store along with
  // it.
  EXPECT_EQ(observer_->tokens, (std::vector<std::optional<hvx::Data>>{kTokenA}));
  EXPECT_EQ(observer_->connections, (std::vector<bool>{true}));
  ASSERT_TRUE(store_->tokenRecord());
  EXPECT_EQ(store_->tokenRecord()->token, kTokenA);
  EXPECT_EQ(store_->tokenRecord()->certificate, kCertificate);
  std::optional<VPSIdentity> identity = connection_->identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->certificate, kCertificate);
  // The identity pairs the certificate from the server with the key that signed the challenge.
  EXPECT_EQ(identity->privateKey, store_->key());

  // The same token again after a reconnect: claimed in the hello, not announced again.
  peer().close();
  engine_.runReady();
  // One run of the engine notices the closed socket, reports the loss and makes the next attempt,
  // since the first retry has no delay.
  EXPECT_EQ(observer_->connections, (std::vector<bool>{true, false}));
  ASSERT_EQ(peers_.size(), 2u) << "the first retry is at once";
  std::optional<platform::PushHelloFrame> hello = handshake(kTokenA);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->token, kTokenA);
  // Still the single announcement from the first welcome: the token the server gave back is the
  // one already known.
  EXPECT_EQ(observer_->tokens.size(), 1u);

  // A later welcome with another token is announced.
  engine_.advance(VPSConnection::kStableConnectionSeconds);
  // The connection has now been up long enough to clear the failure count. Without that this would
  // be the second loss in a row, the retry would wait 1 s and handshake() would find no new peer.
  peer().close();
  engine_.runReady();
  handshake(kTokenB);
  EXPECT_EQ(observer_->tokens, (std::vector<std::optional<hvx::Data>>{kTokenA, kTokenB}));
}

TEST_F(VPSConnectionScriptedTest, AKeptTokenIsKnownBeforeTheFirstConnection) {
  startConnection();
  handshake(kTokenA);
  // Kept aside to compare with the hello of the next connection.
  const hvx::crypto::KeyRef key = store_->key();
  connection_->stop();
  engine_.runReady();

  // A second connection over the same store, as after a restart of the process.
  std::shared_ptr<VPSConnection> later = makeConnection();
  // The token comes from the store, before start() and without a server.
  EXPECT_EQ(later->pushToken(), kTokenA);
  EXPECT_FALSE(later->isConnected());
  later->start();
  engine_.runReady();
  std::optional<platform::PushHelloFrame> hello = challenge();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->publicKey, hvx::crypto::rawPublicKeyBytes(key).value()) << "the same key";
  // The kept token is claimed, so the server can confirm it instead of giving a new one.
  EXPECT_EQ(hello->token, kTokenA);
}

TEST_F(VPSConnectionScriptedTest, ATokenOfAnotherDeviceIsNotClaimedAgain) {
  startConnection();
  handshake(kTokenA);
  peer().close();
  engine_.runReady();
  // This second hello still claims kTokenA, which the refusal below is about.
  ASSERT_TRUE(challenge());
  ASSERT_TRUE(peer().write(platform::PushRefusedFrame{platform::PushCodes::kRefusedTokenOfAnotherDevice, "not yours"}));
  engine_.runReady();
  engine_.advance(1);  // the second failure in a row waits 1 s
  // The three are the first connection, the retry at once that was refused, and the retry after 1
  // s.
  ASSERT_EQ(peers_.size(), 3u);
  std::optional<platform::PushHelloFrame> hello = challenge();
  ASSERT_TRUE(hello);
  // The refusal made the device give up the token; claiming it again would only bring the same
  // refusal on later attempts.
  EXPECT_FALSE(hello->token);
}

TEST_F(VPSConnectionScriptedTest, AnUnreadableStoreMakesNoNewKeyAndIsTriedAgain) {
  store_->setFailing(true);
  startConnection();
  // The attempt ends at the store, before a socket is asked for, so nothing is logged in attempts_
  // either.
  EXPECT_TRUE(peers_.empty());
  // A store that cannot be read may still hold a key. Making another one here would change the
  // device's identity.
  EXPECT_FALSE(store_->key());
  store_->setFailing(false);
  // As attempts_ is still empty, 1 means the first attempt that gets past the store; the retry
  // comes by itself, without another start().
  advanceUntilAttempts(1, 5);
  ASSERT_EQ(peers_.size(), 1u);
  EXPECT_TRUE(challenge());
  EXPECT_TRUE(store_->key());
}

TEST_F(VPSConnectionScriptedTest, TopicsGoAfterTheWelcomeOnEachChangeAndAfterEachReconnect) {
  startConnection();
  // Set while there is no handshake yet: the connection remembers the set and sends it once
  // welcomed.
  connection_->setTopics({"com.vexlo.a", "com.vexlo.b"});
  engine_.runReady();
  ASSERT_TRUE(challenge());
  EXPECT_TRUE(peer().readAll<platform::PushTopicsFrame>().empty()) << "nothing before the welcome";
  ASSERT_TRUE(peer().write(platform::PushWelcomeFrame{kTokenA, kCertificate, 4096, 16384}));
  engine_.runReady();
  std::vector<platform::PushTopicsFrame> sent = peer().readAll<platform::PushTopicsFrame>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topics, (std::vector<std::string>{"com.vexlo.a", "com.vexlo.b"}));
  // The published set is what later calls are compared with, which is how an unchanged set is
  // recognised below.
  EXPECT_EQ(connection_->state().publishedTopics, (VPSConnection::Topics{"com.vexlo.a", "com.vexlo.b"}));

  connection_->setTopics({"com.vexlo.a", "com.vexlo.b"});
  engine_.runReady();
  EXPECT_TRUE(peer().readAll<platform::PushTopicsFrame>().empty()) << "an unchanged set is not sent again";

  // Topics the server would refuse the connection for are left out.
  connection_->setTopics({"com.vexlo.c", "", std::string(256, 'x')});
  engine_.runReady();
  sent = peer().readAll<platform::PushTopicsFrame>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topics, (std::vector<std::string>{"com.vexlo.c"}));

  peer().close();
  engine_.runReady();
  // The set did not change, but a new connection starts with nothing published, so it goes out
  // again in full.
  handshake();
  sent = peer().readAll<platform::PushTopicsFrame>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topics, (std::vector<std::string>{"com.vexlo.c"}));
}

TEST_F(VPSConnectionScriptedTest, TheAnswersToASendAreCountedOnce) {
  startConnection();
  handshake();
  std::shared_ptr<RecordedSend> record = send();
  std::vector<platform::PushSendFrame> frames = peer().readAll<platform::PushSendFrame>();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].topic, "com.vexlo.t");
  EXPECT_EQ(frames[0].command, 100);
  // The device chooses the id and the server repeats it in its answers; it is the only link
  // between an answer and its send.
  const uint64_t id = frames[0].id;
  // The second accepted is a repeat, and id + 7 belongs to no send. The result with code 0 ends
  // the send, so the response with 1001 and the result with 1 come too late. What is left is one
  // accepted, one response and code 0.
  for (const platform::PushServerFrame& frame : std::vector<platform::PushServerFrame>{
           platform::PushAcceptedFrame{id}, platform::PushAcceptedFrame{id}, platform::PushResponseFrame{id, kTokenB, 0},
           platform::PushResponseFrame{id + 7, kTokenB, 0}, platform::PushResultFrame{id, 0},
           platform::PushResponseFrame{id, kTokenB, 1001}, platform::PushResultFrame{id, 1}}) {
    ASSERT_TRUE(peer().write(frame));
  }
  engine_.runReady();
  EXPECT_EQ(record->accepted, 1);
  EXPECT_EQ(record->responses, (std::vector<std::pair<hvx::Data, int64_t>>{{kTokenB, 0}}));
  EXPECT_EQ(record->resultCode(), 0);
  EXPECT_TRUE(connection_->isConnected()) << "answers the device no longer waits for are ignored";
}

TEST_F(VPSConnectionScriptedTest, SendsThatCannotGoEndAtOnceWithTheirCode) {
  startConnection();
  // The socket is open but no welcome has come, and that still counts as not connected: the send
  // fails at once and is not kept for later.
  std::shared_ptr<RecordedSend> early = send();
  EXPECT_EQ(early->errorCode(), VPSErrorCode::kNotConnected);

  handshake();
  // The data alone is as long as a whole frame body may be, so together with the other fields the
  // frame is too large to encode.
  std::shared_ptr<RecordedSend> huge = send({{"t", kTokenB}, {"P", hvx::Data(platform::PushFrameLimits::kMaxBodyLength, 1)}});
  EXPECT_EQ(huge->errorCode(), VPSErrorCode::kCannotSend);
  // Nothing of the oversized send reached the socket, so the connection stays usable.
  EXPECT_TRUE(peer().readAll<platform::PushSendFrame>().empty());
  EXPECT_EQ(early->outcomes[0].error->domain(), kVPSErrorDomain);
}

TEST_F(VPSConnectionScriptedTest, ACancelledSendHearsNothingMore) {
  startConnection();
  handshake();
  std::shared_ptr<RecordedSend> record = send();
  const uint64_t id = peer().readAll<platform::PushSendFrame>().at(0).id;
  ASSERT_TRUE(peer().write(platform::PushAcceptedFrame{id}));
  engine_.runReady();
  // Written but not yet read by the device: the engine runs only after the cancel, so the response
  // arrives for a send that is already gone.
  ASSERT_TRUE(peer().write(platform::PushResponseFrame{id, kTokenB, 0}));
  connection_->cancelSend(lastSendId_);
  engine_.runReady();
  // The result and then the loss of the connection would each end an open send; neither may reach
  // a cancelled one.
  ASSERT_TRUE(peer().write(platform::PushResultFrame{id, 0}));
  engine_.runReady();
  peer().close();
  engine_.runReady();
  // The accepted from before the cancel stays counted; there is no outcome at all, not even an
  // error for the cancel.
  EXPECT_EQ(record->accepted, 1);
  EXPECT_TRUE(record->responses.empty());
  EXPECT_TRUE(record->outcomes.empty());
}

TEST_F(VPSConnectionScriptedTest, ALostConnectionEndsEachOpenSendOnce) {
  startConnection();
  handshake();
  std::shared_ptr<RecordedSend> first = send();
  std::shared_ptr<RecordedSend> second = send();
  ASSERT_EQ(peer().readAll<platform::PushSendFrame>().size(), 2u);
  peer().close();
  engine_.runReady();
  // A new connection is brought up before the check, to show that open sends are not carried over
  // to it: they ended with the old one.
  handshake();
  EXPECT_EQ(first->errorCode(), VPSErrorCode::kConnectionLost);
  EXPECT_EQ(second->errorCode(), VPSErrorCode::kConnectionLost);
}

TEST_F(VPSConnectionScriptedTest, PushesAndNoticesReachTheObserverWithTheirContext) {
  startConnection();
  handshake();
  // The context is built from these fields: "e" gives the server time, and 3 under "H" sets both
  // storage flags. The message itself is passed on whole.
  const hvx::ValueDictionary message{{"c", 100}, {"sP", "mailto:a@example.com"}, {"t", kTokenB}, {"e", 1700000000123},
                                     {"H", 3}};
  ASSERT_TRUE(peer().write(platform::PushMessageFrame{42, "com.vexlo.t", message}));
  ASSERT_TRUE(peer().write(platform::PushPendingFrame{"com.vexlo.p"}));
  ASSERT_TRUE(peer().write(platform::PushNothingStoredFrame{"com.vexlo.n"}));
  engine_.runReady();
  ASSERT_EQ(observer_->pushes.size(), 1u);
  const VPSIncomingPush& push = observer_->pushes[0];
  EXPECT_EQ(push.topic, "com.vexlo.t");
  EXPECT_EQ(push.fromID, "mailto:a@example.com");
  EXPECT_EQ(push.message, message);
  EXPECT_EQ(push.messageContext, (hvx::ValueDictionary{{kVPSMessageContextMessageIDKey, 42},
                                                       {kVPSMessageContextServerTimeKey, 1700000000123},
                                                       {kVPSMessageContextFromStorageKey, true},
                                                       {kVPSMessageContextLastFromStorageKey, true}}));
  EXPECT_EQ(observer_->pending, (std::vector<std::string>{"com.vexlo.p"}));
  EXPECT_EQ(observer_->nothingStored, (std::vector<std::string>{"com.vexlo.n"}));
  std::vector<platform::PushAckFrame> acks = peer().readAll<platform::PushAckFrame>();
  // Only the message is acknowledged, by its frame id 42; the pending and nothing-stored notices
  // get no ack.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].id, 42u);
}

TEST_F(VPSConnectionScriptedTest, AnAcknowledgementAfterTheConnectionEndedIsNotSentOnTheNextOne) {
  // The observer now keeps the acknowledge callbacks instead of calling them, so the test can
  // choose the moment.
  observer_->acknowledgePushes = false;
  startConnection();
  handshake();
  ASSERT_TRUE(peer().write(platform::PushMessageFrame{7, "com.vexlo.t", {{"c", 100}}}));
  engine_.runReady();
  ASSERT_EQ(observer_->unacknowledged.size(), 1u);
  peer().close();
  engine_.runReady();
  handshake();
  // The callback belongs to the connection that brought the push. Called late, and even twice, it
  // sends nothing on the next one, where the server has not pushed id 7.
  observer_->unacknowledged[0]();
  observer_->unacknowledged[0]();
  engine_.runReady();
  EXPECT_TRUE(peer().readAll<platform::PushAckFrame>().empty());
}

TEST_F(VPSConnectionScriptedTest, FramesOutOfTurnEndTheAttempt) {
  startConnection();
  // A push before the challenge: the device accepts frames only in the order of the handshake.
  ASSERT_TRUE(peer().write(platform::PushMessageFrame{1, "com.vexlo.t", {}}));
  engine_.runReady();
  // closed() is updated only by read(), so the socket has to be read first. peer() is already the
  // retry here, hence front().
  peers_.front().read();
  EXPECT_TRUE(peers_.front().closed());
  EXPECT_EQ(peers_.size(), 2u) << "retried at once";

  handshake();
  ASSERT_TRUE(peer().write(platform::PushWelcomeFrame{kTokenA, kCertificate, 4096, 16384}));
  engine_.runReady();
  EXPECT_FALSE(connection_->isConnected()) << "a second welcome ends the connection";
}

TEST_F(VPSConnectionScriptedTest, TheWelcomeGivesTheMessageSizes) {
  startConnection();
  EXPECT_EQ(connection_->maxMessageSize(), VPSConnection::kDefaultMaxMessageSize);
  ASSERT_TRUE(challenge());
  // Two different sizes, neither of them a default, so that swapped or ignored values would show.
  ASSERT_TRUE(peer().write(platform::PushWelcomeFrame{kTokenA, kCertificate, 2000, 9000}));
  engine_.runReady();
  EXPECT_EQ(connection_->maxMessageSize(), 2000);
  EXPECT_EQ(connection_->maxLargeMessageSize(), 9000);
}

// ---- time ----

TEST_F(VPSConnectionScriptedTest, FailedAttemptsAreRetriedAtOnceThenAfterOneSecondDoublingToSixty) {
  refuse_ = true;
  startConnection();
  // Ten waits add up to 243 s (0+1+2+4+8+16+32+60+60+60), so 400 leaves room without hiding a
  // missing attempt.
  advanceUntilAttempts(11, 400);
  ASSERT_EQ(attempts_.size(), 11u);
  std::vector<double> delays;
  for (size_t i = 1; i < attempts_.size(); ++i) delays.push_back(attempts_[i] - attempts_[i - 1]);
  // Eleven attempts leave ten gaps. After 32 doubling would give 64, which is cut to 60. The waits
  // are whole virtual seconds, so comparing doubles for equality works.
  EXPECT_EQ(delays, (std::vector<double>{0, 1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(connection_->state().consecutiveFailures, 11);

  // A welcomed connection that stays up resets the delays: the next loss is retried at once,
  // then after 1 s.
  refuse_ = false;
  advanceUntilAttempts(12, 61);
  // The twelfth attempt gets a socket. The welcome alone does not clear the count; only staying up
  // for kStableConnectionSeconds does.
  handshake();
  ASSERT_TRUE(connection_->isConnected());
  EXPECT_EQ(connection_->state().consecutiveFailures, 11) << "not yet stable";
  engine_.advance(VPSConnection::kStableConnectionSeconds);
  ASSERT_TRUE(connection_->isConnected());
  EXPECT_EQ(connection_->state().consecutiveFailures, 0);
  // Set before the close, so that the immediate retry fails as well and the following delays can
  // be measured.
  refuse_ = true;
  const size_t before = attempts_.size();
  const double lostAt = engine_.monotonicNow();
  peer().close();
  engine_.runReady();
  advanceUntilAttempts(before + 3, 10);
  ASSERT_EQ(attempts_.size(), before + 3);
  // The new series starts over with 0, 1 and 2 s instead of going on at 60.
  EXPECT_EQ(attempts_[before] - lostAt, 0);
  EXPECT_EQ(attempts_[before + 1] - attempts_[before], 1);
  EXPECT_EQ(attempts_[before + 2] - attempts_[before + 1], 2);
}

TEST_F(VPSConnectionScriptedTest, AServerThatWelcomesAndDropsAtOnceIsRetriedWithGrowingDelays) {
  startConnection();
  std::vector<double> delays;
  for (int round = 0; round < 6; ++round) {
    const size_t before = attempts_.size();
    handshake();
    ASSERT_TRUE(connection_->isConnected());
    const double lostAt = engine_.monotonicNow();
    // Closed in the same virtual instant as the welcome, so the connection never becomes stable
    // and the failure count keeps growing: round 0 retries after 0 s, round 1 after 1 s, round 5
    // after 16 s. Otherwise such a server would be called again without any pause.
    peer().close();
    engine_.runReady();
    advanceUntilAttempts(before + 1, 120);
    ASSERT_EQ(attempts_.size(), before + 1);
    delays.push_back(attempts_.back() - lostAt);
  }
  EXPECT_EQ(delays, (std::vector<double>{0, 1, 2, 4, 8, 16}));
}

TEST_F(VPSConnectionScriptedTest, AServerThatWelcomesTooLateIsLeft) {
  startConnection();
  ASSERT_TRUE(challenge());
  // Half a second short of the limit the device still waits. The other half reaches it exactly,
  // and the time up to the welcome is what counts: the hello already sent does not extend it.
  engine_.advance(VPSConnection::kHandshakeTimeout - 0.5);
  EXPECT_EQ(peers_.size(), 1u);
  engine_.advance(0.5);
  peers_.front().read();
  EXPECT_TRUE(peers_.front().closed());
  // Giving up counts as the first failure, so the next attempt follows without delay.
  EXPECT_EQ(peers_.size(), 2u);
}

TEST_F(VPSConnectionScriptedTest, AServerThatStopsAnsweringIsNoticedByTheKeepAlive) {
  startConnection();
  handshake();
  std::shared_ptr<RecordedSend> open = send();
  // Takes the send off the socket; from here on the server stays silent.
  peer().read();

  engine_.advance(VPSConnection::kKeepAliveInterval - 0.5);
  EXPECT_TRUE(peer().readAll<platform::PushPingFrame>().empty());
  // The first half second short of the interval brought no ping; now the interval is complete and
  // exactly one goes out.
  engine_.advance(0.5);
  EXPECT_EQ(peer().readAll<platform::PushPingFrame>().size(), 1u);
  engine_.advance(VPSConnection::kKeepAliveTimeout - 0.5);
  EXPECT_TRUE(connection_->isConnected());
  EXPECT_TRUE(open->outcomes.empty());

  // The ping has now waited the full kKeepAliveTimeout without a pong, so the device closes its
  // end itself.
  engine_.advance(0.5);
  EXPECT_FALSE(connection_->isConnected());
  EXPECT_EQ(observer_->connections, (std::vector<bool>{true, false}));
  // An open send ends with kTimedOut here, unlike the kConnectionLost it gets when the server
  // closes the socket.
  EXPECT_EQ(open->errorCode(), VPSErrorCode::kTimedOut);
  peers_.front().read();
  EXPECT_TRUE(peers_.front().closed());
  EXPECT_EQ(peers_.size(), 2u) << "the reconnect starts at once";
}

TEST_F(VPSConnectionScriptedTest, AnAnsweredKeepAliveKeepsTheConnection) {
  startConnection();
  handshake();
  for (int round = 0; round < 3; ++round) {
    engine_.advance(VPSConnection::kKeepAliveInterval);
    std::vector<platform::PushPingFrame> pings = peer().readAll<platform::PushPingFrame>();
    // Also guards pings[0] below.
    ASSERT_EQ(pings.size(), 1u) << round;
    engine_.advance(VPSConnection::kKeepAliveTimeout - 1);
    // The pong repeats the id of the ping it answers, one second before that ping would time out.
    ASSERT_TRUE(peer().write(platform::PushPongFrame{pings[0].id}));
    engine_.runReady();
  }
  // Long enough for the last ping's deadline to pass; as it was answered, the deadline no longer
  // ends the connection.
  engine_.advance(VPSConnection::kKeepAliveTimeout);
  EXPECT_TRUE(connection_->isConnected());
  EXPECT_EQ(peers_.size(), 1u);
}

TEST_F(VPSConnectionScriptedTest, AFrameFromTheServerPutsTheNextKeepAliveOff) {
  startConnection();
  handshake();
  constexpr double kHeardAfter = 20;
  engine_.advance(kHeardAfter);
  ASSERT_TRUE(peer().write(platform::PushPongFrame{0}));
  engine_.runReady();

  engine_.advance(VPSConnection::kKeepAliveInterval - 0.5);
  EXPECT_TRUE(peer().readAll<platform::PushPingFrame>().empty()) << "counted from the handshake, not the frame";
  engine_.advance(0.5);
  EXPECT_EQ(peer().readAll<platform::PushPingFrame>().size(), 1u);
  EXPECT_TRUE(connection_->isConnected());
}

// ---- the push handler over the connection ----

class CheckingListener : public HVXPushHandlerDelegate {
 public:
  // `onPush` runs inside the push callback, after the push is counted, so a test can look at the
  // socket in the middle of a delivery; nullptr gives a listener that only counts.
  explicit CheckingListener(std::function<void()> onPush) : onPush_(std::move(onPush)) {}
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>&,
                                                            const hvx::ValueDictionary&, const std::string&,
                                                            const std::optional<std::string>&,
                                                            const hvx::ValueDictionary&) override {
    ++pushes;
    if (onPush_) onPush_();
  }
  void handlerPushTokenChanged(const std::shared_ptr<HVXPushHandler>&, const std::optional<hvx::Data>& token) override {
    tokens.push_back(token);
  }
  int pushes = 0;
  std::vector<std::optional<hvx::Data>> tokens;

 private:
  std::function<void()> onPush_;
};

class PushHandlerOverConnectionTest : public VPSConnectionScriptedTest {
 protected:
  void SetUp() override {
    VPSConnectionScriptedTest::SetUp();
    // Made but not started, so a test can add its listeners before the first frame arrives.
    connection_ = makeConnection();
    handler_->useConnection(connection_);  // the handler becomes the observer
  }
  // Built directly and not taken from the shared instances, so there is nothing to reset after a
  // test.
  std::shared_ptr<HVXPushHandler> handler_ = std::make_shared<HVXPushHandler>("com.vexlo.test.vps");
};

TEST_F(PushHandlerOverConnectionTest, APushIsAcknowledgedOnlyOnceEveryListenerHasBeenHandedIt) {
  size_t acksSeenByListeners = 0;
  // Counts the acks already on the socket when a listener is called; an ack sent before both had
  // the push would be seen by the later one.
  auto check = [&] { acksSeenByListeners += peer().readAll<platform::PushAckFrame>().size(); };
  auto first = std::make_shared<CheckingListener>(check);
  auto second = std::make_shared<CheckingListener>(check);
  auto other = std::make_shared<CheckingListener>(nullptr);
  // The first two listeners have a queue each, so the push is handed over in two separate steps
  // and the ack has to wait for both. The third takes the topic but not the command, and must not
  // hold up the ack.
  handler_->addListenerTopicsCommandsQueue(first, {"com.vexlo.t"}, {100}, platform::Queue::serial("com.vexlo.test.one"));
  handler_->addListenerTopicsCommandsQueue(second, {"com.vexlo.t"}, {100}, platform::Queue::serial("com.vexlo.test.two"));
  handler_->addListenerTopicsCommandsQueue(other, {"com.vexlo.t"}, {200}, platform::Queue::main());
  connection_->start();
  engine_.runReady();
  handshake();
  EXPECT_EQ(first->tokens, (std::vector<std::optional<hvx::Data>>{kTokenA}));
  // Three listeners ask for the same topic, which still makes a single topics frame.
  ASSERT_EQ(peer().readAll<platform::PushTopicsFrame>().size(), 1u) << "the union goes to the connection";

  ASSERT_TRUE(peer().write(platform::PushMessageFrame{5, "com.vexlo.t", {{"c", 100}}}));
  engine_.runReady();
  EXPECT_EQ(first->pushes, 1);
  EXPECT_EQ(second->pushes, 1);
  EXPECT_EQ(other->pushes, 0);
  EXPECT_EQ(acksSeenByListeners, 0u);
  std::vector<platform::PushAckFrame> acks = peer().readAll<platform::PushAckFrame>();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].id, 5u);

  // A push of a topic no listener takes yet, with a command one takes, is kept unacknowledged
  // while that listener sets up for the topic: the server keeps it.
  handler_->setTopicsBeingSetUpForListener({"com.vexlo.u"}, first.get());
  ASSERT_TRUE(peer().write(platform::PushMessageFrame{6, "com.vexlo.u", {{"c", 100}}}));
  engine_.runReady();
  // The sum is unchanged from the first push: id 6 went to nobody.
  EXPECT_EQ(first->pushes + second->pushes + other->pushes, 2);
  EXPECT_TRUE(peer().readAll<platform::PushAckFrame>().empty());
  EXPECT_EQ(handler_->heldPushCount(), 1u);
}

// The daemon's topic for a service comes only once the service's account is registered, and
// may go and come back; a push that arrives in between waits for it instead of being lost.
TEST_F(PushHandlerOverConnectionTest, APushOnATopicBeingSetUpWaitsUnacknowledgedUntilOneTakesIt) {
  auto daemon = std::make_shared<CheckingListener>(nullptr);
  auto other = std::make_shared<CheckingListener>(nullptr);
  // Takes commands but no topic yet. Together with the topic being set up, that is what makes the
  // handler hold a push instead of dropping it.
  handler_->addListenerTopicsCommandsQueue(daemon, {}, {227, 228}, platform::Queue::main());
  handler_->setTopicsBeingSetUpForListener({"com.vexlo.t"}, daemon.get());
  handler_->addListenerTopicsCommandsQueue(other, {"com.vexlo.o"}, {100}, platform::Queue::main());
  connection_->start();
  engine_.runReady();
  handshake();

  ASSERT_TRUE(peer().write(platform::PushMessageFrame{11, "com.vexlo.t", {{"c", 227}}}));
  ASSERT_TRUE(peer().write(platform::PushMessageFrame{12, "com.vexlo.t", {{"c", 228}}}));
  engine_.runReady();
  EXPECT_EQ(daemon->pushes, 0);
  EXPECT_TRUE(peer().readAll<platform::PushAckFrame>().empty());
  // Both commands are the daemon's, only the topic is not taken yet, so both pushes wait and the
  // server has no ack for either.
  EXPECT_EQ(handler_->heldPushCount(), 2u);
  EXPECT_GT(handler_->heldPushBytes(), 0u);

  // Another listener's change hands on nothing; the daemon's topic hands on what it takes.
  handler_->setTopicsForListener({"com.vexlo.o", "com.vexlo.p"}, other.get());
  engine_.runReady();
  EXPECT_EQ(other->pushes, 0);
  // Narrowed before the topic arrives, so that one change lets only id 11 through and leaves id
  // 12, with command 228, waiting.
  handler_->setCommandsForListener({227}, daemon.get());
  handler_->setTopicsForListener({"com.vexlo.t"}, daemon.get());
  engine_.runReady();
  EXPECT_EQ(daemon->pushes, 1);
  std::vector<platform::PushAckFrame> acks = peer().readAll<platform::PushAckFrame>();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].id, 11u);
  // The other waits for its command to come back.
  EXPECT_EQ(handler_->heldPushCount(), 1u);
  handler_->setCommandsForListener({227, 228}, daemon.get());
  engine_.runReady();
  // A change of commands looks through the waiting pushes just as a change of topics does.
  EXPECT_EQ(daemon->pushes, 2);
  acks = peer().readAll<platform::PushAckFrame>();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].id, 12u);
  EXPECT_EQ(handler_->heldPushCount(), 0u);
  // The byte count goes back to zero with the last push; bytes left over would shrink the room for
  // later ones.
  EXPECT_EQ(handler_->heldPushBytes(), 0u);
}

// A push nobody takes or sets up for is acknowledged and dropped: kept, the server would push it
// again at every connection and its store for the device would fill up.
TEST_F(PushHandlerOverConnectionTest, APushNoListenerTakesOrSetsUpForIsAcknowledgedAndDropped) {
  auto daemon = std::make_shared<CheckingListener>(nullptr);
  handler_->addListenerTopicsCommandsQueue(daemon, {"com.vexlo.t"}, {227}, platform::Queue::main());
  handler_->setTopicsBeingSetUpForListener({"com.vexlo.s"}, daemon.get());
  connection_->start();
  engine_.runReady();
  handshake();
  struct Case {
    uint64_t id;
    const char* topic;
    hvx::ValueDictionary message;
    const char* why;
  };
  // A push is held only if one listener both takes its command and is setting up its topic. In the
  // first, third and fourth case the topic is not being set up, in the second nobody takes the
  // command.
  const Case cases[] = {
      {1, "com.vexlo.t", {{"c", 999}}, "an invented command on a taken topic"},
      {2, "com.vexlo.s", {{"c", 999}}, "an invented command on a topic being set up"},
      {3, "com.vexlo.x", {{"c", 227}}, "a taken command on a topic nobody has"},
      {4, "com.vexlo.t", {{"U", "no command"}}, "no command at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(peer().write(platform::PushMessageFrame{c.id, c.topic, c.message}));
    // Run after each push, so that the ack read below belongs to this case and not to another.
    engine_.runReady();
    std::vector<platform::PushAckFrame> acks = peer().readAll<platform::PushAckFrame>();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].id, c.id);
  }
  EXPECT_EQ(daemon->pushes, 0);
  EXPECT_EQ(handler_->heldPushCount(), 0u);
}

// Before the daemon adds its listener nothing is set up yet: what comes waits for it.
TEST_F(PushHandlerOverConnectionTest, BeforeAnyListenerCameEveryPushWaits) {
  // Started with no listener at all, so there are no commands or topics yet by which to call a
  // push unwanted.
  connection_->start();
  engine_.runReady();
  handshake();
  ASSERT_TRUE(peer().write(platform::PushMessageFrame{7, "com.vexlo.t", {{"c", 227}}}));
  engine_.runReady();
  EXPECT_TRUE(peer().readAll<platform::PushAckFrame>().empty());
  EXPECT_EQ(handler_->heldPushCount(), 1u);
  auto daemon = std::make_shared<CheckingListener>(nullptr);
  // Adding a listener goes through the waiting pushes too; no separate topic change is needed.
  handler_->addListenerTopicsCommandsQueue(daemon, {"com.vexlo.t"}, {227}, platform::Queue::main());
  engine_.runReady();
  EXPECT_EQ(daemon->pushes, 1);
  // The ack follows once the push has been handed on, not when it was received.
  EXPECT_EQ(peer().readAll<platform::PushAckFrame>().size(), 1u);
}

TEST_F(PushHandlerOverConnectionTest, WaitingPushesAreLetGoUnacknowledgedWhenTheConnectionEndsOrTooManyWait) {
  auto daemon = std::make_shared<CheckingListener>(nullptr);
  handler_->addListenerTopicsCommandsQueue(daemon, {}, {227}, platform::Queue::main());
  handler_->setTopicsBeingSetUpForListener({"com.vexlo.t"}, daemon.get());
  connection_->start();
  engine_.runReady();
  handshake();
  // One more than may wait, so that exactly one has to go.
  const uint64_t total = HVXPushHandler::kMaxHeldPushes + 1;
  for (uint64_t id = 1; id <= total; ++id) {
    ASSERT_TRUE(peer().write(platform::PushMessageFrame{id, "com.vexlo.t", {{"c", 227}}}));
  }
  engine_.runReady();
  EXPECT_EQ(handler_->heldPushCount(), HVXPushHandler::kMaxHeldPushes) << "the oldest was let go";
  // Neither the waiting pushes nor the one let go is acknowledged, so the server still has them
  // all.
  EXPECT_TRUE(peer().readAll<platform::PushAckFrame>().empty());

  // The server pushes them again on the next connection; the old ones are not handed on.
  peer().close();
  engine_.runReady();
  // The hold is emptied with the connection, as acks for its pushes could no longer be sent.
  // Keeping them would also hand them on twice once the server pushes them again.
  EXPECT_EQ(handler_->heldPushCount(), 0u);
  EXPECT_EQ(handler_->heldPushBytes(), 0u);
  handshake();
  handler_->setTopicsForListener({"com.vexlo.t"}, daemon.get());
  engine_.runReady();
  EXPECT_EQ(daemon->pushes, 0);
  // The same id as before: having been let go once does not make it a duplicate, so it is
  // delivered and acknowledged as usual.
  ASSERT_TRUE(peer().write(platform::PushMessageFrame{1, "com.vexlo.t", {{"c", 227}}}));
  engine_.runReady();
  EXPECT_EQ(daemon->pushes, 1);
  std::vector<platform::PushAckFrame> acks = peer().readAll<platform::PushAckFrame>();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].id, 1u);
}

// Large pushes fill the hold by their bytes long before their count: the oldest go first, and
// one larger than the whole hold is never kept.
TEST_F(PushHandlerOverConnectionTest, WaitingPushesAreBoundedByTheirBytes) {
  auto daemon = std::make_shared<CheckingListener>(nullptr);
  handler_->addListenerTopicsCommandsQueue(daemon, {}, {227}, platform::Queue::main());
  handler_->setTopicsBeingSetUpForListener({"com.vexlo.t"}, daemon.get());
  connection_->start();
  engine_.runReady();
  handshake();
  // Small enough for one write into the socket pair; 64 of them are well above the bound.
  const hvx::Data body(96 * 1024, 0x42);
  const uint64_t total = 64;
  for (uint64_t id = 1; id <= total; ++id) {
    ASSERT_TRUE(peer().write(platform::PushMessageFrame{id, "com.vexlo.t", {{"c", 227}, {"P", body}}}));
    // Run after each frame to empty the socket: write() does not block and fails unless the whole
    // frame fits.
    engine_.runReady();
    EXPECT_LE(handler_->heldPushBytes(), HVXPushHandler::kMaxHeldPushBytes) << id;
  }
  // Rounded down to whole bodies. The few bytes around a body count as well, so this holds as long
  // as they add up to less than the room left over.
  const size_t fit = HVXPushHandler::kMaxHeldPushBytes / body.size();
  EXPECT_EQ(handler_->heldPushCount(), fit);
  // The handler counts at least the bodies themselves, so the bound covers the memory that
  // matters.
  EXPECT_GE(handler_->heldPushBytes(), fit * body.size());
  EXPECT_TRUE(peer().readAll<platform::PushAckFrame>().empty()) << "what is let go is not acknowledged";
  EXPECT_NE(handler_->stateDescription().find("held bytes " + std::to_string(handler_->heldPushBytes())),
            std::string::npos)
      << handler_->stateDescription();

  // The newest are the ones kept.
  handler_->setTopicsForListener({"com.vexlo.t"}, daemon.get());
  engine_.runReady();
  std::vector<platform::PushAckFrame> acks = peer().readAll<platform::PushAckFrame>();
  ASSERT_EQ(acks.size(), fit);
  // The oldest were let go, which leaves the last `fit` ids in their order of arrival: with a fit
  // of 10 they would be 55 to 64.
  EXPECT_EQ(acks.front().id, total - fit + 1);
  EXPECT_EQ(acks.back().id, total);
}

TEST_F(PushHandlerOverConnectionTest, AWaitingPushIsLetGoOnceItsTimeIsUp) {
  auto daemon = std::make_shared<CheckingListener>(nullptr);
  handler_->addListenerTopicsCommandsQueue(daemon, {}, {227}, platform::Queue::main());
  handler_->setTopicsBeingSetUpForListener({"com.vexlo.t"}, daemon.get());
  connection_->start();
  engine_.runReady();
  handshake();
  ASSERT_TRUE(peer().write(platform::PushMessageFrame{1, "com.vexlo.t", {{"c", 227}}}));
  engine_.runReady();
  // Keep the connection alive with pongs while virtual time passes.
  const double lifetime = HVXPushHandler::kHeldPushLifetimeSeconds;
  // Stops one second short of the lifetime. The pings have to be answered on the way, since a
  // keep-alive timeout would end the connection and empty the hold for another reason.
  for (int second = 0; second < static_cast<int>(lifetime) - 1; ++second) {
    engine_.advance(1);
    for (const platform::PushPingFrame& ping : peer().readAll<platform::PushPingFrame>()) {
      ASSERT_TRUE(peer().write(platform::PushPongFrame{ping.id}));
    }
    engine_.runReady();
  }
  // Arrives when the first push is one second short of its lifetime, so the two can be told apart
  // by age.
  ASSERT_TRUE(peer().write(platform::PushMessageFrame{2, "com.vexlo.t", {{"c", 227}}}));
  engine_.runReady();
  EXPECT_EQ(handler_->heldPushCount(), 2u) << "just short of its time the first still waits";
  // The first push now reaches its full lifetime, while the second is one second old.
  engine_.advance(1);
  for (const platform::PushPingFrame& ping : peer().readAll<platform::PushPingFrame>()) {
    ASSERT_TRUE(peer().write(platform::PushPongFrame{ping.id}));
  }
  engine_.runReady();
  // Taking the topic hands on whatever still waits, which shows that only the second push is left.
  handler_->setTopicsForListener({"com.vexlo.t"}, daemon.get());
  engine_.runReady();
  EXPECT_EQ(daemon->pushes, 1);
  std::vector<platform::PushAckFrame> acks = peer().readAll<platform::PushAckFrame>();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].id, 2u) << "the first was let go, unacknowledged, for the next connection";
}

TEST_F(PushHandlerOverConnectionTest, TheHandlerTakesAKeptTokenWithoutAnEventAndHoldsTopicsBack) {
  startConnection();  // a first connection fills the store
  // startConnection() has replaced the fixture's connection with one that reports to observer_, so
  // handler_ plays no part in this test.
  handshake(kTokenA);
  connection_->stop();
  engine_.runReady();

  auto handler = std::make_shared<HVXPushHandler>("com.vexlo.test.other");
  std::shared_ptr<VPSConnection> later = makeConnection();
  // Set before the connection and the listener are added, so no topic can slip out in between.
  handler->setShouldWaitToSetTopics(true);
  handler->useConnection(later);
  auto listener = std::make_shared<CheckingListener>(nullptr);
  handler->addListenerTopicsCommandsQueue(listener, {"com.vexlo.t"}, {100}, platform::Queue::main());
  // Taken from the connection, which read it from the store; nothing has been started yet.
  EXPECT_EQ(handler->pushToken(), kTokenA);
  later->start();
  engine_.runReady();
  handshake(kTokenA);
  // The welcome brings the token the handler already has, so there is no change to report,
  // although the connection itself is up.
  EXPECT_TRUE(listener->tokens.empty());
  EXPECT_TRUE(handler->isConnected());
  EXPECT_TRUE(peer().readAll<platform::PushTopicsFrame>().empty()) << "held back";
  // Being connected already, the release sends the topics at once instead of waiting for the next
  // welcome.
  handler->setShouldWaitToSetTopics(false);
  engine_.runReady();
  std::vector<platform::PushTopicsFrame> sent = peer().readAll<platform::PushTopicsFrame>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topics, (std::vector<std::string>{"com.vexlo.t"}));
  EXPECT_EQ(handler->connection(), later);
}

}  // namespace
