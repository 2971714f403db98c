// hvx-pushd's invitation service against a started hvx-directoryd: an invitation session's
// initiate sent over a push connection is answered with a session token and the invitee's
// device, which gets the push that the invitation push decoders read back into the initiate's
// arguments; every other command reaches the device it names, key by key, and an accept carries
// one TURN-style relay session made at a started hvx-relayd.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/api/HVXVQProperties.h"
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "platform/crypto/Hex.h"
#include "tests/HVXAgent/relaytest/RelayTestSessionsWorld.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/RelayServerProcess.h"
#include "tests/tools/hvx-pushd/PushdFixture.h"

namespace hvx::test {
namespace {

// Runs the invitation service end to end with two child servers, a push server given their state
// directories, and two push clients that act as caller and invitee. A test builds an invitation
// message with the agent's own classes and sends its body from one client. It then feeds the
// answer dictionary back into the message and decodes the push that arrives at the other client.
// An initiate names the invitee by URI, so the invitee is registered in the directory, while the
// other commands carry the target's push token. The directory and relay have to be running before
// the push server is set up.
constexpr const char* kInvitationServiceTopic = "com.vexlo.qvt";
const std::vector<std::string> kInvitationServiceTopics = {
    "com.vexlo.qvt", "com.vexlo.private.kq", "com.vexlo.private.ferrix.invitation.screensharing"};

// Upper case matters here: the same string is stored in the directory as the invitee's push token
// and later compared exactly with the "id" and peerID values that come back.
std::string invitationServiceHex(const hvx::Data& bytes) {
  return hvx::crypto::hexString(bytes, hvx::crypto::HexCase::upper);
}

class PushdInvitationServiceTest : public PushdTest {
 protected:
  // Both paths come from the process members below, so hvx-pushd works with exactly the directory
  // and relay this fixture started.
  std::vector<std::string> serverArguments() const override {
    return {"--directory", directory_.stateDirectory().string(), "--relay", relay_.stateDirectory().string()};
  }
  void SetUp() override {
    // A failed ASSERT leaves SetUp at once, and googletest then skips the test body, so no test
    // runs against a half-started set of servers.
    ASSERT_TRUE(directory_.start()) << "hvx-directoryd did not come up";
    ASSERT_TRUE(relay_.start()) << "hvx-relayd did not come up";
    // Comes after both starts because the push server is handed their state directories, and
    // before device(), whose clients talk to that server.
    PushdTest::SetUp();
    caller_ = device(kInvitationServiceTopics);
    invitee_ = device(kInvitationServiceTopics);
    ASSERT_TRUE(directory_.addDevice(hvx::ValueDictionary{{"push-token", hvx::Value(invitationServiceHex(invitee_->token()))},
                                                          {"user-id", hvx::Value("P:+15550100002")},
                                                          {"service", hvx::Value(kInvitationServiceTopic)},
                                                          {"uris", hvx::Value(hvx::Value::Array{hvx::Value("mailto:b@example.com")})}}));
  }

  // Sends the message's body from `from` and returns the send's answer ("response"), if any.
  std::optional<hvx::ValueDictionary> sendFrom(PushTestClient& from, const HVXInvitationMessage& message,
                                              int64_t expectedCode = 0) {
    // The id returned by send() ties the result frame to this message, so an answer to another
    // send on the same connection is not mistaken for it.
    const uint64_t id = from.send(*message.topic(), message.command(), *message.messageBody());
    std::optional<platform::PushResultFrame> result =
        from.waitFor<platform::PushResultFrame>([id](const auto& f) { return f.id == id; });
    // EXPECT is used because the ASSERT macros return void and cannot stand in a function that
    // returns a value.
    EXPECT_TRUE(result) << message.className();
    // With no result frame the code compared is -1, so the check fails without touching an empty
    // optional.
    EXPECT_EQ(result ? result->code : -1, expectedCode) << message.className();
    // A nullopt has two meanings: no result frame came, which line by line above is already
    // recorded as a failure, or the result came without a dictionary, which is normal for most
    // commands.
    return result ? result->response : std::nullopt;
  }
  // The next invitation push `to` receives on the topic, acknowledged.
  static std::optional<hvx::ValueDictionary> pushAt(PushTestClient& to, const std::string& topic) {
    // The topic filter keeps a push on another topic from satisfying the wait. If the wait ends
    // without a match, the caller gets nullopt and has to assert on it.
    std::optional<platform::PushMessageFrame> push =
        to.waitFor<platform::PushMessageFrame>([&topic](const auto& f) { return f.topic == topic; });
    if (!push) return std::nullopt;
    to.ack(push->id);
    return push->message;
  }

  // Declared ahead of the clients, so the two servers are destroyed after them: members are
  // destroyed in reverse order of declaration.
  DirectoryServerProcess directory_{HVX_DIRECTORYD};
  RelayServerProcess relay_{HVX_RELAYD};
  std::unique_ptr<PushTestClient> caller_, invitee_;
};

}  // namespace

// Takes one initiate round the full loop: a session creates it, the caller's connection sends it,
// the answer is read back into the message, and the invitee's push is decoded. The last part
// compares decoded fields with the values the session was given.
TEST_F(PushdInvitationServiceTest, AnInitiateIsAnsweredWithATokenAndPeersAndReachesTheInvitee) {
  hvx::relaytest::testing::RelayTestSessionsWorld world;
  auto account = world.addAccount("A1", "+15550100001");
  account->aliasesValue = {"a@example.com"};
  account->primaryRegistrationValue = HVXVexloRegistration::init();
  // This URI is the one the invitee should see as peerDisplayID.
  account->primaryRegistrationValue->setUris(std::vector<std::string>{"mailto:a@example.com"});
  // The session has to describe itself with the token of the connection that will really send the
  // message, since the invitee's push is checked against that token.
  world.ownPushToken = caller_->token();
  auto session = world.makeSession("SESSION", "A1");
  // Each value can be recognised after the round trip: the ICE data returns as peerBlob, the NAT
  // type 4 as peerNATType, the address bytes as peerNatIP, and 4242 as the session ID inside the
  // client info.
  const hvx::ValueDictionary conference{
      {std::string(HVXVQPropertyICEData), hvx::Value(hvx::Data{0xb1, 0xb2})},
      {std::string(HVXVQPropertyNATType), hvx::Value(4)},
      {std::string(HVXVQPropertyNATIP), hvx::Value(hvx::Data{127, 0, 0, 1})},
      {std::string(HVXVQPropertySessionID), hvx::Value(4242)},
      {std::string(HVXVQPropertyInviteesList), hvx::Value(hvx::Value::Array{hvx::Value("b@example.com")})}};
  session->requestVCWithPersonPropertiesConference(
      "b@example.com", hvx::ValueDictionary{{std::string(HVXVQPropertyConferenceData), hvx::Value(conference)}},
      "SESSION");
  // The world's delivery object keeps the message in its held list, which lets the test take it
  // out and send it over a real push connection.
  ASSERT_EQ(world.delivery->held.size(), 1u);
  // The cast gives null if the session produced another kind of message, and the next line stops
  // the test in that case.
  auto initiate = std::dynamic_pointer_cast<HVXInitiateMessage>(world.delivery->held.back());
  ASSERT_NE(initiate, nullptr);

  std::optional<hvx::ValueDictionary> response = sendFrom(*caller_, *initiate);
  ASSERT_TRUE(response);
  // The getters used below read what this call takes out of the answer, so it has to come before
  // them.
  initiate->handleResponseDictionary(*response);
  ASSERT_TRUE(initiate->responseSessionToken());
  EXPECT_EQ(initiate->responseSessionToken()->size(), 16u);
  ASSERT_TRUE(initiate->canonicalizedPeers());
  ASSERT_EQ(initiate->canonicalizedPeers()->size(), 1u);
  // The single peer entry is the directory's registration seen through the service: the raw token,
  // the same token as hex for the ID, and the URI it was found under.
  const hvx::Value& peer = initiate->canonicalizedPeers()->front();
  EXPECT_EQ(peer.get<hvx::Data>("push-token"), invitee_->token());
  EXPECT_EQ(peer.get<std::string>("id"), invitationServiceHex(invitee_->token()));
  EXPECT_EQ(peer.get<std::string>("canonical-id"), "mailto:b@example.com");
  EXPECT_EQ(peer.get<int64_t>("status"), 0);

  std::optional<hvx::ValueDictionary> pushed = pushAt(*invitee_, kInvitationServiceTopic);
  ASSERT_TRUE(pushed);
  HVXInvitationInitiateArguments a;
  // The decoders return an error, so nullopt means success and the arguments in a can be read.
  ASSERT_EQ(hvx::relaytest::decodeInvitationInitiate(*pushed, kInvitationServiceTopic, a), std::nullopt);
  // Caller and invitee must hold the same token, because it is what links their later messages to
  // one session.
  EXPECT_EQ(*hvx::relaytest::invitationBytes(a.sessionToken), *initiate->responseSessionToken());
  EXPECT_EQ(a.myID, hvx::Value("P:+15550100002"));
  // Seen from the invitee, the peer is the caller, so these fields carry the sender's token and
  // URI.
  EXPECT_EQ(a.peerID, hvx::Value(invitationServiceHex(caller_->token())));
  EXPECT_EQ(a.peerDisplayID, hvx::Value("mailto:a@example.com"));
  EXPECT_EQ(*hvx::relaytest::invitationBytes(a.peerPushToken), caller_->token());
  EXPECT_EQ(*hvx::relaytest::invitationBytes(a.peerBlob), (hvx::Data{0xb1, 0xb2}));
  EXPECT_EQ(*hvx::relaytest::invitationBytes(a.peerNatIP), (hvx::Data{127, 0, 0, 1}));
  EXPECT_EQ(a.peerNATType, 4);
  EXPECT_EQ(HVXInvitationClientInfoGetSessionID(a.clientInfo).value, 4242u);
  EXPECT_EQ(HVXInvitationClientInfoGetAudioOnly(a.clientInfo).value, 0u);
  EXPECT_TRUE(HVXInvitationClientInfoGetHasReinitiateCapability(a.clientInfo).value);
  EXPECT_FALSE(pushed->contains("peers")) << "the service's addressing stays with it";
}

// The roles are reversed here: the invitee sends each command and the caller receives it. Every
// message gets the same addressing, then its own fields, and the decoder for its command must
// return those fields under the right argument names.
TEST_F(PushdInvitationServiceTest, EveryOtherCommandReachesTheDeviceItNamesKeyByKey) {
  const hvx::Data token = {0x5e, 0x55};
  const hvx::Data callerToken = caller_->token();
  // Self fields describe the invitee as sender and peer fields name the caller as target. The
  // lambda returns the base class pointer, so the setters used afterwards are those of
  // HVXInvitationMessage.
  const auto addressed = [&](std::shared_ptr<HVXInvitationMessage> message) {
    message->setTopic(std::string("com.vexlo.private.kq"));
    message->setSessionToken(token);
    message->setSelfURI(std::string("mailto:b@example.com"));
    message->setSelfPushToken(invitee_->token());
    message->setPeerID(invitationServiceHex(callerToken));
    message->setPeerPushToken(callerToken);
    hvx::ValueDictionary clientInfo;
    // The session ID travels inside the client info and is read back as 77 in the accept case.
    HVXInvitationClientInfoSetSessionID(77, &clientInfo);
    message->setClientInfo(std::move(clientInfo));
    return message;
  };
  struct Case {
    std::shared_ptr<HVXInvitationMessage> message;
    std::function<void(const hvx::ValueDictionary&)> check;
  };
  auto accept = addressed(std::make_shared<HVXAcceptMessage>());
  accept->setSelfBlob(hvx::Data{0xa1});
  accept->setSelfNATType(6);
  accept->setSelfNatIP(hvx::Data{10, 1, 1, 1});
  auto reject = addressed(std::make_shared<HVXRejectMessage>());
  reject->setReason(2);
  auto cancel = addressed(std::make_shared<HVXCancelMessage>());
  cancel->setReason(8);
  // Cancel and the send message name their target in a peer list that pairs the ID with the token,
  // in addition to the single peer fields set by addressed().
  cancel->setPeers(HVXInvitationPeerPairList(hvx::Value(invitationServiceHex(callerToken)), callerToken));
  auto message = addressed(std::make_shared<HVXSendMessage>());
  message->setReason(1500);
  message->setPeers(HVXInvitationPeerPairList(hvx::Value(invitationServiceHex(callerToken)), callerToken));
  auto relayInitiate = addressed(std::make_shared<HVXRelayInitiateMessage>());
  relayInitiate->setRelayField("t", hvx::Value(1));
  relayInitiate->setRelayField("k", hvx::Value(hvx::Data(16, 0x0c)));
  relayInitiate->setRelayField("q", hvx::Value(hvx::Data(12, 0x0d)));
  relayInitiate->setRelayField("r", hvx::Value(hvx::Data{0x0e}));
  relayInitiate->setRelayField("h", hvx::Value(hvx::Data{127, 0, 0, 2}));
  relayInitiate->setRelayField("o", hvx::Value(3478));
  relayInitiate->setRelayField("H", hvx::Value(hvx::Data{127, 0, 0, 3}));
  relayInitiate->setRelayField("O", hvx::Value(3479));
  auto relayUpdate = addressed(std::make_shared<HVXRelayUpdateMessage>());
  relayUpdate->setRelayField("t", hvx::Value(1));
  // The same letter can mean different things per command: "q" decodes to the allocation
  // transaction ID in a relay initiate and to the channel bind transaction ID here.
  relayUpdate->setRelayField("q", hvx::Value(hvx::Data{0x21}));
  relayUpdate->setRelayField("r", hvx::Value(hvx::Data{0x22}));
  relayUpdate->setRelayField("L", hvx::Value(hvx::Data{0x23}));
  relayUpdate->setRelayField("U", hvx::Value(hvx::Data{127, 0, 0, 4}));
  relayUpdate->setRelayField("V", hvx::Value(5000));
  auto relayCancel = addressed(std::make_shared<HVXRelayCancelMessage>());
  relayCancel->setRelayField("r", hvx::Value(hvx::Data{0x31}));
  relayCancel->setRelayField("k", hvx::Value(hvx::Data{0x32}));
  relayCancel->setReason(3);

  const std::string topic = "com.vexlo.private.kq";
  // The receiver should see the sender as its peer, so the expected ID is built from the invitee's
  // token and not from the peer ID set on the message.
  const hvx::Value senderPeerID(invitationServiceHex(invitee_->token()));
  using hvx::relaytest::invitationBytes;
  // The checks capture topic, senderPeerID and the fixture by reference, so they may only run
  // inside this test body.
  const std::vector<Case> cases = {
      {accept,
       [&](const hvx::ValueDictionary& p) {
         HVXInvitationAcceptArguments a;
         // A failed ASSERT here leaves only the lambda. The loop carries on with the next command,
         // so one broken decoder does not hide the others.
         ASSERT_EQ(hvx::relaytest::decodeInvitationAccept(p, topic, a), std::nullopt);
         EXPECT_EQ(a.peerID, senderPeerID);
         EXPECT_EQ(*invitationBytes(a.peerPushToken), invitee_->token());
         EXPECT_EQ(*invitationBytes(a.peerBlob), hvx::Data{0xa1});
         EXPECT_EQ(a.peerNATType, 6);
         EXPECT_EQ(*invitationBytes(a.peerNatIP), (hvx::Data{10, 1, 1, 1}));
         EXPECT_EQ(HVXInvitationClientInfoGetSessionID(a.clientInfo).value, 77u);
       }},
      {reject,
       [&](const hvx::ValueDictionary& p) {
         HVXInvitationRejectArguments a;
         ASSERT_EQ(hvx::relaytest::decodeInvitationReject(p, topic, a), std::nullopt);
         EXPECT_EQ(a.reason, 2);
         EXPECT_EQ(*invitationBytes(a.peerPushToken), invitee_->token());
       }},
      {cancel,
       [&](const hvx::ValueDictionary& p) {
         HVXInvitationCancelArguments a;
         ASSERT_EQ(hvx::relaytest::decodeInvitationCancel(p, topic, a), std::nullopt);
         EXPECT_EQ(a.reason, 8);
         EXPECT_EQ(a.peerID, senderPeerID);
       }},
      {message,
       [&](const hvx::ValueDictionary& p) {
         HVXInvitationSendMessageArguments a;
         ASSERT_EQ(hvx::relaytest::decodeInvitationSendMessage(p, topic, a), std::nullopt);
         EXPECT_EQ(a.messageType, 1500);
       }},
      {relayInitiate,
       [&](const hvx::ValueDictionary& p) {
         HVXInvitationRelayInitiateArguments a;
         ASSERT_EQ(hvx::relaytest::decodeInvitationRelayInitiate(p, topic, a), std::nullopt);
         EXPECT_EQ(a.relayType, 1);
         EXPECT_EQ(*invitationBytes(a.relayConnectionID), hvx::Data(16, 0x0c));
         EXPECT_EQ(*invitationBytes(a.relayTransactionIDAlloc), hvx::Data(12, 0x0d));
         EXPECT_EQ(*invitationBytes(a.relayTokenAllocReq), hvx::Data{0x0e});
         EXPECT_EQ(*invitationBytes(a.myRelayIP), (hvx::Data{127, 0, 0, 2}));
         EXPECT_EQ(a.myRelayPort, 3478);
         EXPECT_EQ(*invitationBytes(a.peerRelayIP), (hvx::Data{127, 0, 0, 3}));
         EXPECT_EQ(a.peerRelayPort, 3479);
       }},
      {relayUpdate,
       [&](const hvx::ValueDictionary& p) {
         HVXInvitationRelayUpdateArguments a;
         ASSERT_EQ(hvx::relaytest::decodeInvitationRelayUpdate(p, topic, a), std::nullopt);
         EXPECT_EQ(*invitationBytes(a.relayTransactionIDChannelBind), hvx::Data{0x21});
         EXPECT_EQ(*invitationBytes(a.relayTokenChannelBind), hvx::Data{0x22});
         EXPECT_EQ(*invitationBytes(a.relayBlob), hvx::Data{0x23});
         EXPECT_EQ(*invitationBytes(a.peerRelayNATIP), (hvx::Data{127, 0, 0, 4}));
         EXPECT_EQ(a.peerRelayNATPort, 5000);
       }},
      {relayCancel,
       [&](const hvx::ValueDictionary& p) {
         HVXInvitationRelayCancelArguments a;
         ASSERT_EQ(hvx::relaytest::decodeInvitationRelayCancel(p, topic, a), std::nullopt);
         EXPECT_EQ(*invitationBytes(a.relayTokenAllocReq), hvx::Data{0x31});
         EXPECT_EQ(*invitationBytes(a.relayConnectionID), hvx::Data{0x32});
         EXPECT_EQ(a.reason, hvx::Value(3)) << "as received";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message->className()));
    std::optional<hvx::ValueDictionary> answer = sendFrom(*invitee_, *c.message);
    // The push is taken off the queue for every command, so each pass reads the push of its own
    // message.
    std::optional<hvx::ValueDictionary> pushed = pushAt(*caller_, topic);
    ASSERT_TRUE(pushed);
    // Compares pointers, which picks out the one accept object in the table.
    if (c.message == accept) {
      // One TURN-style session at hvx-relayd: the accepting side's answer and the accept pushed
      // to the caller carry the same parameters.
      ASSERT_TRUE(answer);
      accept->handleResponseDictionary(*answer);
      const hvx::ValueDictionary& relay = accept->responseRelayParameters();
      EXPECT_EQ(relay.size(), 8u);
      EXPECT_EQ(valueAt<hvx::Data>(relay, "k")->size(), 8u) << "the connection ID";
      EXPECT_EQ(valueAt<hvx::Data>(relay, "r")->size(), 20u) << "the session token";
      EXPECT_EQ(valueAt<int64_t>(relay, "o"), relay_.ports().udp);
      // Checks the eight keys one by one; with the size check above, the answer can hold no
      // others.
      for (const char* key : {"t", "k", "q", "r", "h", "o", "H", "O"}) EXPECT_EQ(*pushed->find(key), *relay.find(key)) << key;
      // Both sides received parameters, yet the relay must list a single session, which shows that
      // the accept did not allocate one per side.
      const hvx::Value sessions(relay_.admin().get("/admin/sessions").body);
      EXPECT_EQ(sessions.get<hvx::Value::Array>("turnSessions").value_or(hvx::Value::Array{}).size(), 1u);
    } else {
      EXPECT_EQ(answer, std::nullopt) << "only an initiate and an accept are answered with a dictionary";
    }
    // These checks hold for every command: the command number and session token arrive unchanged,
    // and the target's address is left out of what the device gets.
    EXPECT_EQ(valueAt<int64_t>(*pushed, "c"), c.message->command());
    EXPECT_EQ(*invitationBytes(hvx::relaytest::invitationBytesField(*pushed, "s")), token);
    EXPECT_FALSE(pushed->contains("target-token"));
    c.check(*pushed);
  }
}

// Scripts the service's answer through faults stored for a device token, then checks what the
// sender is told and whether the invitee hears anything. One initiate object is reused, so its
// response getters show the latest answer.
TEST_F(PushdInvitationServiceTest, TheAdminInterfaceScriptsTheAnswerPerSenderToken) {
  HVXInitiateMessage initiate;
  initiate.setTopic(std::string(kInvitationServiceTopic));
  initiate.setSelfURI(std::string("mailto:a@example.com"));
  // Only the URI is given, so the service has to find the device through the directory.
  initiate.setPeers(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"raw-id", hvx::Value("mailto:b@example.com")}})});
  struct Case {
    const char* name;
    hvx::ValueDictionary faults;
    int64_t code;
    int64_t status;  // of the invitee's entry
    bool pushed;
  };
  // A non-zero code does not by itself decide delivery: 5000 and 5064 stop the push, 5020 lets it
  // through. With invitationNoPeers the code stays 0 and the failure shows in the peer's status
  // instead.
  const std::vector<Case> cases = {
      {"a re-register answer", {{"invitationResultCode", hvx::Value(5000)}}, 5000, 0, false},
      {"the highest code", {{"invitationResultCode", hvx::Value(5064)}}, 5064, 0, false},
      {"5020 still reaches the invitee", {{"invitationResultCode", hvx::Value(5020)}}, 5020, 0, true},
      {"no peer reached", {{"invitationNoPeers", hvx::Value(true)}}, 0, 1, false},
      {"no fault", {}, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case depends on this replacing the faults of the one before. The last case passes an
    // empty dictionary right after invitationNoPeers and expects normal delivery.
    ASSERT_TRUE(server().setFaults(caller_->token(), c.faults));
    std::optional<hvx::ValueDictionary> answer = sendFrom(*caller_, initiate, c.code);
    ASSERT_TRUE(answer) << "the session token comes with any code";
    initiate.handleResponseDictionary(*answer);
    ASSERT_TRUE(initiate.responseSessionToken());
    ASSERT_EQ(initiate.canonicalizedPeers()->size(), 1u);
    EXPECT_EQ(initiate.canonicalizedPeers()->front().get<int64_t>("status"), c.status);
    // The count is taken only after sync() succeeds, since a zero read earlier could just mean
    // that a push was still on its way.
    ASSERT_TRUE(invitee_->sync());
    EXPECT_EQ(invitee_->queuedCount<platform::PushMessageFrame>(), c.pushed ? 1u : 0u);
    // Taking the push empties the queue again. Left there after the 5020 case, it would be counted
    // in the next case, which expects zero.
    if (c.pushed) {
      ASSERT_TRUE(pushAt(*invitee_, kInvitationServiceTopic));
    }
  }
  // Gives the invitee the code that stops delivery when set on the sender, and clears the caller's
  // faults. The send below must therefore return code 0 and still reach the invitee.
  ASSERT_TRUE(server().setFaults(invitee_->token(), {{"invitationResultCode", hvx::Value(5000)}}));
  ASSERT_TRUE(server().setFaults(caller_->token(), {}));
  sendFrom(*caller_, initiate);
  EXPECT_TRUE(pushAt(*invitee_, kInvitationServiceTopic)) << "a fault is the sender's own";
}

}  // namespace hvx::test
