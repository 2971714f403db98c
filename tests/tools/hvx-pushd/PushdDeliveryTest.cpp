// Routing, storage and answers: what a device sends reaches the devices it names, now or once
// they come back and ask.
#include <gtest/gtest.h>

#include "platform/crypto/SecureRandom.h"
#include "tests/tools/hvx-pushd/PushdFixture.h"

namespace hvx::test {
namespace {

using platform::PushCodes;
using platform::PushMessageFrame;

// Drives a running server with test clients and follows messages from the send, through storage,
// to the acknowledgement. A receiver listening on the topic is pushed to at once. One that is
// away, or has not published the topic, is told that something waits once it publishes, and then
// fetches it with command 160. A message stays stored until it is acknowledged, so the tests can
// look at it through the admin interface or have it delivered again on a later connection.
constexpr int64_t kYear2020Milliseconds = 1577836800000;

class PushdDeliveryTest : public PushdTest {
 protected:
  // Sends 160 for the topic and collects what comes back: the pushes, or none after "nothing stored".
  std::vector<PushMessageFrame> drain(PushTestClient& device, const std::string& topic = kTopic) {
    // answerTo() waits for a ping sent after the request, so the pushes it caused are already
    // queued and an empty list means none came, not none yet. Pushes queued before the call are
    // returned as well, while a "nothing stored" frame is left in the queue for the caller.
    const uint64_t id = device.send(topic, kStorageRequestCommand, {});
    Answer answer = answerTo(device, id);
    EXPECT_EQ(answer.accepted, 1);
    EXPECT_EQ(answer.results, std::vector<int64_t>{PushCodes::kTaken});
    std::vector<PushMessageFrame> pushes;
    while (auto push = device.takeQueued<PushMessageFrame>()) pushes.push_back(*push);
    return pushes;
  }

  // Messages fetched from storage carry "H": 1 when more follow and 3 on the last. A push
  // delivered directly has no such key, and this then returns none.
  static std::optional<int64_t> storageFlags(const PushMessageFrame& push) { return valueAt<int64_t>(push.message, "H"); }
};

TEST_F(PushdDeliveryTest, AMessageToOneTokenArrivesWithTheSendersTokenAndTheServerTime) {
  std::unique_ptr<PushTestClient> sender = device();
  std::unique_ptr<PushTestClient> receiver = device();
  const uint64_t id = sender->send(kTopic, kMessageCommand, messageTo(receiver->token(), {7, 8, 9}));

  Answer answer = answerTo(*sender, id);
  EXPECT_EQ(answer.accepted, 1);
  ASSERT_EQ(answer.responses.size(), 1u);
  // The answer names the receiver's token, which the sender used as the address, whereas the push
  // further down carries the sender's token under "t".
  EXPECT_EQ(answer.responses[0].token, receiver->token());
  EXPECT_EQ(answer.responses[0].code, PushCodes::kTaken);
  EXPECT_EQ(answer.results, std::vector<int64_t>{PushCodes::kTaken});

  std::optional<PushMessageFrame> push = receiver->waitFor<PushMessageFrame>();
  ASSERT_TRUE(push);
  EXPECT_EQ(push->topic, kTopic);
  EXPECT_EQ(valueAt<hvx::Data>(push->message, "t"), sender->token());
  // The real clock runs here, so only a lower bound can be checked. A time in seconds, around 1.7
  // billion, would fail against 1577836800000.
  EXPECT_GT(valueAt<int64_t>(push->message, "e").value_or(0), kYear2020Milliseconds);
  EXPECT_EQ(valueAt<int64_t>(push->message, "c"), kMessageCommand);
  EXPECT_EQ(valueAt<hvx::Data>(push->message, "P"), (hvx::Data{7, 8, 9}));
  EXPECT_EQ(valueAt<std::string>(push->message, "sP"), "mailto:sender@example.com");
  EXPECT_FALSE(push->message.contains("H"));

  // Delivery alone does not remove a message; it is still stored until the ack.
  EXPECT_EQ(server().storedMessages(receiver->token()).size(), 1u);
  ASSERT_TRUE(receiver->ack(push->id));
  // The server handles a connection's frames in order, so once this ping is answered the ack has
  // been handled and the store can be read.
  ASSERT_TRUE(receiver->sync());
  EXPECT_TRUE(server().storedMessages(receiver->token()).empty());
}

TEST_F(PushdDeliveryTest, AFanOutAnswersEachTokenOnceAndTheAwayDeviceFetchesItsShareLater) {
  std::unique_ptr<PushTestClient> sender = device();
  std::unique_ptr<PushTestClient> connected = device();
  std::unique_ptr<PushTestClient> away = awayDevice();
  // A random token belongs to no device, which gives the fan-out one entry that must fail.
  const hvx::Data unknown = hvx::crypto::secureRandomBytes(32).value();
  hvx::Value::Array entries{hvx::ValueDictionary{{"t", connected->token()}, {"P", hvx::Data{1}}},
                            hvx::ValueDictionary{{"t", away->token()}, {"P", hvx::Data{2}}},
                            hvx::ValueDictionary{{"t", unknown}, {"P", hvx::Data{3}}}};
  const uint64_t id = sender->send(
      kTopic, kMessageCommand,
      {{"sP", "tel:+15551230000"}, {"U", hvx::Data(16, 0xab)}, {"fcn", 1}, {"flc", 1}, {"dtl", hvx::Value(entries)}});

  // One send gives one accepted frame, one response per entry and one final result. The unknown
  // token spoils only its own response; the result is still kTaken.
  Answer answer = answerTo(*sender, id);
  EXPECT_EQ(answer.accepted, 1);
  ASSERT_EQ(answer.responses.size(), 3u);
  EXPECT_EQ(responseFor(answer, connected->token()), PushCodes::kTaken);
  EXPECT_EQ(responseFor(answer, away->token()), PushCodes::kTaken);
  EXPECT_EQ(responseFor(answer, unknown), PushCodes::kUnknownToken);
  EXPECT_EQ(answer.results, std::vector<int64_t>{PushCodes::kTaken});

  std::optional<PushMessageFrame> push = connected->waitFor<PushMessageFrame>();
  ASSERT_TRUE(push);
  EXPECT_EQ(valueAt<hvx::Data>(push->message, "P"), hvx::Data{1});
  EXPECT_EQ(valueAt<hvx::Data>(push->message, "t"), sender->token());
  EXPECT_EQ(valueAt<hvx::Data>(push->message, "U"), hvx::Data(16, 0xab));
  // The shared "U" reaches the receiver, but the keys that describe the fan-out itself do not.
  for (const char* gone : {"dtl", "fcn", "flc"}) EXPECT_FALSE(push->message.contains(gone)) << gone;

  // Back again: told of what waits once the topic is published, then fetched with 160.
  ASSERT_TRUE(away->connectAndHello(server().pushPort()));
  // awayDevice() published no topic, so hello alone must not bring a notice. The sync makes the
  // count of zero conclusive, as a notice sent by now would be queued.
  ASSERT_TRUE(away->sync());
  EXPECT_EQ(away->queuedCount<platform::PushPendingFrame>(), 0u);
  ASSERT_TRUE(away->publish({kTopic}));
  std::optional<platform::PushPendingFrame> pending = away->waitFor<platform::PushPendingFrame>();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->topic, kTopic);
  std::vector<PushMessageFrame> stored = drain(*away);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(valueAt<hvx::Data>(stored[0].message, "P"), hvx::Data{2});
  // The only stored message is also the last one, hence 3 and not 1.
  EXPECT_EQ(storageFlags(stored[0]), 3);
  ASSERT_TRUE(away->ack(stored[0].id));

  // With the message acknowledged, a second request finds nothing and is answered with the
  // "nothing stored" frame taken next.
  EXPECT_TRUE(drain(*away).empty());
  std::optional<platform::PushNothingStoredFrame> nothing = away->takeQueued<platform::PushNothingStoredFrame>();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->topic, kTopic);
}

TEST_F(PushdDeliveryTest, StoredMessagesComeInOrderWithTheLastOneMarked) {
  std::unique_ptr<PushTestClient> sender = device();
  std::unique_ptr<PushTestClient> away = awayDevice();
  for (uint8_t n = 1; n <= 3; ++n) sender->send(kTopic, kMessageCommand, messageTo(away->token(), {n}));
  // One sync covers the three sends, because its ping is answered after all of them; the receiver
  // comes back only when they are handled.
  ASSERT_TRUE(sender->sync());
  ASSERT_TRUE(away->connectAndHello(server().pushPort()));
  // The device publishes no topic in this test. The storage request names the topic itself, and
  // that is enough to fetch.
  std::vector<PushMessageFrame> stored = drain(*away);
  ASSERT_EQ(stored.size(), 3u);
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(valueAt<hvx::Data>(stored[i].message, "P"), hvx::Data{static_cast<uint8_t>(i + 1)});
    // Of the three messages, indexes 0 and 1 expect 1 and index 2 expects 3.
    EXPECT_EQ(storageFlags(stored[i]), i + 1 == stored.size() ? 3 : 1);
  }
}

TEST_F(PushdDeliveryTest, APushOnATopicNotYetPublishedWaitsForIt) {
  std::unique_ptr<PushTestClient> sender = device();
  // The receiver is connected but listens on another topic only, so the sender gets kTaken
  // although nothing is pushed yet.
  std::unique_ptr<PushTestClient> receiver = device({"com.vexlo.other"});
  const uint64_t id = sender->send(kTopic, kMessageCommand, messageTo(receiver->token()));
  EXPECT_EQ(responseFor(answerTo(*sender, id), receiver->token()), PushCodes::kTaken);
  ASSERT_TRUE(receiver->sync());
  EXPECT_EQ(receiver->queuedCount<PushMessageFrame>(), 0u);

  ASSERT_TRUE(receiver->publish({"com.vexlo.other", kTopic}));
  ASSERT_TRUE(receiver->waitFor<platform::PushPendingFrame>());
  EXPECT_EQ(drain(*receiver).size(), 1u);
}

TEST_F(PushdDeliveryTest, ATokenRegisteredByAdminAnswersZeroAndListsWhatWasSent) {
  // No client holds this token. Messages to it are accepted like others and stay stored, and the
  // test reads them through the admin interface.
  std::optional<hvx::Data> token = server().registerToken();
  ASSERT_TRUE(token);
  std::unique_ptr<PushTestClient> sender = device();
  const uint64_t id = sender->send(kTopic, kMessageCommand, messageTo(*token));
  Answer answer = answerTo(*sender, id);
  EXPECT_EQ(responseFor(answer, *token), PushCodes::kTaken);
  EXPECT_EQ(answer.results, std::vector<int64_t>{PushCodes::kTaken});

  hvx::Value::Array stored = server().storedMessages(*token);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].get<std::string>("topic"), kTopic);
  const hvx::Value* message = stored[0].find("message");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->get<hvx::Data>("t"), sender->token());
  std::optional<hvx::ValueDictionary> listed = server().device(*token);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("registeredByAdmin")->boolValue(), true);
  EXPECT_EQ(listed->find("stored")->int64Value(), 1);
}

TEST_F(PushdDeliveryTest, APushInjectedForAnAwayDeviceIsAnnouncedWhenItComesBack) {
  std::unique_ptr<PushTestClient> away = awayDevice();
  // An injected message keeps the keys it was given, "c" included, and the server adds the time
  // under "e". There is no sending device, so "t" is absent.
  ASSERT_TRUE(server().inject(away->token(), kTopic, {{"c", 227}, {"x", "as given"}}));
  ASSERT_TRUE(away->connectAndHello(server().pushPort()));
  ASSERT_TRUE(away->publish({kTopic}));
  ASSERT_TRUE(away->waitFor<platform::PushPendingFrame>());
  std::vector<PushMessageFrame> stored = drain(*away);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(valueAt<std::string>(stored[0].message, "x"), "as given");
  EXPECT_EQ(valueAt<int64_t>(stored[0].message, "c"), 227);
  EXPECT_GT(valueAt<int64_t>(stored[0].message, "e").value_or(0), kYear2020Milliseconds);
  EXPECT_FALSE(stored[0].message.contains("t"));
}

TEST_F(PushdDeliveryTest, APushInjectedForAListeningDeviceArrivesAtOnce) {
  std::unique_ptr<PushTestClient> receiver = device();
  ASSERT_TRUE(server().inject(receiver->token(), kTopic, {{"x", 1}}));
  std::optional<PushMessageFrame> push = receiver->waitFor<PushMessageFrame>();
  ASSERT_TRUE(push);
  EXPECT_EQ(valueAt<int64_t>(push->message, "x"), 1);
  // A token that was never registered is refused, so the call returns no id.
  EXPECT_FALSE(server().inject(hvx::Data(32, 1), kTopic, {}));
}

TEST_F(PushdDeliveryTest, APushNotAcknowledgedBeforeADropComesAgain) {
  std::unique_ptr<PushTestClient> sender = device();
  std::unique_ptr<PushTestClient> receiver = device();
  sender->send(kTopic, kMessageCommand, messageTo(receiver->token(), {42}));
  ASSERT_TRUE(receiver->waitFor<PushMessageFrame>());
  // The push was received but deliberately not acknowledged. On this connection it counts as in
  // flight, so a storage request does not return it; after the reconnect it is announced and
  // fetched again.
  EXPECT_TRUE(drain(*receiver).empty()) << "a message in flight is not sent twice on one connection";
  receiver->disconnect();

  ASSERT_TRUE(receiver->connectAndHello(server().pushPort()));
  ASSERT_TRUE(receiver->publish({kTopic}));
  ASSERT_TRUE(receiver->waitFor<platform::PushPendingFrame>());
  std::vector<PushMessageFrame> again = drain(*receiver);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(valueAt<hvx::Data>(again[0].message, "P"), hvx::Data{42});
}

TEST_F(PushdDeliveryTest, AServerCommandOtherThanTheStorageRequestIsAnsweredZero) {
  std::unique_ptr<PushTestClient> client = device();
  // Without "t" or "dtl" the body names no device, so no response frame comes, only the accepted
  // frame and the result.
  Answer answer = answerTo(*client, client->send(kTopic, 155, {{"url", "http://127.0.0.1/x"}}));
  EXPECT_EQ(answer.accepted, 1);
  EXPECT_TRUE(answer.responses.empty());
  EXPECT_EQ(answer.results, std::vector<int64_t>{PushCodes::kTaken});
}

TEST_F(PushdDeliveryTest, TheAdminInterfaceListsDevicesTopicsAndFrames) {
  std::unique_ptr<PushTestClient> client = device({kTopic, "com.vexlo.second"});
  // device() has already synced, so the server has handled the topics frame before the list is
  // requested.
  std::optional<hvx::ValueDictionary> listed = server().device(client->token());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("connected")->boolValue(), true);
  EXPECT_EQ(listed->find("publicKey")->as<std::string>(), pushTokenHex(client->publicKey()));
  const hvx::Value::Array* topics = listed->find("topics")->arrayValue();
  ASSERT_TRUE(topics);
  EXPECT_EQ(topics->size(), 2u);

  hvx::pushd::AdminClient::Reply frames = server().admin().get("/admin/frames");
  ASSERT_TRUE(frames.ok());
  std::vector<std::string> kinds;
  for (const hvx::Value& entry : *frames.body.find("frames")->arrayValue()) {
    kinds.push_back(entry.find("frame")->get<std::string>("kind").value_or(""));
  }
  // Connecting, publishing and syncing in device() is enough to produce these six kinds. Only
  // their presence is checked, not their order or number.
  for (const char* kind : {"challenge", "hello", "welcome", "topics", "ping", "pong"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
}

}  // namespace
}  // namespace hvx::test
