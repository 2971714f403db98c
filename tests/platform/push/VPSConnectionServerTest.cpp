// Push connections with identities of their own, each behind its own push handler, against a
// started hvx-pushd, on the test engine: messages between them, a fan-out with an offline and
// an unknown token, the server's storage, redelivery of what was not acknowledged, and the
// server's scripted faults.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/SecureRandom.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/push/PushCodes.h"
#include "platform/push/PushServerAddress.h"
#include "platform/push/VPSError.h"
#include "platform/push/VPSMessageContext.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/push/VPSConnectionTestSupport.h"
#include "tests/platform/push/fakes/RecordingPushHandlerDelegate.h"
#include "tests/support/PushServerProcess.h"

namespace {

using RecordingListener = platform::push::testing::RecordingPushHandlerDelegate;
using ReceivedPush = RecordingListener::ReceivedPush;

using hvx::test::RecordedSend;

// Every device listens on this one topic, and connected() compares the published topics with a set
// holding exactly this entry, so a device that listened on a second topic would never count as
// connected.
constexpr const char* kTopic = "com.vexlo.private.test";
constexpr int64_t kMessageCommand = 100;
// Sent with an empty body to ask for what the server holds. The answer shows up either as stored
// pushes or as the "nothing stored" callback.
constexpr int64_t kStorageRequestCommand = 160;
// An upper limit for each wait, not a delay: a wait ends as soon as its predicate holds.
constexpr double kWait = 5;  // real seconds for anything the server does

// One device: its identity store, its connection, the handler that uses it and a listener.
struct Device {
  // Made anew for each Device and handed to its connection, so no two devices share an identity.
  std::shared_ptr<platform::MemoryPushIdentityStore> store = std::make_shared<platform::MemoryPushIdentityStore>();
  std::shared_ptr<VPSConnection> connection;
  std::shared_ptr<HVXPushHandler> handler = std::make_shared<HVXPushHandler>("com.vexlo.test.vps");
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();

  // Empty while the connection has no token. Needs connection to be set, which device() does
  // before it returns.
  hvx::Data token() const { return connection->pushToken().value_or(hvx::Data()); }
};

// Googletest builds a new fixture for each test, so no stored message or scripted fault carries
// over. Devices are locals of the test bodies and are therefore gone before the server and the
// engine are torn down.
class VPSConnectionServerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server_.start()) << "hvx-pushd did not come up"; }

  bool until(const std::function<bool()>& predicate) { return engine_.runUntil(predicate, kWait); }

  // A device connected to the server, listening on kTopic for kMessageCommand.
  std::unique_ptr<Device> device() {
    auto made = std::make_unique<Device>();
    const platform::PushServerAddress address{"127.0.0.1", server_.pushPort()};
    // The address is captured by value because the connection keeps this connector for later; a
    // reference would dangle once device() returns.
    made->connection = VPSConnection::create(
        [address](std::string* error) { return platform::startPushServerConnect(address, error); },
        address.description(), made->store, platform::Queue::main());
    made->handler->useConnection(made->connection);
    // The listener is registered before start(), so the topic is already known when the connection
    // comes up.
    made->handler->addListenerTopicsCommandsQueue(made->listener, {kTopic}, {kMessageCommand}, platform::Queue::main());
    made->connection->start();
    // EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns one. After a timeout the failure is recorded and the device is still handed
    // back.
    EXPECT_TRUE(connected(*made));
    return made;
  }

  // Connected, with its topics given to the server.
  bool connected(Device& device) {
    return until([&] {
      return device.connection->isConnected() &&
             device.connection->state().publishedTopics == VPSConnection::Topics{kTopic};
    });
  }

  // Returns at once with a record that the send's callbacks go on filling, so wait with finished()
  // before reading the result. Each call overwrites lastSendId_; a test that needs the id must
  // copy it before the next send.
  std::shared_ptr<RecordedSend> send(Device& from, hvx::ValueDictionary body, int64_t command = kMessageCommand) {
    auto record = std::make_shared<RecordedSend>();
    lastSendId_ = from.connection->sendCommand(kTopic, command, std::move(body), RecordedSend::into(record));
    return record;
  }

  // An outcome closes a send, while acceptance and per-token responses do not. For a send whose
  // response is withheld this would use up the whole wait and return false.
  bool finished(const std::shared_ptr<RecordedSend>& record) {
    return until([&] { return !record->outcomes.empty(); });
  }

  // A message to one token, from "mailto:a@example.com".
  static hvx::ValueDictionary messageTo(const hvx::Data& token) {
    // On the way out "t" names the recipient; in the push that arrives, the same key holds the
    // sender's token.
    return {{"t", token}, {"sP", "mailto:a@example.com"}, {"P", hvx::Data{1, 2, 3}}};
  }

  // Declared before server_, so it is built first and destroyed last.
  platform::TestEngine engine_;
  hvx::test::PushServerProcess server_{HVX_PUSHD};
  uint64_t lastSendId_ = 0;
};

TEST_F(VPSConnectionServerTest, TwoDevicesGetTheirOwnTokensAndAMessageReachesTheOtherListener) {
  std::unique_ptr<Device> a = device();
  std::unique_ptr<Device> b = device();
  // Rules out the empty token that token() gives when there is none; without this, one missing
  // token would still pass the inequality below.
  ASSERT_EQ(a->token().size(), 32u);
  EXPECT_NE(a->token(), b->token());
  std::optional<hvx::ValueDictionary> listed = server_.device(b->token());
  ASSERT_TRUE(listed);
  EXPECT_EQ(hvx::Value(*listed).get<bool>("connected"), true);

  std::shared_ptr<RecordedSend> record = send(*a, messageTo(b->token()));
  ASSERT_TRUE(finished(record));
  EXPECT_EQ(record->accepted, 1);
  EXPECT_EQ(record->responses, (std::vector<std::pair<hvx::Data, int64_t>>{{b->token(), 0}}));
  EXPECT_EQ(record->resultCode(), 0);

  // The sender's answer and the push travel over different connections, so a finished send does
  // not mean that b's listener has been called yet.
  ASSERT_TRUE(until([&] { return !b->listener->pushes.empty(); }));
  const ReceivedPush& push = b->listener->pushes[0];
  EXPECT_EQ(push.topic, kTopic);
  EXPECT_EQ(push.fromID, "mailto:a@example.com");
  EXPECT_EQ(hvx::Value(push.message).get<hvx::Data>("t"), a->token()) << "the sender's token";
  EXPECT_EQ(hvx::Value(push.message).get<int64_t>("c"), kMessageCommand);
  const std::optional<int64_t> serverTime = hvx::Value(push.message).get<int64_t>("e");
  // Without this, a time missing from both the message and the context would compare equal below
  // and pass.
  ASSERT_TRUE(serverTime);
  const hvx::Value context(push.context);
  EXPECT_GT(context.get<int64_t>(kVPSMessageContextMessageIDKey).value_or(0), 0);
  EXPECT_EQ(context.get<int64_t>(kVPSMessageContextServerTimeKey), serverTime);
  EXPECT_EQ(context.get<bool>(kVPSMessageContextFromStorageKey), false);
  EXPECT_EQ(context.get<bool>(kVPSMessageContextLastFromStorageKey), false);
  EXPECT_TRUE(a->listener->pushes.empty());

  // Handed over, so acknowledged: the server holds nothing more for b.
  EXPECT_TRUE(until([&] { return server_.storedMessages(b->token()).empty(); }));
}

TEST_F(VPSConnectionServerTest, AFanOutToAConnectedAnOfflineAndAnUnknownTokenAndTheOfflineDrain) {
  std::unique_ptr<Device> a = device();
  std::unique_ptr<Device> b = device();
  std::unique_ptr<Device> away = device();
  const hvx::Data awayToken = away->token();
  away->connection->stop();
  // stop() returning does not show that the server has noticed. Sending before it lists the device
  // as offline could miss the storage path this test is about.
  ASSERT_TRUE(until([&] {
    std::optional<hvx::ValueDictionary> listed = server_.device(awayToken);
    return listed && hvx::Value(*listed).get<bool>("connected") == false;
  }));
  // As long as a real token, so its length is not what sets it apart.
  const hvx::Data unknown = hvx::crypto::secureRandomBytes(32).value();

  hvx::Value::Array targets{hvx::Value(hvx::ValueDictionary{{"t", b->token()}}),
                            hvx::Value(hvx::ValueDictionary{{"t", awayToken}}),
                            hvx::Value(hvx::ValueDictionary{{"t", unknown}})};
  std::shared_ptr<RecordedSend> record =
      send(*a, {{"dtl", hvx::Value(std::move(targets))}, {"sP", "mailto:a@example.com"}, {"P", hvx::Data{9}}});
  ASSERT_TRUE(finished(record));
  EXPECT_EQ(record->accepted, 1);
  // Compared as an ordered list: one response per target, in the order the targets were given.
  EXPECT_EQ(record->responses, (std::vector<std::pair<hvx::Data, int64_t>>{
                                   {b->token(), 0}, {awayToken, 0}, {unknown, platform::PushCodes::kUnknownToken}}));
  EXPECT_EQ(record->outcomes.size(), 1u);
  // The send as a whole ends with 0 although the third target was refused. With a single target,
  // the target's code becomes the result, as the scripted codes test shows.
  EXPECT_EQ(record->resultCode(), 0);
  ASSERT_TRUE(until([&] { return b->listener->pushes.size() == 1; }));
  EXPECT_EQ(server_.storedMessages(awayToken).size(), 1u);

  // Back online: "pending", then the stored message for a 160, then "nothing stored".
  away->connection->start();
  ASSERT_TRUE(until([&] { return !away->listener->pending.empty(); }));
  EXPECT_EQ(away->listener->pending, (std::vector<std::string>{kTopic}));
  // Reconnecting brings only the announcement; the message itself waits for the storage request.
  EXPECT_TRUE(away->listener->pushes.empty());
  std::shared_ptr<RecordedSend> drain = send(*away, {}, kStorageRequestCommand);
  ASSERT_TRUE(until([&] { return away->listener->pushes.size() == 1; }));
  const ReceivedPush& stored = away->listener->pushes[0];
  EXPECT_EQ(hvx::Value(stored.message).get<int64_t>("H"), 3);
  EXPECT_EQ(hvx::Value(stored.context).get<bool>(kVPSMessageContextFromStorageKey), true);
  EXPECT_EQ(hvx::Value(stored.context).get<bool>(kVPSMessageContextLastFromStorageKey), true);
  EXPECT_EQ(hvx::Value(stored.message).get<hvx::Data>("t"), a->token());
  EXPECT_EQ(drain->resultCode(), 0);
  EXPECT_TRUE(away->listener->nothingStored.empty());

  // The second request must come after this, or the message could still be in storage and be
  // delivered again instead of "nothing stored".
  ASSERT_TRUE(until([&] { return server_.storedMessages(awayToken).empty(); })) << "acknowledged";
  send(*away, {}, kStorageRequestCommand);
  ASSERT_TRUE(until([&] { return !away->listener->nothingStored.empty(); }));
  EXPECT_EQ(away->listener->nothingStored, (std::vector<std::string>{kTopic}));
  EXPECT_EQ(away->listener->pushes.size(), 1u);
}

TEST_F(VPSConnectionServerTest, APushNotAcknowledgedBeforeADropComesAgainAfterTheReconnect) {
  std::unique_ptr<Device> a = device();
  std::unique_ptr<Device> b = device();
  // The first hand-over drops b's connection before the acknowledgement can go out.
  b->listener->onPush = [&] {
    // Only the first hand-over is cut off. Dropping the second as well would keep its
    // acknowledgement from going out, and the storage would not empty at the end.
    if (b->listener->pushes.size() == 1) {
      EXPECT_TRUE(server_.disconnect(b->token()));
    }
  };
  ASSERT_TRUE(finished(send(*a, messageTo(b->token()))));
  ASSERT_TRUE(until([&] { return b->listener->pushes.size() == 1; }));
  // b was new and had nothing stored when it first connected, so an entry here can only come from
  // the message left unacknowledged.
  ASSERT_TRUE(until([&] { return !b->listener->pending.empty(); })) << "announced again after the reconnect";
  EXPECT_TRUE(b->connection->isConnected());
  EXPECT_EQ(server_.storedMessages(b->token()).size(), 1u);

  send(*b, {}, kStorageRequestCommand);
  ASSERT_TRUE(until([&] { return b->listener->pushes.size() == 2; }));
  // The same id both times shows one message delivered twice, not a second copy made by the
  // server.
  EXPECT_EQ(hvx::Value(b->listener->pushes[1].context).get<int64_t>(kVPSMessageContextMessageIDKey),
            hvx::Value(b->listener->pushes[0].context).get<int64_t>(kVPSMessageContextMessageIDKey));
  EXPECT_TRUE(until([&] { return server_.storedMessages(b->token()).empty(); }));
}

// ---- the server's scripted faults ----

TEST_F(VPSConnectionServerTest, ScriptedCodesPerTokenReachTheSenderAsResponseAndResult) {
  std::unique_ptr<Device> a = device();
  std::unique_ptr<Device> b = device();
  for (int64_t code : {1, 1002, 1003, 5032, 7000}) {
    SCOPED_TRACE(code);
    // Each pass replaces the code set by the one before: the second send is answered with 1002, no
    // longer with 1.
    ASSERT_TRUE(server_.setFaults(b->token(), {{"responseCode", code}}));
    std::shared_ptr<RecordedSend> record = send(*a, messageTo(b->token()));
    ASSERT_TRUE(finished(record));
    EXPECT_EQ(record->accepted, 1);
    EXPECT_EQ(record->responses, (std::vector<std::pair<hvx::Data, int64_t>>{{b->token(), code}}));
    EXPECT_EQ(record->resultCode(), code);
  }
  EXPECT_TRUE(b->listener->pushes.empty()) << "a scripted code is neither stored nor pushed";
}

TEST_F(VPSConnectionServerTest, AWithheldResponseKeepsTheSendOpenUntilACancelEndsItWithNothingAfter) {
  std::unique_ptr<Device> a = device();
  std::unique_ptr<Device> b = device();
  std::unique_ptr<Device> c = device();
  // The fault sits on the recipient's token, so a's later send to c is still answered.
  ASSERT_TRUE(server_.setFaults(b->token(), {{"withholdResponse", true}}));
  std::shared_ptr<RecordedSend> withheld = send(*a, messageTo(b->token()));
  // Copied now, because the send to c below overwrites lastSendId_.
  const uint64_t withheldId = lastSendId_;
  // The server answers a connection's sends in order: once the next one is answered, the
  // withheld one has had every answer it will get.
  ASSERT_TRUE(finished(send(*a, messageTo(c->token()))));
  EXPECT_EQ(withheld->accepted, 1);
  EXPECT_TRUE(withheld->responses.empty());
  EXPECT_TRUE(withheld->outcomes.empty());
  ASSERT_TRUE(until([&] { return b->listener->pushes.size() == 1; })) << "still stored and pushed";

  // The cancel has to come before the drop. A send still open when its connection is lost ends
  // with kConnectionLost, which would put an outcome in the record.
  a->connection->cancelSend(withheldId);
  ASSERT_TRUE(server_.disconnect(a->token()));
  // The reconnect may finish within one pass of the engine, so the drop is seen through the
  // failure it counts (the clock that would clear the count does not move here).
  ASSERT_TRUE(until([&] { return a->connection->state().consecutiveFailures > 0; }));
  ASSERT_TRUE(connected(*a));
  EXPECT_TRUE(withheld->outcomes.empty());
  // Still one acceptance, so the cancelled send was not sent again after the reconnect.
  EXPECT_EQ(withheld->accepted, 1);
}

TEST_F(VPSConnectionServerTest, AConnectionDroppedMidSendEndsEachOpenSendOnceWithTheConnectionLostError) {
  std::unique_ptr<Device> a = device();
  std::unique_ptr<Device> b = device();
  ASSERT_TRUE(server_.setFaults(b->token(), {{"withholdResponse", true}}));
  std::shared_ptr<RecordedSend> open = send(*a, messageTo(b->token()));
  // Makes sure the first send has reached the server before the drop is armed, so that it is the
  // second send that sets it off.
  ASSERT_TRUE(until([&] { return open->accepted == 1; }));
  // Set on the sender's token this time, as it is a's own connection that has to go.
  ASSERT_TRUE(server_.setFaults(a->token(), {{"dropConnection", true}}));
  std::shared_ptr<RecordedSend> dropped = send(*a, messageTo(b->token()));
  ASSERT_TRUE(finished(open));
  ASSERT_TRUE(finished(dropped));
  EXPECT_EQ(open->errorCode(), VPSErrorCode::kConnectionLost);
  EXPECT_EQ(dropped->errorCode(), VPSErrorCode::kConnectionLost);
  EXPECT_EQ(open->outcomes[0].error->domain(), kVPSErrorDomain);

  // Replaces a's faults with none, so that the new connection is not dropped as well.
  ASSERT_TRUE(server_.setFaults(a->token(), {}));
  ASSERT_TRUE(connected(*a)) << "reconnected at once";
  // The predicate never holds, so the engine runs for the full 0.2 seconds and a second outcome,
  // if there were one, has time to arrive before the counts are checked.
  engine_.runUntil([] { return false; }, 0.2);
  EXPECT_EQ(open->outcomes.size(), 1u);
  EXPECT_EQ(dropped->outcomes.size(), 1u);
}

}  // namespace
