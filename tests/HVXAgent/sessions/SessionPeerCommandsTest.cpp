// A scripted peer: its ACCEPT, DECLINE, CANCEL, MESSAGE, END and REINITIATE go through the
// controller to the session, which answers over a recording send side; each step is checked for
// the commands sent, the events told, the state and the end reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/HVXEntitlements.h"
#include "platform/messaging/QJCoding.h"
#include "tests/HVXAgent/sessions/SessionFlowFixture.h"

namespace {

using PeerSession = hvx::sessions::HVXDSession;
using PeerCommand = hvx::sessions::HVXDSessionController::SessionCommand;
using hvx::sessions::testing::flowDestination;
using hvx::sessions::testing::kFlowOtherToken;
using hvx::sessions::testing::kFlowPeerToken;
using hvx::sessions::testing::kFlowThirdToken;

// Adds nothing to the flow fixture; it gives these tests a suite name of their own.
class SessionPeerCommandsTest : public hvx::sessions::testing::SessionFlowFixture {};

// Encodes the reason in the form in which a DECLINE carries its context. The session decodes it
// again: 13 ends the session with 15, while 12 ends it with 2, the same as a DECLINE with no such
// context.
hvx::Data peerDeclineContext(int64_t reason) {
  return *QJEncodeDictionary(hvx::ValueDictionary{{"declinereason", hvx::Value(reason)}});
}

}  // namespace

// Puts a session into a given state, feeds it one command and checks state, reason, sent commands
// and event. Each row gets a new session, so the rows do not depend on one another.
TEST_F(SessionPeerCommandsTest, EachCommandInTheStateItMeetsMovesTheSessionAsItShould) {
  struct Row {
    const char* name;
    bool initiator;
    const char* service;
    // Forced with setState instead of being reached by messages, so a row can begin in the middle
    // of a session's life.
    uint32_t stateBefore;
    PeerCommand command;
    // Changes a valid payload in place, so each row states just what sets its message apart.
    std::function<void(hvx::ValueDictionary&)> edit;
    // No value stands for delivery through the paired device; a token stands for a pushed message.
    // The placeholder sender is believed in the first case alone.
    std::optional<hvx::Data> token;
    std::string fromID;
    std::vector<std::string> destinations;  // of an outgoing session
    uint32_t stateAfter;
    // 0 means that the session has not been given an end reason, as in the rows where a command is
    // ignored.
    uint32_t reason;
    // The commands the session sends in return; an empty list is a claim too, that the session
    // stays silent.
    std::vector<int64_t> sent;
    const char* event;  // none: nullptr
    // The entitlement under which the event is told. MESSAGE and END go out under the private one,
    // the other three under the general one.
    std::string_view entitlement;
  };
  const auto none = [](hvx::ValueDictionary&) {};
  const std::string peer = flowDestination(kFlowPeerToken);
  const std::string paired(HVXDefaultPairedDevice);
  const std::string uri = "mailto:c@example.com";
  const char* qvt = hvx::sessions::testing::kSessionsTopic;
  const char* velith = hvx::sessions::testing::kFlowPhoneVelithService;
  // A missing participant or version ends an ACCEPT with 14. A missing blob ends it with 9 on the
  // tunnel service, while the relay service goes on to state 4. A DECLINE gives 2 unless its
  // context says 13, even when the context cannot be decoded. A CANCEL gives 5 or the remote
  // reason it carries. Commands from strangers change nothing. An END from the placeholder needs
  // both delivery without a token and the paired device among the session's destinations.
  const std::vector<Row> rows = {
      {"ACCEPT from the invitee", true, qvt, 3, PeerCommand::accept, none, kFlowPeerToken, uri, {peer}, 4, 0, {},
       "sessionAcceptReceived:fromID:withData:", kHVXSessionEntitlement},
      {"ACCEPT without a participant", true, qvt, 3, PeerCommand::accept,
       [](hvx::ValueDictionary& m) { m.erase(HVXDSessionMessageParticipantID); }, kFlowPeerToken, uri, {peer}, 7, 14,
       {}, nullptr, {}},
      {"ACCEPT without a version ends with 14 though the participant is there", true, qvt, 3, PeerCommand::accept,
       [](hvx::ValueDictionary& m) { m.erase(HVXDSessionMessageVersion); }, kFlowPeerToken, uri, {peer}, 7, 14, {},
       nullptr, {}},
      {"ACCEPT without a blob on a tunnel session", true, velith, 3, PeerCommand::accept,
       [](hvx::ValueDictionary& m) { m.erase(HVXDSessionMessageBlob); }, kFlowPeerToken, uri, {peer}, 7, 9, {},
       nullptr, {}},
      {"ACCEPT without a blob on a relay session goes on", true, qvt, 3, PeerCommand::accept,
       [](hvx::ValueDictionary& m) { m.erase(HVXDSessionMessageBlob); }, kFlowPeerToken, uri, {peer}, 4, 0, {},
       "sessionAcceptReceived:fromID:withData:", kHVXSessionEntitlement},
      {"ACCEPT from a device never invited", true, qvt, 3, PeerCommand::accept, none, kFlowThirdToken, uri, {peer}, 3,
       0, {}, nullptr, {}},
      {"a second ACCEPT in state 4", true, qvt, 4, PeerCommand::accept, none, kFlowPeerToken, uri, {peer}, 4, 0, {},
       nullptr, {}},
      {"ACCEPT on a receiver", false, qvt, 2, PeerCommand::accept, none, kFlowPeerToken, uri, {}, 2, 0, {}, nullptr, {}},
      {"DECLINE from the invitee", true, qvt, 3, PeerCommand::decline, none, kFlowPeerToken, uri, {peer}, 7, 2,
       {PeerSession::kCommandCancel}, "sessionDeclineReceived:fromID:withData:", kHVXSessionEntitlement},
      {"DECLINE for want of network", true, qvt, 3, PeerCommand::decline,
       [](hvx::ValueDictionary& m) { m.set(std::string(HVXDSessionMessageContext), hvx::Value(peerDeclineContext(13))); },
       kFlowPeerToken, uri, {peer}, 7, 15, {PeerSession::kCommandCancel}, "sessionDeclineReceived:fromID:withData:",
       kHVXSessionEntitlement},
      {"DECLINE with another reason", true, qvt, 3, PeerCommand::decline,
       [](hvx::ValueDictionary& m) { m.set(std::string(HVXDSessionMessageContext), hvx::Value(peerDeclineContext(12))); },
       kFlowPeerToken, uri, {peer}, 7, 2, {PeerSession::kCommandCancel}, "sessionDeclineReceived:fromID:withData:",
       kHVXSessionEntitlement},
      {"DECLINE whose context is no dictionary", true, qvt, 3, PeerCommand::decline,
       [](hvx::ValueDictionary& m) { m.set(std::string(HVXDSessionMessageContext), hvx::Value(hvx::Data{1, 2, 3})); },
       kFlowPeerToken, uri, {peer}, 7, 2, {PeerSession::kCommandCancel}, "sessionDeclineReceived:fromID:withData:",
       kHVXSessionEntitlement},
      {"DECLINE from a device never invited", true, qvt, 3, PeerCommand::decline, none, kFlowThirdToken, uri, {peer},
       3, 0, {}, nullptr, {}},
      {"CANCEL without a reason", false, qvt, 2, PeerCommand::cancel, none, kFlowPeerToken, uri, {}, 7, 5, {},
       "sessionCancelReceived:fromID:withData:", kHVXSessionEntitlement},
      {"CANCEL answered elsewhere", false, qvt, 2, PeerCommand::cancel,
       [](hvx::ValueDictionary& m) { m.set(std::string(HVXDSessionMessageRemoteEndReason), hvx::Value(int64_t{29})); },
       kFlowPeerToken, uri, {}, 7, 29, {}, "sessionCancelReceived:fromID:withData:", kHVXSessionEntitlement},
      {"CANCEL from a stranger", false, qvt, 2, PeerCommand::cancel, none, kFlowThirdToken, uri, {}, 2, 0, {}, nullptr,
       {}},
      {"MESSAGE changes nothing and reaches the private clients", false, qvt, 5, PeerCommand::message, none,
       kFlowPeerToken, uri, {}, 5, 0, {}, "sessionMessageReceived:fromID:withData:", kHVXSessionPrivateEntitlement},
      {"MESSAGE to an ended session still registered", false, qvt, 7, PeerCommand::message, none, kFlowPeerToken, uri,
       {}, 7, 0, {}, "sessionMessageReceived:fromID:withData:", kHVXSessionPrivateEntitlement},
      {"MESSAGE from a stranger", false, qvt, 5, PeerCommand::message, none, kFlowThirdToken, uri, {}, 5, 0, {},
       nullptr, {}},
      {"END", false, qvt, 5, PeerCommand::end, none, kFlowPeerToken, uri, {}, 7, 7, {},
       "sessionEndReceived:fromID:withData:", kHVXSessionPrivateEntitlement},
      {"END from a stranger", false, qvt, 5, PeerCommand::end, none, kFlowThirdToken, uri, {}, 5, 0, {}, nullptr, {}},
      {"END from the placeholder through paired-device delivery", true, qvt, 5, PeerCommand::end, none, std::nullopt,
       paired, {paired}, 7, 7, {}, "sessionEndReceived:fromID:withData:", kHVXSessionPrivateEntitlement},
      {"END from the placeholder pushed with a token", true, qvt, 5, PeerCommand::end, none, kFlowThirdToken, paired,
       {paired}, 5, 0, {}, nullptr, {}},
      {"END from the placeholder to a session without the paired device", true, qvt, 5, PeerCommand::end, none,
       std::nullopt, paired, {peer}, 5, 0, {}, nullptr, {}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A separate ID for each row, P-0, P-1 and so on, keeps a command from reaching a session of
    // an earlier row.
    const std::string id = "P-" + std::to_string(index++);
    // Cleared before the session is made, not after, so anything sent during creation or while the
    // state is prepared would also show up in the comparison.
    sendSide_->sends.clear();
    daemon_->clear();
    std::shared_ptr<PeerSession> session =
        row.initiator ? outgoing(id, row.destinations, row.service) : incoming(id, row.service);
    ASSERT_NE(session, nullptr);
    // The ended state is reached by a real ending and not by setState, so that what an ending
    // clears away is cleared here too. Reason 0 leaves the row's expected reason at 0.
    if (row.stateBefore == PeerSession::kStateEnded) {
      session->_endSessionWithReason(0);
    } else {
      session->setState(row.stateBefore);
    }
    // The payload names this row's session; the edit comes after the defaults so that it can erase
    // or replace them.
    hvx::ValueDictionary payload = command(id);
    row.edit(payload);
    feed(row.command, payload, row.token, row.fromID);
    // A CANCEL takes effect after a delay. The row first checks that neither the state nor the
    // clients have noticed anything, then lets the second pass. This also runs for the stranger's
    // CANCEL, which must still change nothing afterwards.
    if (row.command == PeerCommand::cancel) {
      EXPECT_EQ(session->state(), row.stateBefore) << "a CANCEL waits a second";
      EXPECT_TRUE(eventsNamed("sessionCancelReceived:fromID:withData:").empty());
      engine_.advance(1.0);
    }
    EXPECT_EQ(session->state(), row.stateAfter);
    EXPECT_EQ(session->reason(), row.reason);
    EXPECT_EQ(sendSide_->commands(), row.sent);
    if (row.event) {
      // Compares the whole list, so the event must have been told once and under this entitlement;
      // a second telling fails as well.
      EXPECT_EQ(eventsNamed(row.event), std::vector<std::string>{std::string(row.entitlement)});
    } else {
      // With no event expected, each of the five selectors is checked, so a command that raises
      // the wrong event is caught too.
      for (const char* selector : {"sessionAcceptReceived:fromID:withData:", "sessionDeclineReceived:fromID:withData:",
                                   "sessionCancelReceived:fromID:withData:", "sessionMessageReceived:fromID:withData:",
                                   "sessionEndReceived:fromID:withData:"})
        EXPECT_TRUE(eventsNamed(selector).empty()) << selector;
    }
    expectSessionInvariants(session);
    // Takes the row's session out of the controller, since an ended session may still be
    // registered and receive messages.
    controller_->cleanupSession(id);
  }
}

TEST_F(SessionPeerCommandsTest, TheFirstAcceptOfThreeInviteesCancelsTheOthers) {
  const std::string peer = flowDestination(kFlowPeerToken);
  const std::string other = flowDestination(kFlowOtherToken, "mailto:d@example.com");
  const std::string third = flowDestination(kFlowThirdToken, "mailto:e@example.com");
  std::shared_ptr<PeerSession> session = outgoing("T-1", {peer, other, third});
  session->setState(PeerSession::kStateInvited);
  feed(PeerCommand::accept, command("T-1"), kFlowOtherToken, std::string("mailto:d@example.com"));
  EXPECT_EQ(session->state(), PeerSession::kStateAccepted);
  // The acceptor's token and its destination appear only truncated.
  EXPECT_EQ(logged("Received ACCEPT from <"), 1u);
  EXPECT_EQ(logged(", session T-1, fromToken <2 bytes>."), 1u);
  ASSERT_EQ(sendSide_->sends.size(), 1u);
  EXPECT_EQ(sendSide_->sends[0].command, PeerSession::kCommandCancel);
  EXPECT_EQ(sendSide_->sends[0].destinations, (std::vector<std::string>{peer, third}));
  EXPECT_EQ(integerIn(sendSide_->sends[0].message, HVXDSessionMessageRemoteEndReason), 29);
  EXPECT_EQ(session->destinations(), std::vector<std::string>{other});
  EXPECT_EQ(allocator_->acceptedTokens, std::vector<hvx::Data>{kFlowOtherToken}) << "the relay session waits";
  EXPECT_TRUE(session->hasConnectionTimer());
  // The second ACCEPT finds the session accepted; the third invitee is no destination any more.
  feed(PeerCommand::accept, command("T-1"), kFlowPeerToken, std::string("mailto:c@example.com"));
  EXPECT_EQ(sendSide_->sends.size(), 1u);
  EXPECT_EQ(eventsNamed("sessionAcceptReceived:fromID:withData:").size(), 1u);
  expectSessionInvariants(session);
}

TEST_F(SessionPeerCommandsTest, AnAcceptFromThePairedDeviceStopsItsUDPLinkAndCancelsOnlyTheOthers) {
  const std::string peer = flowDestination(kFlowPeerToken);
  std::shared_ptr<PeerSession> session = outgoing("T-2", {std::string(HVXDefaultPairedDevice), peer});
  session->setState(PeerSession::kStateInvited);
  // No token together with the placeholder as sender is how a message from the paired device
  // arrives; with a token the placeholder would not be believed.
  feed(PeerCommand::accept, command("T-2"), std::nullopt, std::string(HVXDefaultPairedDevice));
  ASSERT_EQ(sendSide_->sends.size(), 1u);
  // The paired device has accepted and must not get the CANCEL, so the pushed invitee is the sole
  // destination of the send.
  EXPECT_EQ(sendSide_->sends[0].destinations, std::vector<std::string>{peer});
  EXPECT_EQ(tunnel_->stopped, std::vector<std::string>{"T-2"});
  EXPECT_EQ(session->state(), PeerSession::kStateAccepted);
}

// One DECLINE ends the session for every invitee. Unlike the CANCEL after an ACCEPT, this one also
// goes to the device that answered.
TEST_F(SessionPeerCommandsTest, ADeclineCancelsEveryInviteeTheDeclinerIncluded) {
  const std::string peer = flowDestination(kFlowPeerToken);
  const std::string other = flowDestination(kFlowOtherToken, "mailto:d@example.com");
  std::shared_ptr<PeerSession> session = outgoing("T-3", {peer, other});
  session->setState(PeerSession::kStateInvited);
  feed(PeerCommand::decline, command("T-3"));
  ASSERT_EQ(sendSide_->sends.size(), 1u);
  // The CANCEL goes to both devices although the session is left with one destination below, so it
  // has to be addressed before the destinations are narrowed to the decliner.
  EXPECT_EQ(sendSide_->sends[0].destinations, (std::vector<std::string>{peer, other}));
  // 30 here, against the 29 sent when another device has accepted.
  EXPECT_EQ(integerIn(sendSide_->sends[0].message, HVXDSessionMessageRemoteEndReason), 30);
  EXPECT_EQ(session->destinations(), std::vector<std::string>{peer});
  EXPECT_EQ(session->reason(), 2u);
}

namespace {

// Two connected relay call sessions of the calling service, which can reinitiate, and a shuttle
// that hands the last REINITIATE one sent to the other.
class SessionReinitiateTest : public hvx::sessions::testing::SessionFlowFixture {
 protected:
  // Brings both sessions to the started state before each test. The descriptor is -1 because a
  // calling session opens no socket.
  void SetUp() override {
    SessionFlowFixture::SetUp();
    initiator_ = outgoing("R-I", {flowDestination(kFlowPeerToken)}, hvx::sessions::testing::kFlowCallingService);
    receiver_ = incoming("R-R", hvx::sessions::testing::kFlowCallingService);
    // A fatal failure in SetUp also keeps the test body from running, so the tests can use both
    // sessions without checking them again.
    ASSERT_TRUE(initiator_ && receiver_);
    initiator_->sessionStartWithSocketDescriptor(-1);
    receiver_->sessionStartWithSocketDescriptor(-1);
    // Lets the work queued by the two starts run now, so it does not mix with the steps of the
    // test.
    engine_.runReady();
  }
  // The subcommand of the last send, delivered to `to`; none when nothing new was sent.
  std::optional<int64_t> shuttle(const std::shared_ptr<PeerSession>& to) {
    // An unchanged number of sends means that nothing has been sent since the last delivery.
    // Handing the old message over again would hide a missing reply.
    if (sendSide_->sends.size() == delivered_) return std::nullopt;
    // A copy, because delivering it can make the receiving session send a reply; that grows the
    // vector and could leave a reference dangling.
    const hvx::ValueDictionary message = sendSide_->sends.back().message;
    // Updated before the delivery, so a reply sent during it counts as new and is what the next
    // shuttle hands over.
    delivered_ = sendSide_->sends.size();
    // Both sessions know the other side under the same peer destination, so one sender serves both
    // directions.
    to->receivedReinitiateMessageFromID(message, flowDestination(kFlowPeerToken));
    engine_.runReady();
    return integerIn(message, HVXDSessionMessageReinitiateSubcommand);
  }
  // Looks at the newest undelivered message without handing it over; the test uses it to show that
  // a step has sent nothing yet.
  std::optional<int64_t> lastSubcommand() const {
    if (sendSide_->sends.size() == delivered_) return std::nullopt;
    return integerIn(sendSide_->sends.back().message, HVXDSessionMessageReinitiateSubcommand);
  }
  std::shared_ptr<PeerSession> initiator_;
  std::shared_ptr<PeerSession> receiver_;
  // How many entries of the send list have been dealt with. It is an index into the past of that
  // list, so a test that clears the list should not go on to use shuttle.
  size_t delivered_ = 0;
};

// Builds a REINITIATE message with just the subcommand and a session ID. The ID matters when the
// message is fed through the controller, as in the life test; the test of wrong states hands the
// message straight to a session.
hvx::ValueDictionary reinitiateSubcommand(int64_t subcommand, const std::string& sessionID = "LIFE") {
  return hvx::ValueDictionary{{std::string(HVXDSessionMessageReinitiateSubcommand), hvx::Value(subcommand)},
                              {std::string(HVXDSessionMessageSessionID), hvx::Value(sessionID)}};
}

}  // namespace

TEST_F(SessionReinitiateTest, TheReceiversRequestRunsTheWholeExchangeBackToConnected) {
  ASSERT_TRUE(initiator_->_supportsReinitiate());
  receiver_->_reinitiate();
  EXPECT_EQ(receiver_->state(), PeerSession::kStateStarted);
  EXPECT_EQ(shuttle(initiator_), 1);
  EXPECT_EQ(initiator_->state(), PeerSession::kStateReinitiating);
  EXPECT_EQ(allocator_->invalidated, std::vector<std::string>{"R-I"});
  ASSERT_TRUE(tunnel_->disconnectDone());
  EXPECT_EQ(lastSubcommand(), std::nullopt) << "subcommand 2 waits for the link to go";
  tunnel_->disconnectDone()(std::nullopt);
  EXPECT_EQ(tunnel_->stoppedGlobalLinks, std::vector<std::string>{"R-I"});
  EXPECT_EQ(shuttle(receiver_), 2);
  EXPECT_EQ(receiver_->state(), PeerSession::kStateReinitiating);
  EXPECT_EQ(shuttle(initiator_), 3);
  EXPECT_EQ(allocator_->allocations.size(), 1u);
  EXPECT_EQ(shuttle(receiver_), 4);
  EXPECT_EQ(receiver_->state(), PeerSession::kStateStarted);
  EXPECT_EQ(allocator_->recipientRequests, std::vector<std::string>{"R-R"});
  EXPECT_EQ(shuttle(initiator_), 5);
  EXPECT_EQ(initiator_->state(), PeerSession::kStateStarted);
  ASSERT_EQ(tunnel_->accepted.size(), 1u);
  EXPECT_EQ(tunnel_->accepted[0].relaySessionID, std::nullopt);
  // Back in 5, yet the new allocation's link has not connected: the deadlines hold until it does.
  EXPECT_TRUE(initiator_->hasReinitiateTimer());
  EXPECT_TRUE(receiver_->hasReinitiateTimer());
  EXPECT_EQ(lastSubcommand(), std::nullopt);
}

// Sends each subcommand to the side that handles it, but in a state where it does not fit. The
// session must keep its state, send nothing and log one line.
TEST_F(SessionReinitiateTest, ASubcommandInAWrongStateIsIgnored) {
  struct Row {
    const char* name;
    // Chooses the side: the initiator gets 1, 3 and 5, the receiver 2 and 4, as in the full
    // exchange. The unknown numbers go to the initiator.
    bool toInitiator;
    uint32_t state;
    int64_t subcommand;
    // A part of the logged text, matched as written, so its spelling has to follow the session's
    // own message.
    const char* logLine;
  };
  const Row rows[] = {
      {"teardown in state 4", false, 4, 2, "received reinitiate teardown message, but our current state is not connected"},
      {"teardown ack in state 5", true, 5, 3, "received reinitiate teardown ack message, but our current state is not reinitiating"},
      {"bringup in state 5", false, 5, 4, "received reinitiate bringup message, but our current state is not reintiating"},
      {"bringup ack in state 5", true, 5, 5, "received reinitiate bringup ack message, but our current state is not reintiating"},
      {"request in state 4", true, 4, 1, "reinitiate called, but our current state is not connected"},
      {"an unknown subcommand", true, 5, 9, "Unhandled reinitiate subcommand type 9"},
      {"no subcommand", true, 5, 0, "Unhandled reinitiate subcommand type 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink_->clear();
    sendSide_->sends.clear();
    const std::shared_ptr<PeerSession>& session = row.toInitiator ? initiator_ : receiver_;
    // The two sessions serve all the rows, so the state is set afresh each time instead of being
    // taken from the row before.
    session->setState(row.state);
    // Goes straight to the session, so what is tested is the session's own state check and not the
    // controller's routing.
    session->receivedReinitiateMessageFromID(reinitiateSubcommand(row.subcommand), flowDestination(kFlowPeerToken));
    engine_.runReady();
    EXPECT_EQ(session->state(), row.state);
    EXPECT_TRUE(sendSide_->sends.empty());
    EXPECT_EQ(logged(row.logLine), 1u);
  }
}

TEST_F(SessionReinitiateTest, ADisconnectThatNeverCompletesIsTakenAsDoneAndThenTheSessionEnds) {
  initiator_->_reinitiate();
  ASSERT_EQ(initiator_->state(), PeerSession::kStateReinitiating);
  engine_.advance(initiator_->connectionTimeout() - 0.1);
  EXPECT_TRUE(sendSide_->sends.empty());
  engine_.advance(0.2);
  EXPECT_EQ(tunnel_->stoppedGlobalLinks, std::vector<std::string>{"R-I"});
  EXPECT_EQ(lastSubcommand(), 2);
  // A completion coming after all sends nothing more.
  tunnel_->disconnectDone()(std::nullopt);
  EXPECT_EQ(sendSide_->sends.size(), 1u);
  engine_.advance(initiator_->connectionTimeout());
  EXPECT_EQ(initiator_->state(), PeerSession::kStateEnded);
  EXPECT_EQ(initiator_->reason(), 6u);
  expectSessionInvariants(initiator_);
}

// The initiator's session ends while its global link goes down: the link is still stopped once
// the disconnect completes (the end's own disconnect of a link already going down never
// completes), but no teardown goes out for an exchange that is over. A completion after the
// deadline already stopped the link stops nothing more, so it cannot take a later link.
TEST_F(SessionReinitiateTest, TheInitiatorsDisconnectCompletionAfterTheSessionLeftTheExchange) {
  initiator_->_reinitiate();
  ASSERT_EQ(initiator_->state(), PeerSession::kStateReinitiating);
  ASSERT_TRUE(tunnel_->disconnectDone());
  auto reinitiateDisconnect = std::move(tunnel_->disconnectDone());
  initiator_->endSession();
  engine_.runReady();
  ASSERT_EQ(initiator_->state(), PeerSession::kStateEnded);
  const size_t sendsAtTheEnd = sendSide_->sends.size();
  tunnel_->stoppedGlobalLinks.clear();
  reinitiateDisconnect(std::nullopt);
  EXPECT_EQ(tunnel_->stoppedGlobalLinks, std::vector<std::string>{"R-I"});
  EXPECT_EQ(sendSide_->sends.size(), sendsAtTheEnd) << "no subcommand 2 after the end";
  EXPECT_EQ(logged("the session ended (state 7), stopping the global link only"), 1u);
  reinitiateDisconnect(std::nullopt);
  EXPECT_EQ(tunnel_->stoppedGlobalLinks.size(), 1u) << "stopped once";
}

// Two sessions that are started but may not reinitiate, each for its own reason: one runs on a
// service without support, the other on the calling service but with the paired device.
TEST_F(SessionReinitiateTest, SessionsThatCannotReinitiateDoNot) {
  std::shared_ptr<PeerSession> plain = outgoing("R-P", {flowDestination(kFlowPeerToken)});
  plain->sessionStartWithSocketDescriptor(-1);
  plain->_reinitiate();
  std::shared_ptr<PeerSession> paired =
      outgoing("R-D", {std::string(HVXDefaultPairedDevice)}, hvx::sessions::testing::kFlowCallingService);
  paired->sessionStartWithSocketDescriptor(-1);
  paired->_reinitiate();
  engine_.runReady();
  EXPECT_EQ(plain->state(), PeerSession::kStateStarted);
  EXPECT_EQ(paired->state(), PeerSession::kStateStarted);
  EXPECT_TRUE(sendSide_->sends.empty());
  // The two log lines tell the refusals apart; state and silence alone would look the same for
  // both.
  EXPECT_EQ(logged("but we don't support reinitiate"), 1u);
  EXPECT_EQ(logged("but this session is with the default paired device"), 1u);
}

TEST_F(SessionReinitiateTest, AnInitiatorsLifeMovesOnlyAlongTheAllowedStates) {
  // Allowed moves: 1->3, 3->4, 4->5, 5->6, 6->5 and any live state to 7; a calling session opens
  // no socket, so its ACCEPT passes 4 and starts it within the one call (3->5).
  const auto allowed = [](uint32_t from, uint32_t to) {
    if (from == to) return true;
    if (to == PeerSession::kStateEnded) return from != PeerSession::kStateEnded;
    return (from == 1 && to == 3) || (from == 3 && to == 4) || (from == 3 && to == 5) || (from == 4 && to == 5) ||
           (from == 5 && to == 6) || (from == 6 && to == 5);
  };
  std::shared_ptr<PeerSession> session =
      outgoing("LIFE", {flowDestination(kFlowPeerToken)}, hvx::sessions::testing::kFlowCallingService);
  std::vector<uint32_t> states{session->state()};
  const auto step = [&](const std::function<void()>& act) {
    act();
    engine_.runReady();
    EXPECT_TRUE(allowed(states.back(), session->state())) << states.back() << " -> " << session->state();
    states.push_back(session->state());
    expectSessionInvariants(session);
  };
  step([&] { session->sendInvitationWithOptionsDeclineOnError(std::nullopt, false); });
  step([&] { feed(PeerCommand::accept, command("LIFE")); });
  step([&] { session->sessionStartWithSocketDescriptor(-1); });  // a second start hands nothing over
  step([&] { session->_reinitiate(); });
  step([&] { tunnel_->disconnectDone()(std::nullopt); });
  step([&] { feed(PeerCommand::reinitiate, reinitiateSubcommand(3)); });
  step([&] { feed(PeerCommand::reinitiate, reinitiateSubcommand(5)); });
  step([&] { feed(PeerCommand::end, command("LIFE")); });
  step([&] { feed(PeerCommand::accept, command("LIFE")); });
  EXPECT_EQ(states, (std::vector<uint32_t>{1, 3, 5, 5, 6, 6, 6, 5, 7, 7}));
  EXPECT_EQ(session->reason(), 7u);
}
