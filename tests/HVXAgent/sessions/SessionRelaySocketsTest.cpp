// The session's relay connection and sockets over a recording tunnel controller: the allocation
// options, the INVITATION's send, the session info the global link is connected with, the ready
// handler's answers, the accepted relay session, the socket options, the opens and the start with
// the descriptor handed to the clients.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/sessions/SessionFlowFixture.h"
#include "tests/HVXAgent/sessions/SessionRelayFakes.h"

namespace {

using RelaySession = hvx::sessions::HVXDSession;
using namespace hvx::sessions::testing;

// Runs a relay session against recorders in place of a real tunnel, so that a test can read what
// the session asked for and then play the answer. Connects, opens, accepted relay sessions and
// closes land in relayTunnel_, sent messages in sendSide_, and events for the clients in daemon_.
// A test answers by calling a recorded connect handler or complete() with a descriptor or an
// error. Work queued for the transport thread runs when the test drives engine_, so checks on it
// come after runTransport(). The looped tests that count requests clear the recorders they count
// in before each case.
class SessionRelaySocketsFixture : public SessionRelayFixtureBase {
 protected:
  // The base is set up first, then the recording send side is installed as the AccountSendSide
  // instance, so an INVITATION a session sends can be read back from sendSide_->sends.
  void SetUp() override {
    SessionRelayFixtureBase::SetUp();
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
  }
  // Closes the ends the tests kept in fds_. The ends given to a session are not in the list,
  // because closing a descriptor twice could hit an unrelated one that has reused its number.
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    SessionRelayFixtureBase::TearDown();
  }
  // One end of a fresh socket pair (the other end closed at tear-down).
  int socketForTest() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fds_.push_back(pair[1]);
    return pair[0];
  }
  // The events that hand a started session to its clients. Argument 0 is the descriptor, null when
  // the session has no socket, and argument 1 is the context dictionary.
  std::vector<hvx::testing::RecordingDaemon::Event> handOvers() const { return eventsNamed("braskObject:objectContext:"); }
  // The reference points into the event's own message, so the event must outlive it. Callers
  // therefore keep the vector from handOvers() in a local instead of indexing a temporary. The
  // message must hold an argument array, as neither pointer is checked.
  static const hvx::Value::Array& argumentsOf(const hvx::testing::RecordingDaemon::Event& event) {
    return *event.message.find(hvx::kCallArgumentsKey)->arrayValue();
  }
  // Several passes, so that work queued by one pass can still run in a later one before the test
  // looks at the result.
  void runTransport() {
    for (int i = 0; i < 3; ++i) engine_.runReady();
  }

  std::shared_ptr<FlowRecordingSendSide> sendSide_ = std::make_shared<FlowRecordingSendSide>();
  // Descriptors the fixture must close. A test that makes its own socket pair adds the end it
  // keeps here and leaves it open.
  std::vector<int> fds_;
};

}  // namespace

// The topic is looked up through the account on each call, not kept from the session's creation:
// the same session gives one entry at first and an empty dictionary once the account store is
// cleared.
TEST_F(SessionRelaySocketsFixture, AllocationOptionsNameTheServicesPushTopic) {
  auto session = makeSession();
  const hvx::ValueDictionary options = session->_getTrexaAllocateOptions();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options.find("qai")->stringValue() ? *options.find("qai")->stringValue() : "", kSessionsTopic);

  accounts_->stored.clear();  // the account went away: no topic, and the gap is logged
  EXPECT_TRUE(session->_getTrexaAllocateOptions().empty());
  EXPECT_EQ(logged("Warning, missing qai to add to allocateOptions"), 1u);
}

// The INVITATION goes as 232 to the invitation's destinations (the session's without them); a
// resend keeps the first send time.
TEST_F(SessionRelaySocketsFixture, InvitationGoesToItsDestinationsAndKeepsTheFirstSendTime) {
  auto session = makeSession();
  engine_.advance(3);
  session->_sendInvitationMessageWithOptionsContextDataDeclineOnErrorConnectionData(std::nullopt, std::nullopt, false,
                                                                                   std::nullopt);
  const double first = session->inviteSentTime();
  EXPECT_GT(first, 0);
  EXPECT_EQ(logged("Warning, missing bl to add to message"), 1u) << "a relay invitation has no connection data";
  session->setInviteDestinations(std::vector<std::string>{"mailto:d@example.com"});
  // Without this step a resend would carry the same time as the first send, and the equality below
  // would hold even if the time had been overwritten.
  engine_.advance(2);
  session->_sendInvitationMessageWithOptionsContextDataDeclineOnErrorConnectionData(std::nullopt, std::nullopt, false,
                                                                                   std::nullopt);
  EXPECT_EQ(session->inviteSentTime(), first);
  ASSERT_EQ(sendSide_->sends.size(), 2u);
  for (const auto& send : sendSide_->sends) EXPECT_EQ(send.command, RelaySession::kCommandInvitation);
  EXPECT_EQ(sendSide_->sends[0].destinations, std::vector<std::string>{"mailto:c@example.com"});
  EXPECT_EQ(sendSide_->sends[1].destinations, std::vector<std::string>{"mailto:d@example.com"});
}

// The connection-count hint travels only from 2 up (a client's 0 takes the default of 2).
TEST_F(SessionRelaySocketsFixture, InvitationCarriesTheConnectionCountHintFromTwo) {
  // One row: the hint the client gives and the hint the message must carry, where nullopt means
  // the key must be absent.
  struct HintCase {
    int64_t given;
    std::optional<int64_t> sent;
  };
  for (const HintCase& c : {HintCase{0, 2}, HintCase{1, std::nullopt}, HintCase{2, 2}, HintCase{3, 3}}) {
    SCOPED_TRACE(c.given);
    sendSide_->sends.clear();
    auto session = makeSession(kSessionsTopic, true, {{std::string(HVXSessionConnectionCountHintKey), hvx::Value(c.given)}});
    session->_sendInvitationMessageWithOptionsContextDataDeclineOnErrorConnectionData(std::nullopt, std::nullopt, true,
                                                                                     std::nullopt);
    ASSERT_EQ(sendSide_->sends.size(), 1u);
    const hvx::Value* hint = sendSide_->sends[0].message.find(HVXDSessionMessageConnectionCountHint);
    // A missing key and a missing value both read as nullopt, so one comparison covers all rows:
    // given 1, find() returns null and matches nullopt; given 3, the value 3 is read and matches.
    EXPECT_EQ(hint ? hint->as<int64_t>() : std::nullopt, c.sent);
  }
}

// The copy of the allocation's session info: the session's connection options, its link
// protocol, the invitation's send time on the initiator and receive time on the receiver, and
// the session as the link's delegate when its data goes straight to a client channel.
TEST_F(SessionRelaySocketsFixture, ConnectionSessionInfoByRoleAndClient) {
  struct InfoCase {
    const char* name;
    const char* service;
    bool initiator;
    bool useTXDirectlyPreference;
    // Whether the connect request must carry an alternate delegate. The calling client gets one
    // with the preference off, the stream client with it on.
    bool delegate;
  };
  const InfoCase cases[] = {
      {"initiator, other client", kSessionsTopic, true, false, false},
      {"receiver, other client", kSessionsTopic, false, false, false},
      {"calling client", kSessionRelayCallingService, true, false, true},
      {"stream client straight to the relay", kSessionRelayStreamService, false, true, true},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for every row, also when false, so that no row depends on what an earlier one left
    // in the preferences.
    prefs_->setValueForKey(platform::kDaemonPreferencesDomain, "SessionUseTXDirectly", hvx::Value(c.useTXDirectlyPreference));
    relayTunnel_->connects.clear();
    auto session = makeSession(c.service, c.initiator,
                               {{std::string(HVXSessionDisallowWifiInterfaceKey), hvx::Value(true)},
                                {std::string(HVXSessionClientUUIDKey),
                                 hvx::Value(std::string("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"))}});
    // Only the initiator sends an INVITATION, and that send is what sets inviteSentTime(). It has
    // to come before the connect, because the session info is filled in during that call. The
    // receiver needs no such step for its receive time.
    if (c.initiator) {
      engine_.advance(1);
      session->_sendInvitationMessageWithOptionsContextDataDeclineOnErrorConnectionData(std::nullopt, std::nullopt,
                                                                                       false, std::nullopt);
    }
    session->connectToTXServerWithSessionInfo({{"txsi", hvx::Value(std::string("relay-1"))}});
    ASSERT_EQ(relayTunnel_->connects.size(), 1u);
    const auto& connect = relayTunnel_->connects[0];
    EXPECT_EQ(connect.sessionID, session->uniqueID());
    const hvx::ValueDictionary& values = connect.info.values;
    EXPECT_TRUE(values.contains("txsi")) << "the allocation's own keys stay";
    for (const char* key : {"HVXGlobalLinkOptionClientType", "HVXGlobalLinkOptionEnableSKE",
                            "HVXGlobalLinkOptionPreferredAddressFamily", "HVXGlobalLinkOptionDisallowCellular",
                            "HVXGlobalLinkOptionDisallowWiFi", "HVXGlobalLinkOptionPreferCellularForCallSetup",
                            "HVXGlobalLinkOptionUseSecureControlMessageKey", "link-protocol"}) {
      EXPECT_TRUE(values.contains(key)) << key;
    }
    EXPECT_EQ(values.find("HVXGlobalLinkOptionDisallowWiFi")->as<bool>(), std::optional<bool>(true));
    EXPECT_EQ(values.find("HVXGlobalLinkOptionClientType")->as<int64_t>(), std::optional<int64_t>(session->clientType()));
    EXPECT_TRUE(values.contains("client-uuid"));
    // The port key goes with a non-default protocol only. In SessionTeardownTest.cpp a preference
    // of "tcp:8080" gives protocol 3 and a txp of 8080, while protocol 2 adds no txp.
    EXPECT_FALSE(values.contains("txp")) << "the default link protocol names no relay port";
    // Exactly one of the two time keys is present, chosen by role, and its value must equal the
    // session's own time for that role.
    EXPECT_EQ(values.contains("HVXGlobalLinkOptionInviteSentTimeKey"), c.initiator);
    EXPECT_EQ(values.contains("HVXGlobalLinkOptionInviteRecvTimeKey"), !c.initiator);
    const char* timeKey = c.initiator ? "HVXGlobalLinkOptionInviteSentTimeKey" : "HVXGlobalLinkOptionInviteRecvTimeKey";
    EXPECT_EQ(values.find(timeKey)->as<double>(),
              std::optional<double>(c.initiator ? session->inviteSentTime() : session->inviteRecvTime()));
    // The delegate is held weakly. The session is still alive in this scope, so an empty lock()
    // means that no delegate was given, not that it has expired.
    EXPECT_EQ(connect.info.alternateDelegate.lock() != nullptr, c.delegate);
  }
}

// An empty dictionary counts as no session info: the call logs one line and makes no connect
// request.
TEST_F(SessionRelaySocketsFixture, NoSessionInfoConnectsNothing) {
  auto session = makeSession();
  session->connectToTXServerWithSessionInfo({});
  EXPECT_TRUE(relayTunnel_->connects.empty());
  EXPECT_EQ(logged("missing sessionInfo, bailling connection"), 1u);
}

// The ready handler: an error ends the session with its mapped reason (8006, the tunnel's "no
// link", with the default); success opens the receiver's socket and nothing on the initiator.
TEST_F(SessionRelaySocketsFixture, ReadyHandlerEndsWithTheMappedReasonOrOpensTheReceiversSocket) {
  struct ReadyCase {
    const char* name;
    bool initiator;
    std::optional<int64_t> errorCode;
    uint32_t reason;  // 0: the session goes on
    size_t opens;
  };
  const ReadyCase cases[] = {
      {"initiator, no link", true, 8006, 6, 0},
      {"receiver, code 6", false, 6, 13, 0},
      {"receiver, code 10", false, 10, 25, 0},
      {"initiator connected", true, std::nullopt, 0, 0},
      {"receiver connected (the main socket and one extra)", false, std::nullopt, 0, 2},
  };
  for (const ReadyCase& c : cases) {
    SCOPED_TRACE(c.name);
    relayTunnel_->connects.clear();
    relayTunnel_->opens.clear();
    auto session = makeSession(kSessionsTopic, c.initiator);
    session->connectToTXServerWithSessionInfo({{"txsi", hvx::Value(std::string("relay-1"))}});
    ASSERT_EQ(relayTunnel_->connects.size(), 1u);
    std::optional<HVXError> error;
    if (c.errorCode) error = HVXError("GlobalLink", *c.errorCode);
    relayTunnel_->connects[0].handler(error);
    EXPECT_EQ(session->reason(), c.reason);
    EXPECT_EQ(session->state() == RelaySession::kStateEnded, c.reason != 0);
    ASSERT_EQ(relayTunnel_->opens.size(), c.opens);
    if (c.opens) EXPECT_EQ(hvx::tunnel::testing::RecordingUTunController::streamOf(relayTunnel_->opens[0].options), session->uniqueID());
  }
  // A session gone before its answer: nothing happens.
  relayTunnel_->connects.clear();
  {
    auto session = makeSession(kSessionsTopic, false);
    session->connectToTXServerWithSessionInfo({{"txsi", hvx::Value(std::string("relay-1"))}});
  }
  relayTunnel_->opens.clear();
  relayTunnel_->connects[0].handler(std::nullopt);
  EXPECT_TRUE(relayTunnel_->opens.empty());
}

// The accepted relay session goes to the tunnel with the secure-control option; pending
// key-exchange data is sent once, on the transport thread, and cleared there; none sends nothing.
TEST_F(SessionRelaySocketsFixture, AcceptedRelaySessionResendsPendingKeyExchangeDataOnce) {
  auto session = makeSession();
  session->setAcceptedRelaySession("");
  runTransport();
  EXPECT_TRUE(relayTunnel_->accepted.empty());

  session->setAcceptedRelaySession("relay-2");
  runTransport();
  ASSERT_EQ(relayTunnel_->accepted.size(), 1u);
  EXPECT_EQ(relayTunnel_->accepted[0].sessionID, session->uniqueID());
  EXPECT_EQ(relayTunnel_->accepted[0].relaySessionID, std::optional<std::string>("relay-2"));
  EXPECT_TRUE(relayTunnel_->accepted[0].options.contains("HVXGlobalLinkOptionUseSecureControlMessageKey"));
  EXPECT_TRUE(relayLinks_->skeSent.empty());

  const hvx::Data pending{7, 7, 7};
  session->setSkeData(pending);
  session->setAcceptedRelaySession("relay-3");
  EXPECT_TRUE(relayLinks_->skeSent.empty()) << "sent from the transport thread, not the caller's";
  runTransport();
  session->setAcceptedRelaySession("relay-4");
  runTransport();
  ASSERT_EQ(relayLinks_->skeSent.size(), 1u);
  EXPECT_EQ(relayLinks_->skeSent[0].second, pending);
  EXPECT_FALSE(session->skeData());
  EXPECT_EQ(relayTunnel_->accepted.size(), 3u);
}

// The socket options by session kind, and the extra sockets' stream names.
TEST_F(SessionRelaySocketsFixture, SocketOptionsBySessionKind) {
  struct OptionsCase {
    const char* name;
    const char* service;
    hvx::ValueDictionary extra;
    bool cloudPaired;
    int64_t priority;
    bool udp;
    bool srtpVersion;
    bool encryptionMethod;
  };
  const OptionsCase cases[] = {
      {"reliable, protocol 1 peer", kSessionsTopic,
       {{std::string(HVXSessionPeerProtocolVersionKey), hvx::Value(int64_t{1})}}, false, 800, false, false, false},
      {"unreliable, protocol 2 peer", kSessionsTopic,
       {{std::string(HVXSessionTransportTypeKey), hvx::Value(int64_t{0})},
        {std::string(HVXSessionPeerProtocolVersionKey), hvx::Value(int64_t{2})}},
       false, 800, true, true, false},
      {"unencrypted, cloud-paired peer", kSessionsTopic,
       {{std::string(HVXSessionDisableEncryptionKey), hvx::Value(true)}}, true, 800, false, false, true},
      {"legacy", kSessionRelayLegacyService, {}, false, 200, false, false, false},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = makeSession(c.service, true, c.extra);
    if (c.cloudPaired) session->setRemoteUseCloudPairedControlChannel(hvx::Value(true));
    const hvx::ValueDictionary options =
        session->__socketOptionsForDeviceUniqueIDPushTokenConnectionSuffix("device-9", "unique-9", std::nullopt, "-1");
    EXPECT_EQ(options.find("account")->stringValue() ? *options.find("account")->stringValue() : "",
              std::string(HVXOpenSocketOptionAccountDefault));
    EXPECT_EQ(options.find("service")->stringValue() ? *options.find("service")->stringValue() : "", c.service);
    EXPECT_EQ(hvx::tunnel::testing::RecordingUTunController::streamOf(options), session->uniqueID() + "-1");
    EXPECT_EQ(hvx::tunnel::testing::RecordingUTunController::deviceOf(options), "device-9");
    EXPECT_EQ(options.contains(HVXOpenSocketOptionDeviceUniqueIDKey), c.cloudPaired);
    EXPECT_EQ(options.find(HVXOpenSocketOptionPriorityKey)->as<int64_t>(), std::optional<int64_t>(c.priority));
    EXPECT_EQ(options.find(HVXOpenSocketOptionPhoneCallKey)->as<bool>(), std::optional<bool>(true));
    EXPECT_EQ(options.contains("protocol"), c.udp);
    EXPECT_EQ(options.contains(HVXOpenSocketOptionSRTPProtocolVersionKey), c.srtpVersion);
    EXPECT_EQ(options.contains(HVXOpenSocketOptionEncryptionMethodKey), c.encryptionMethod);
  }
}

// Hint 3: the main socket and two extra ones (-0, -1); the session starts, and hands the
// descriptor to its clients once, only when the last of the three opened, in any order.
TEST_F(SessionRelaySocketsFixture, ThreeSocketsStartTheSessionOnceAllHaveOpened) {
  const std::array<std::array<size_t, 3>, 3> orders = {{{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}};
  for (const auto& order : orders) {
    SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
    relayTunnel_->opens.clear();
    daemon_->clear();
    auto session = makeSession(kSessionsTopic, true, {{std::string(HVXSessionConnectionCountHintKey), hvx::Value(int64_t{3})}});
    session->openSocketToDevice("device-9");
    ASSERT_EQ(relayTunnel_->opens.size(), 3u);
    EXPECT_EQ(hvx::tunnel::testing::RecordingUTunController::streamOf(relayTunnel_->opens[0].options), session->uniqueID());
    EXPECT_EQ(hvx::tunnel::testing::RecordingUTunController::streamOf(relayTunnel_->opens[1].options), session->uniqueID() + "-0");
    EXPECT_EQ(hvx::tunnel::testing::RecordingUTunController::streamOf(relayTunnel_->opens[2].options), session->uniqueID() + "-1");
    for (const auto& open : relayTunnel_->opens) EXPECT_TRUE(open.queue == platform::Queue::main());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NE(session->state(), RelaySession::kStateStarted);
      relayTunnel_->complete(order[i], socketForTest());
    }
    EXPECT_EQ(session->state(), RelaySession::kStateStarted);
    EXPECT_GT(session->startDate(), 0);
    const auto events = handOvers();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].audience.entitlement, std::optional<std::string>("com.vexlo.private.hvx.session-private"));
    const hvx::Value::Array& arguments = argumentsOf(events[0]);
    EXPECT_FALSE(arguments[0].isNull()) << "the descriptor travels";
    const hvx::ValueDictionary* context = arguments[1].dictionaryValue();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->find("sessionID")->stringValue() ? *context->find("sessionID")->stringValue() : "",
              session->uniqueID());
    EXPECT_EQ(context->find("object-type")->stringValue() ? *context->find("object-type")->stringValue() : "",
              "session-device-socket");
    session->sessionStartWithSocketDescriptor(session->socketDescriptor());
    EXPECT_EQ(handOvers().size(), 1u) << "a second start hands nothing over";
  }
}

// One failed open (an extra one here) ends the session with reason 10 and hands nothing over.
TEST_F(SessionRelaySocketsFixture, OneFailedSocketEndsTheSessionWithReasonTen) {
  auto session = makeSession(kSessionsTopic, true, {{std::string(HVXSessionConnectionCountHintKey), hvx::Value(int64_t{2})}});
  session->openSocketToDevice("device-9");
  ASSERT_EQ(relayTunnel_->opens.size(), 2u);
  relayTunnel_->complete(0, socketForTest());
  // A failure is reported as descriptor -1 with an error. The main socket has already opened by
  // now, so this shows that its success alone neither starts the session nor outweighs a failed
  // extra one.
  relayTunnel_->complete(1, -1, HVXError("HVXUTun", 5005));
  EXPECT_EQ(session->reason(), 10u);
  EXPECT_EQ(session->state(), RelaySession::kStateEnded);
  EXPECT_TRUE(handOvers().empty());
}

// A socket that opens after the session ended is closed with its flow; nothing is handed over
// and the session stays ended.
TEST_F(SessionRelaySocketsFixture, SocketOpenedAfterTheEndIsClosedNotHandedOver) {
  auto session = makeSession();
  session->openSocketToDevice("device-9");
  ASSERT_EQ(relayTunnel_->opens.size(), 2u) << "the default hint of 2 asks for one extra socket";
  session->_endSessionWithReason(12);
  relayTunnel_->closedSockets.clear();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  fds_.push_back(pair[1]);
  relayTunnel_->complete(0, pair[0]);
  runTransport();
  EXPECT_EQ(session->state(), RelaySession::kStateEnded);
  EXPECT_EQ(session->socketDescriptor(), -1);
  EXPECT_TRUE(handOvers().empty());
  ASSERT_EQ(relayTunnel_->closedSockets.size(), 1u);
  EXPECT_EQ(hvx::tunnel::testing::RecordingUTunController::streamOf(relayTunnel_->closedSockets[0]), session->uniqueID());
  char byte = 0;
  EXPECT_EQ(::recv(pair[1], &byte, 1, MSG_DONTWAIT), 0) << "the late descriptor was closed";
}

// A calling client's session has no socket: it starts at once, its clients get the hand-over
// without a descriptor, and the transport thread's real-time mode is held until the close.
TEST_F(SessionRelaySocketsFixture, CallingClientStartsWithoutASocketInRealTimeMode) {
  const int holdsBefore = HVXTransportThreadRealTimeModeHolds();
  auto session = makeSession(kSessionRelayCallingService);
  session->openSocketToDevice(session->uniqueID());
  runTransport();
  EXPECT_TRUE(relayTunnel_->opens.empty());
  EXPECT_EQ(session->state(), RelaySession::kStateStarted);
  const auto events = handOvers();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(argumentsOf(events[0])[0].isNull()) << "no descriptor";
  EXPECT_EQ(HVXTransportThreadRealTimeModeHolds(), holdsBefore + 1);
  session->closeSocketToDevice(session->uniqueID());
  session->closeSocketToDevice(session->uniqueID());
  runTransport();
  EXPECT_EQ(HVXTransportThreadRealTimeModeHolds(), holdsBefore) << "given back once";
  EXPECT_TRUE(relayTunnel_->closedSockets.empty()) << "its data never went through a tunnel socket";
}
