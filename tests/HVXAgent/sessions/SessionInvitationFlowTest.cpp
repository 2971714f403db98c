// The client's invite, accept, decline and cancel over a recording send side, allocator and
// tunnel, and the session timers at their boundaries in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/runtime/Clock.h"

#include "tests/HVXAgent/sessions/SessionFlowFixture.h"

namespace {

using FlowSession = hvx::sessions::HVXDSession;
using hvx::sessions::testing::flowDestination;
using hvx::sessions::testing::kFlowOtherToken;
using hvx::sessions::testing::kFlowPeerToken;

class SessionInvitationFlowTest : public hvx::sessions::testing::SessionFlowFixture {};

}  // namespace

TEST_F(SessionInvitationFlowTest, InvitingChoosesThePathOfEachDestination) {
  const std::string peer = flowDestination(kFlowPeerToken);
  const std::string paired(HVXDefaultPairedDevice);
  const std::string inactive = "device:INACTIVE-LOCAL";
  // The device is marked as a default local device but not as the active paired one. This
  // combination is what makes the session drop it.
  account_->dependentRegistrationsByUUIDValue["INACTIVE-LOCAL"] = hvx::ValueDictionary{
      {std::string(HVXDevicePropertyDefaultLocalDevice), hvx::Value(true)},
      {std::string(HVXDevicePropertyIsActivePairedDevice), hvx::Value(false)}};
  struct Row {
    const char* name;
    std::vector<std::string> destinations;
    int64_t accountType;
    // The paired device and the remote peer are invited by separate messages, hence a list of
    // destination lists.
    std::vector<std::vector<std::string>> invitedSets;  // one INVITATION per set, in order
    std::vector<std::string> destinationsAfter;
    std::vector<std::vector<std::string>> allocations;
    bool timerArmed;
  };
  // In the first row two INVITATIONs go out, yet the allocator is asked once, for both
  // destinations. The local account of the second row drops the peer from the session's own
  // destinations too and asks for no allocation. In the last row the state still becomes invited,
  // and the missing timer is what tells it apart.
  const std::vector<Row> rows = {
      {"a relay invitation asks the allocator for every destination", {paired, peer}, 1, {{paired}, {peer}},
       {paired, peer}, {{paired, peer}}, true},
      {"a local account invites only the paired device", {peer, paired}, 2, {{paired}}, {paired}, {}, true},
      {"an inactive local device is dropped", {inactive, peer}, 1, {{peer}}, {peer}, {{peer}}, true},
      {"nothing left: nothing sent, no timer", {inactive}, 1, {}, {}, {}, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sendSide_->sends.clear();
    allocator_->allocations.clear();
    // The sessions of earlier rows stay in the table, so each row needs an ID of its own or its
    // creation would be refused.
    const std::string id = "I-" + std::to_string(index++);
    std::shared_ptr<FlowSession> session =
        outgoing(id, row.destinations, hvx::sessions::testing::kSessionsTopic, row.accountType);
    session->sendInvitationWithOptionsDeclineOnError(std::nullopt, false);
    engine_.runReady();
    EXPECT_EQ(session->state(), FlowSession::kStateInvited);
    std::vector<std::vector<std::string>> invited;
    for (const auto& send : sendSide_->sends) {
      EXPECT_EQ(send.command, FlowSession::kCommandInvitation);
      invited.push_back(send.destinations);
    }
    EXPECT_EQ(invited, row.invitedSets);
    EXPECT_EQ(session->destinations(), row.destinationsAfter);
    EXPECT_EQ(allocator_->allocations, row.allocations);
    EXPECT_EQ(session->hasInviteTimer(), row.timerArmed);
    // inviteDestinations() must hold nothing once inviting is done; the lasting list is
    // destinations().
    EXPECT_FALSE(session->inviteDestinations().has_value());
    expectSessionInvariants(session);
  }
}

TEST_F(SessionInvitationFlowTest, WithoutANetworkOnlyThePairedDeviceIsInvited) {
  writeFacts(false, 0, 0);
  facts_->reload();
  const std::string peer = flowDestination(kFlowPeerToken);
  std::shared_ptr<FlowSession> both = outgoing("N-1", {std::string(HVXDefaultPairedDevice), peer});
  std::shared_ptr<FlowSession> remoteOnly = outgoing("N-2", {peer});
  // Invitations expire after 30 s by default. With 120 s the network time-out, passed at 61 s, is
  // what decides here.
  both->setInviteTimeout(120);
  remoteOnly->setInviteTimeout(120);
  both->sendInvitationWithOptionsDeclineOnError(std::nullopt, false);
  remoteOnly->sendInvitationWithOptionsDeclineOnError(std::nullopt, false);
  engine_.advance(61);  // the initiator's overall network time-out
  // The paired device is reached without a network, so its INVITATION still goes out and that
  // session stays invited. The peer gets nothing, and the session that had only the peer ends with
  // reason 13.
  ASSERT_EQ(sendSide_->sends.size(), 1u);
  EXPECT_EQ(sendSide_->sends[0].destinations, std::vector<std::string>{std::string(HVXDefaultPairedDevice)});
  EXPECT_EQ(both->state(), FlowSession::kStateInvited);
  EXPECT_EQ(remoteOnly->state(), FlowSession::kStateEnded);
  EXPECT_EQ(remoteOnly->reason(), 13u);
  expectSessionInvariants(remoteOnly);
}

TEST_F(SessionInvitationFlowTest, TunnelConnectionDataDecidesTheInvitation) {
  const std::string peer = flowDestination(kFlowPeerToken);
  struct Row {
    const char* name;
    bool endFirst;
    std::optional<hvx::Data> data;
    size_t invitations;
    uint32_t state;
    uint32_t reason;
  };
  // State 7 is the ended state. Reason 8 stands for missing local connection data, and 5 is what
  // the cancel in the last row leaves, which the late data must not change.
  const Row rows[] = {
      {"data made: the INVITATION carries it", false, hvx::Data{7, 7}, 1, 3, 0},
      {"no data: ended with 8", false, std::nullopt, 0, 7, 8},
      {"the session ended meanwhile: nothing sent", true, hvx::Data{7, 7}, 0, 7, 5},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sendSide_->sends.clear();
    // Cleared so that the assertion below proves that this row's session asked for data; the
    // callback of the row before would satisfy it too.
    tunnel_->dataReady = nullptr;
    const std::string id = "C-" + std::to_string(index++);
    std::shared_ptr<FlowSession> session = outgoing(id, {peer}, hvx::sessions::testing::kFlowPhoneVelithService);
    session->sendInvitationWithDataDeclineOnError(hvx::Data{1}, true);
    engine_.runReady();
    ASSERT_TRUE(tunnel_->dataReady);
    if (row.endFirst) session->cancelInvitation();
    // The cancel in the last row sends a CANCEL of its own. Clearing again makes the count cover
    // only what the tunnel's answer sets off.
    sendSide_->sends.clear();
    tunnel_->dataReady(row.data, std::nullopt);
    engine_.runReady();
    ASSERT_EQ(sendSide_->sends.size(), row.invitations);
    if (row.invitations) {
      const hvx::Value* blob = sendSide_->sends[0].message.find(HVXDSessionMessageBlob);
      ASSERT_NE(blob, nullptr);
      // The blob is the tunnel's {7, 7}, not the {1} the client passed when it sent the
      // invitation.
      EXPECT_EQ(*blob->dataValue(), *row.data);
    }
    EXPECT_EQ(session->state(), row.state);
    EXPECT_EQ(session->reason(), row.reason);
    expectSessionInvariants(session);
  }
}

TEST_F(SessionInvitationFlowTest, CancellingAndDecliningSendTheirCommandAndEnd) {
  const std::string peer = flowDestination(kFlowPeerToken);
  struct Row {
    const char* name;
    bool initiator;
    std::function<void(FlowSession&)> act;
    int64_t sent;
    // Nullopt means that the message must not carry the key.
    std::optional<int64_t> remoteEndReason;
    uint32_t reason;
  };
  // An overriding reason such as 21 travels to the peer, while the session itself still ends with
  // 5; an override of 0 is left out of the message. A receiver that cancels sends a DECLINE but
  // keeps the cancel's reason 5, whereas a real decline ends with 2.
  const Row rows[] = {
      {"cancel", true, [](FlowSession& s) { s.cancelInvitation(); }, FlowSession::kCommandCancel, std::nullopt, 5},
      {"cancel with data", true, [](FlowSession& s) { s.cancelInvitationWithData(hvx::Data{3}); },
       FlowSession::kCommandCancel, std::nullopt, 5},
      {"cancel with a reason", true, [](FlowSession& s) { s.cancelInvitationWithRemoteEndedReasonOverride(21); },
       FlowSession::kCommandCancel, 21, 5},
      {"cancel with reason 0 carries none", true,
       [](FlowSession& s) { s.cancelInvitationWithRemoteEndedReasonOverride(0); }, FlowSession::kCommandCancel,
       std::nullopt, 5},
      {"a receiver's cancel declines", false, [](FlowSession& s) { s.cancelInvitation(); },
       FlowSession::kCommandDecline, std::nullopt, 5},
      {"decline", false, [](FlowSession& s) { s.declineInvitation(); }, FlowSession::kCommandDecline, std::nullopt, 2},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sendSide_->sends.clear();
    const std::string id = "X-" + std::to_string(index++);
    std::shared_ptr<FlowSession> session = row.initiator ? outgoing(id, {peer}) : incoming(id);
    row.act(*session);
    // Checked without running the engine first: the command has to go out within the call itself.
    ASSERT_EQ(sendSide_->sends.size(), 1u);
    EXPECT_EQ(sendSide_->sends[0].command, row.sent);
    EXPECT_EQ(sendSide_->sends[0].destinations, std::vector<std::string>{peer});
    EXPECT_EQ(integerIn(sendSide_->sends[0].message, HVXDSessionMessageRemoteEndReason), row.remoteEndReason);
    EXPECT_EQ(session->state(), FlowSession::kStateEnded);
    EXPECT_EQ(session->reason(), row.reason);
    expectSessionInvariants(session);
  }
}

TEST_F(SessionInvitationFlowTest, AcceptingTakesThePathOfTheSession) {
  struct Row {
    const char* name;
    const char* service;
    bool paired;
    bool withBlob;
    uint32_t state;
    uint32_t reason;
    size_t accepts;
    std::vector<std::string> recipientRequests;
    bool connectionTimer;
  };
  // The IDs in recipientRequests come from the row's position, "A-2" being the third, so a row put
  // in between shifts those after it. A missing remote blob stops a tunnel session with reason 9
  // but not a relay session. With the blob present, the tunnel session ends with 8 because it has
  // no local data. Neither tunnel row sends an ACCEPT.
  const Row rows[] = {
      {"relay session", hvx::sessions::testing::kSessionsTopic, false, true, 4, 0, 1, {"A-0"}, true},
      {"relay session without a remote blob goes on", hvx::sessions::testing::kSessionsTopic, false, false, 4, 0, 1,
       {"A-1"}, true},
      {"relay call starts at once, its deadline kept for its link", hvx::sessions::testing::kFlowCallingService, false,
       true, 5, 0, 1, {"A-2"}, true},
      {"tunnel session without a remote blob", hvx::sessions::testing::kFlowPhoneVelithService, false, false, 7, 9, 0, {},
       false},
      {"tunnel session without local data", hvx::sessions::testing::kFlowPhoneVelithService, false, true, 7, 8, 0, {},
       false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sendSide_->sends.clear();
    allocator_->recipientRequests.clear();
    const std::string id = "A-" + std::to_string(index++);
    std::shared_ptr<FlowSession> session = incoming(id, row.service, kFlowPeerToken, row.withBlob);
    session->acceptInvitation();
    engine_.runReady();
    EXPECT_EQ(session->state(), row.state);
    EXPECT_EQ(session->reason(), row.reason);
    EXPECT_EQ(sendSide_->sends.size(), row.accepts);
    // Guarded because the tunnel rows send nothing and sends[0] would not exist.
    if (row.accepts) EXPECT_EQ(sendSide_->sends[0].command, FlowSession::kCommandAccept);
    EXPECT_EQ(allocator_->recipientRequests, row.recipientRequests);
    // Holds for the sessions that ended as well: once the client has answered, the invitation's
    // deadline must not fire.
    EXPECT_FALSE(session->hasInviteTimer());
    EXPECT_EQ(session->hasConnectionTimer(), row.connectionTimer);
    expectSessionInvariants(session);
  }
}

TEST_F(SessionInvitationFlowTest, InvitingAnEndedSessionStartsItAgainAsTheClientAsks) {
  std::shared_ptr<FlowSession> session = outgoing("E-1", {flowDestination(kFlowPeerToken)});
  session->cancelInvitation();
  ASSERT_EQ(session->state(), FlowSession::kStateEnded);
  // Drops the CANCEL, so that the list checked below holds the new INVITATION alone.
  sendSide_->sends.clear();
  session->sendInvitationWithOptionsDeclineOnError(std::nullopt, false);
  engine_.runReady();
  // Ended is not final when the client itself invites again: the session goes back to invited and
  // its deadline is armed anew.
  EXPECT_EQ(session->state(), FlowSession::kStateInvited);
  EXPECT_EQ(sendSide_->commands(), std::vector<int64_t>{FlowSession::kCommandInvitation});
  EXPECT_TRUE(session->hasInviteTimer());
  expectSessionInvariants(session);
}

// ---- timers ----

namespace {

class SessionTimersTest : public hvx::sessions::testing::SessionFlowFixture {};

}  // namespace

TEST_F(SessionTimersTest, AnUnansweredInvitationEndsAtItsDeadline) {
  // An incoming session's deadline runs from its creation, while the outgoing one below gets its
  // deadline when the invitation is sent.
  std::shared_ptr<FlowSession> received = incoming("T-R");
  std::shared_ptr<FlowSession> sent = outgoing("T-I", {std::string(HVXDefaultPairedDevice)});
  sent->sendInvitationWithOptionsDeclineOnError(std::nullopt, false);
  sendSide_->sends.clear();
  // 29.9 s and then 0.2 s more put the two checks at 29.9 and 30.1, on either side of the 30 s
  // deadline.
  engine_.advance(29.9);
  EXPECT_EQ(received->state(), FlowSession::kStateNewIncoming);
  EXPECT_EQ(sent->state(), FlowSession::kStateInvited);
  engine_.advance(0.2);
  ASSERT_EQ(sendSide_->sends.size(), 2u);
  // The receiver answers with a DECLINE and the initiator with a CANCEL, in the order in which
  // their deadlines were set.
  EXPECT_EQ(sendSide_->commands(), (std::vector<int64_t>{FlowSession::kCommandDecline, FlowSession::kCommandCancel}));
  EXPECT_EQ(received->reason(), 3u) << "the DECLINE's 2, then the time-out's 3";
  // A cancel by the client leaves 5; the time-out's 4 replaces it although the same CANCEL is
  // sent.
  EXPECT_EQ(sent->reason(), 4u);
  expectSessionInvariants(received);
  expectSessionInvariants(sent);
}

TEST_F(SessionTimersTest, AnAcceptedSessionMustConnectInItsServicesTime) {
  struct Row {
    const char* service;
    double timeout;
  };
  const Row rows[] = {{hvx::sessions::testing::kFlowPhoneVelithService, 5},
                      {hvx::sessions::testing::kSessionsTopic, 30}};
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service);
    const std::string id = "K-" + std::to_string(index++);
    std::shared_ptr<FlowSession> session = outgoing(id, {flowDestination(kFlowPeerToken)}, row.service);
    // Set directly, so no INVITATION is sent and no invitation deadline runs beside the connection
    // deadline under test.
    session->setState(FlowSession::kStateInvited);
    feed(hvx::sessions::HVXDSessionController::SessionCommand::accept, command(id));
    ASSERT_EQ(session->state(), FlowSession::kStateAccepted);
    // For the tunnel service the checks fall at 4.9 and 5.1 s after the accept, for the relay
    // service at 29.9 and 30.1 s.
    engine_.advance(row.timeout - 0.1);
    EXPECT_EQ(session->state(), FlowSession::kStateAccepted);
    engine_.advance(0.2);
    EXPECT_EQ(session->reason(), 6u);
    expectSessionInvariants(session);
  }
}

TEST_F(SessionTimersTest, TheEndTimerEndsByRole) {
  std::shared_ptr<FlowSession> initiator = outgoing("D-I", {flowDestination(kFlowPeerToken)});
  std::shared_ptr<FlowSession> receiver = incoming("D-R");
  receiver->sessionStartWithSocketDescriptor(-1);
  // Armed directly on both sides at the same moment. The two checks fall at 1.9 and 2.1 s, around
  // a duration of 2 s, and the reason then differs: 11 for the initiator, 12 for the receiver.
  initiator->_setEndSessionTimeoutTimer();
  receiver->_setEndSessionTimeoutTimer();
  engine_.advance(1.9);
  EXPECT_EQ(initiator->reason(), 0u);
  engine_.advance(0.2);
  EXPECT_EQ(initiator->reason(), 11u);
  EXPECT_EQ(receiver->reason(), 12u);
}

TEST_F(SessionTimersTest, AClearedTimerFiringBeforeItsInvalidationDoesNothing) {
  std::shared_ptr<FlowSession> session = incoming("Z-1");
  // Arming is finished by queued work, so the timer is there to be cleared only after this.
  engine_.runReady();
  ASSERT_TRUE(session->hasInviteTimer());
  session->_clearInvitationTimeoutTimer();
  session->_inviteTimedOut();  // as the timer would, before the posted invalidation runs
  session->_setConnectionTimeoutTimer();
  // Lets the connection timer become armed; clearing it before that would test nothing.
  engine_.runReady();
  session->_clearConnectionTimeoutTimer();
  session->_connectionTimedOut();
  // A time-out that took effect would have sent a DECLINE and ended the session. Both callbacks
  // must notice that their timer has been cleared and return.
  EXPECT_TRUE(sendSide_->sends.empty());
  EXPECT_EQ(session->state(), FlowSession::kStateNewIncoming);
  engine_.runReady();
  EXPECT_FALSE(session->hasInviteTimer());
  EXPECT_FALSE(session->hasConnectionTimer());
}

TEST_F(SessionTimersTest, ARearmTakesTheNewDuration) {
  std::shared_ptr<FlowSession> session = incoming("Z-2");
  engine_.advance(10);
  // The new duration counts from this call, not from the start of the session. The deadline moves
  // from 30 s to 10 + 50 = 60 s, and the checks fall at 59.9 and 60.1 s.
  session->setInviteTimeout(50);
  engine_.advance(49.9);
  EXPECT_EQ(session->state(), FlowSession::kStateNewIncoming);
  engine_.advance(0.2);
  EXPECT_EQ(session->state(), FlowSession::kStateEnded);
  EXPECT_EQ(session->reason(), 3u);
}

// A client's time-out from 1 s to an hour re-arms the invitation; any other is ignored, and the
// running timer (30 s) stays: none can end the invitation at once or keep it for ever.
TEST_F(SessionTimersTest, AClientsInviteTimeoutIsTakenOnlyWithinItsBounds) {
  const struct {
    int64_t seconds;
    double endsAfter;
  } rows[] = {{1, 1},    {3600, 3600}, {0, 30}, {-5, 30}, {3601, 30}, {std::numeric_limits<int64_t>::max(), 30},
              {std::numeric_limits<int64_t>::min(), 30}};
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    std::shared_ptr<FlowSession> session = incoming("Z-T" + std::to_string(index++));
    session->setInviteTimeout(row.seconds);
    engine_.advance(row.endsAfter - 0.1);
    EXPECT_EQ(session->state(), FlowSession::kStateNewIncoming);
    engine_.advance(0.2);
    EXPECT_EQ(session->state(), FlowSession::kStateEnded);
  }
}

TEST_F(SessionTimersTest, ThePacketLossWatchRechecksReinitiatesOrStops) {
  struct Row {
    const char* name;
    std::optional<double> secondsSinceLastPacket;  // at the check
    double wallClockStep;                           // just before the check
    uint32_t stateAfter;
    bool rearmed;
  };
  // The first check comes 15 s after the start. A packet 10 s old leads to another check after
  // 5.25 s, when it would be 15.25 s old; one already 15.5 s old is past that, so the session
  // reinitiates.
  const Row rows[] = {
      {"last packet 10 s ago: again in 5.25 s", 10, 0, FlowSession::kStateStarted, true},
      {"last packet 15.5 s ago: reinitiation", 15.5, 0, FlowSession::kStateReinitiating, false},
      {"no packet yet: the watch stops", std::nullopt, 0, FlowSession::kStateStarted, false},
      {"a wall-clock step changes no verdict", 10, 3600, FlowSession::kStateStarted, true},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink_->clear();
    const std::string id = "L-" + std::to_string(index++);
    std::shared_ptr<FlowSession> session =
        outgoing(id, {flowDestination(kFlowPeerToken)}, hvx::sessions::testing::kFlowCallingService);
    session->sessionStartWithSocketDescriptor(-1);
    engine_.runReady();
    ASSERT_TRUE(session->hasPacketLossTimer());
    engine_.advance(14.9);
    // The clock stands 0.1 s before the check, so that much is added: the age given in the row is
    // then the age at the check itself.
    if (row.secondsSinceLastPacket)
      session->setLastPacketTime(platform::Clock::monotonicNow() + 0.1 - *row.secondsSinceLastPacket);
    // The wall clock jumps an hour ahead. Packet times are monotonic, so the packet is still 10 s
    // old and the verdict must be that of the first row.
    if (row.wallClockStep != 0) engine_.setWallClock(platform::Clock::now() + row.wallClockStep);
    engine_.advance(0.2);
    EXPECT_EQ(session->state(), row.stateAfter);
    EXPECT_EQ(logged("Setting session packet loss timer to 5.25"), row.rearmed ? 1u : 0u);
    // The start of the session logs one arming, so 2 means that the check armed the timer again
    // and 1 that it did not.
    EXPECT_EQ(logged("Setting session packet loss timer to"), row.rearmed ? 2u : 1u);
    // Removes the session before the next row. A timer armed again would otherwise fire 5.25 s
    // later, during that row's wait, and add to its log counts.
    controller_->cleanupSession(id);
  }
}
