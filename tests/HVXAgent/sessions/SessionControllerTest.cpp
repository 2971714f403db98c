// The session controller: creation refusals, the originator rule, the INVITATION's checks and
// hand-over to clients, the per-session command queue and the shared table.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/QLMultiQueue.h"
#include "platform/runtime/TransportThread.h"
#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/sessions/SessionChannelRecorders.h"
#include "tests/HVXAgent/sessions/SessionsFixture.h"

namespace {

using SessionImpl = hvx::sessions::HVXDSession;
using ControllerImpl = hvx::sessions::HVXDSessionController;
using hvx::sessions::testing::kSessionsAccountID;
using hvx::sessions::testing::kSessionsSender;
using hvx::sessions::testing::kSessionsSenderToken;

// Extends the shared fixture with a recorder for the commands a session receives after its
// invitation. The tests drive the controller through invite() or its public calls, let the engine
// run queued work, and then read the log sink, the recording daemon, the network switch and the
// session table. Tests that check the order of commands call recordCommands() first, before a
// command is queued.
class SessionControllerTest : public hvx::sessions::testing::SessionsFixture {
 protected:
  // Records the later commands that reach a session, by command and session.
  void recordCommands() {
    // The handler holds a bare pointer to the fixture, so it must not run once the test object is
    // gone.
    controller_->setCommandHandlerForTesting([this](ControllerImpl::SessionCommand command,
                                                    const ControllerImpl::SessionPointer& session,
                                                    const hvx::ValueDictionary&, const std::optional<std::string>&) {
      // The entry starts with the enum's numeric value, so the expected strings depend on the
      // enum's order: an end command for S2 is recorded as "4:S2".
      handled_.push_back(std::to_string(static_cast<int>(command)) + ":" + session->uniqueID());
    });
  }
  // Carries nothing but the session ID, which is enough for the controller to find the session and
  // queue the command under it.
  static hvx::ValueDictionary command(const std::string& sessionID) {
    return hvx::ValueDictionary{{std::string(HVXDSessionMessageSessionID), hvx::Value(sessionID)}};
  }
  // Filled in the order the commands run, which can differ from the order they arrive when one
  // session's queue is held up.
  std::vector<std::string> handled_;
};

// The dictionary is taken by value, so the caller's complete set stays whole and can be used again
// for the next case.
hvx::ValueDictionary controllerTestWithout(hvx::ValueDictionary options, std::string_view key) {
  options.erase(std::string(key));
  return options;
}

}  // namespace

TEST_F(SessionControllerTest, OutgoingRefusalsComeInOrderAndLeaveTheTableAlone) {
  struct Case {
    const char* name;
    hvx::ValueDictionary options;
    const char* warning;
  };
  // A complete set of options. Most cases take one thing away from it, so the refusal can be put
  // down to that one thing; line-up and set are proved valid further down, where the same options
  // do make a session.
  const hvx::ValueDictionary good = outgoingOptions("S1");
  // An absent value and an empty one are refused with the same warning. The case that lacks both
  // the account and the destinations pins the order of those two checks: it must warn about the
  // account.
  const std::vector<Case> cases = {
      {"no account", controllerTestWithout(good, HVXSessionAccountIDKey), "Missing accountID for outgoing session"},
      {"no destinations", controllerTestWithout(good, HVXSessionDestinationsKey),
       "Missing destinations for outgoing session"},
      {"empty destinations", outgoingOptions("S1", {}), "Missing destinations for outgoing session"},
      {"account checked before destinations", controllerTestWithout(outgoingOptions("S1", {}), HVXSessionAccountIDKey),
       "Missing accountID for outgoing session"},
      {"no transport type", controllerTestWithout(good, HVXSessionTransportTypeKey),
       "Missing transport type for outgoing session"},
      {"no unique ID", controllerTestWithout(good, HVXSessionUniqueIDKey), "Missing uniqueID for outgoing session"},
      {"empty unique ID", outgoingOptions(""), "Missing uniqueID for outgoing session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a warning text, so entries left from the case before would spoil the
    // count of two.
    sink_->clear();
    EXPECT_EQ(controller_->setupNewOutgoingSessionWithOptions(c.options), nullptr);
    EXPECT_EQ(logged(c.warning), 2u) << "the structured log and the diagnostic log";
    EXPECT_TRUE(controller_->sessionKeys().empty());
  }
  // The refused attempts used the ID S1 as well. That it still works here shows that a refusal
  // does not claim the ID.
  std::shared_ptr<::HVXDSession> first = controller_->setupNewOutgoingSessionWithOptions(good);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(controller_->sessionWithUniqueID("S1"), first);
  // The network's critical reliability goes on with a session in the table. The cleanup tests
  // check that it goes off with the last one.
  EXPECT_TRUE(network_->enableCriticalReliability());
  // A duplicate ID is refused rather than replacing the entry: the caller gets null and the first
  // session object stays in the table.
  EXPECT_EQ(controller_->setupNewOutgoingSessionWithOptions(good), nullptr);
  EXPECT_EQ(logged("Already have an existing session with uniqueID S1"), 2u);
  EXPECT_EQ(controller_->sessionWithUniqueID("S1"), first);
}

TEST_F(SessionControllerTest, InvitationReachesTheSessionClientsWithTheTokenQualifiedOriginator) {
  invite(invitation("S1"));
  // The hand-over to clients is queued work, so the broadcast is looked for after the engine has
  // run.
  engine_.runReady();
  ASSERT_EQ(invitationEvents().size(), 1u);
  // The events are kept in a local vector because the reference taken next points into it and must
  // stay valid to the end of the checks.
  const std::vector<hvx::testing::RecordingDaemon::Event> events = daemon_->events();
  const hvx::testing::RecordingDaemon::Event& event = events.front();
  EXPECT_EQ(event.audience.broadcaster, "enqueueBroadcast");
  EXPECT_EQ(event.audience.topic, std::string(hvx::sessions::testing::kSessionsTopic));
  EXPECT_EQ(event.audience.entitlement, std::string(kHVXSessionEntitlement));
  EXPECT_EQ(event.audience.command, std::nullopt);
  EXPECT_EQ(event.audience.capabilities, kHVXListenerCapConsumesLaunchOnDemandSessionMessages);
  const hvx::Value::Array* arguments = event.message.find(hvx::kCallArgumentsKey)->arrayValue();
  ASSERT_NE(arguments, nullptr);
  // The fixed count guards the indexed reads below: the session ID is argument 2 and the
  // originator argument 4.
  ASSERT_EQ(arguments->size(), 6u);
  // Built with the same helper and the same token and sender as the invitation, so the test does
  // not depend on how the combined ID is spelled.
  const std::string originator = *HVXCopyIDForTokenWithURI(kSessionsSenderToken, kSessionsSender);
  EXPECT_EQ(*(*arguments)[2].stringValue(), "S1");
  EXPECT_EQ(*(*arguments)[4].stringValue(), originator);

  ControllerImpl::SessionPointer session = controller_->realTimeSessionWithUniqueID("S1");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->state(), SessionImpl::kStateNewIncoming);
  // The inviter becomes the incoming session's sole destination, in the token-qualified form and
  // not as the plain sender URI.
  EXPECT_EQ(session->destinations(), std::vector<std::string>{originator});
  EXPECT_EQ(session->remoteBlob(), (hvx::Data{1, 2, 3}));
  EXPECT_EQ(session->accountID(), kSessionsAccountID);
  EXPECT_TRUE(network_->enableCriticalReliability());

  // The same session ID again is this device's own invitation coming back.
  invite(invitation("S1"));
  engine_.runReady();
  // The repeat is logged once, leaves the same session object in the table and causes no second
  // broadcast.
  EXPECT_EQ(logged("ignoring self invite"), 1u);
  EXPECT_EQ(controller_->realTimeSessionWithUniqueID("S1"), session);
  EXPECT_EQ(invitationEvents().size(), 1u);
}

TEST_F(SessionControllerTest, InvitationsWithoutSessionIDAccountOrOriginatorMakeNoSession) {
  // Starts from a full invitation and removes just the ID, so no other check can be what refuses
  // it.
  hvx::ValueDictionary noID = invitation("S1");
  noID.erase(std::string(HVXDSessionMessageSessionID));
  invite(noID);
  EXPECT_EQ(logged("No sessionID provided in invitation"), 2u);

  // The token and sender are good, but no account has this recipient. The failure is logged at two
  // levels: first the missing account, then the invitation that could not become a session.
  invite(invitation("S2"), hvx::sessions::testing::kSessionsTopic, kSessionsSenderToken,
         std::string(kSessionsSender), std::string("mailto:nobody@example.com"));
  EXPECT_EQ(logged("Missing accountID for incoming session"), 2u);
  EXPECT_EQ(logged("Couldn't create session for invite"), 2u);

  // No token and no device of the account: no originator.
  invite(invitation("S3"), hvx::sessions::testing::kSessionsTopic, std::nullopt, std::string("device:UNKNOWN"));
  EXPECT_EQ(logged("Missing originator for session invitation"), 2u);
  // Queued work runs before the last checks, so a broadcast that was merely delayed would still be
  // caught.
  engine_.runReady();
  EXPECT_TRUE(controller_->sessionKeys().empty());
  EXPECT_TRUE(invitationEvents().empty());
}

// The connection-count hint sets how many sockets a session opens and closes one by one on the
// main queue: a peer's invitation and a client's options alike keep it only up to the maximum,
// and a larger one counts as absent (2), as 0 does. An unanswered invitation closes that many.
TEST_F(SessionControllerTest, ConnectionCountHintsOfInvitationsAndClientOptionsAreBounded) {
  constexpr uint64_t kMost = SessionImpl::kMaxConnectionCountHint;
  struct Case {
    const char* name;
    // Hints travel as signed 64-bit values while the session keeps an unsigned count, hence the
    // casts around the maximum in the table.
    std::optional<int64_t> hint;
    uint64_t kept;
  };
  // A hint above the maximum is not cut down to it: kMost + 1 gives 2, not kMost. The largest
  // signed value checks the same rule at the far end of the range.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 2},
      {"zero", int64_t{0}, 2},
      {"one", int64_t{1}, 1},
      {"two", int64_t{2}, 2},
      {"the maximum", static_cast<int64_t>(kMost), kMost},
      {"one above it", static_cast<int64_t>(kMost + 1), 2},
      {"2^63-1", std::numeric_limits<int64_t>::max(), 2},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round makes two sessions in one table, such as C-H0 and I-H0. With a common ID the
    // invitation would be taken for a self invite and dropped.
    const std::string id = "H" + std::to_string(index++);
    hvx::ValueDictionary options = outgoingOptions("C-" + id);
    hvx::ValueDictionary payload = invitation("I-" + id);
    // Removed whatever invitation() puts there, so that the absent case really has no hint and the
    // others carry just their own.
    payload.erase(std::string(HVXDSessionMessageConnectionCountHint));
    if (c.hint) {
      options.set(std::string(HVXSessionConnectionCountHintKey), hvx::Value(*c.hint));
      payload.set(std::string(HVXDSessionMessageConnectionCountHint), hvx::Value(*c.hint));
    }
    std::shared_ptr<::HVXDSession> outgoing = controller_->setupNewOutgoingSessionWithOptions(options);
    ASSERT_NE(outgoing, nullptr);
    EXPECT_EQ(std::static_pointer_cast<SessionImpl>(outgoing)->connectionCountHint(), c.kept) << "a client's options";

    // The list of closed sockets grows from round to round, so it is emptied before the invitation
    // whose sockets are to be counted.
    tunnel_->closedSockets.clear();
    invite(payload);
    engine_.runReady();
    ControllerImpl::SessionPointer incoming = controller_->realTimeSessionWithUniqueID("I-" + id);
    ASSERT_NE(incoming, nullptr);
    EXPECT_EQ(incoming->connectionCountHint(), c.kept) << "a peer's invitation";
    // Nobody answers the invitation, and 31 seconds is long enough for it to time out and end the
    // session, which closes its sockets.
    engine_.advance(31);
    EXPECT_EQ(incoming->state(), SessionImpl::kStateEnded) << "the invitation timed out";
    // Collects distinct stream names, so a stream that is closed more than once counts once. A
    // hint of 1 must leave one name, the main socket, and a hint of 2 must leave two.
    std::set<std::string> streams;
    for (const hvx::ValueDictionary& closed : tunnel_->closedSockets) {
      const hvx::Value* stream = closed.find(HVXOpenSocketOptionStreamNameKey);
      if (stream && stream->stringValue()) streams.insert(*stream->stringValue());
    }
    EXPECT_EQ(streams.size(), c.kept) << "the main socket and hint - 1 extra ones";
    controller_->cleanupSession("C-" + id);
    controller_->cleanupSession("I-" + id);
  }
}

TEST_F(SessionControllerTest, PairedDeviceInvitationWithoutRecipientTakesTheLocalAccount) {
  std::shared_ptr<hvx::testing::FakeAccount> local = addAccount("LOCAL", service_, {}, 2);
  pairing_->setPairedDevices({"PAIRED-1"}, std::string("PAIRED-1"));
  // With neither a token nor a recipient, the account cannot come from the address. The sender
  // matches the paired device despite the different case, and that leads to the account LOCAL.
  invite(invitation("S1"), hvx::sessions::testing::kSessionsTopic, std::nullopt, std::string("device:paired-1"),
         std::nullopt);
  ControllerImpl::SessionPointer session = controller_->realTimeSessionWithUniqueID("S1");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->accountID(), "LOCAL");
  // Without a token there is nothing to qualify the sender with, so the destination keeps the
  // sender's own lower-case spelling.
  EXPECT_EQ(session->destinations(), std::vector<std::string>{"device:paired-1"});
}

TEST_F(SessionControllerTest, SpecificOriginatorRule) {
  pairing_->setPairedDevices({"PAIRED-1"}, std::string("PAIRED-1"));
  const hvx::Data deviceToken{0xD1, 0xD2};
  // Devices are keyed by the bare ID, without the "device:" prefix the sender carries. DEV-1 has
  // both a push token and an identity; each of the two after it lacks one of these, so each
  // reaches a different refusal.
  account_->dependentRegistrationsByUUIDValue["DEV-1"] = hvx::ValueDictionary{
      {std::string(HVXDevicePropertyPushToken), hvx::Value(deviceToken)},
      {std::string(HVXDevicePropertyIdentities),
       hvx::Value(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{
           {std::string(HVXDevicePropertyIdentitiesURI), hvx::Value("tel:+15550001")}})})}};
  account_->dependentRegistrationsByUUIDValue["DEV-NOTOKEN"] = hvx::ValueDictionary{
      {std::string(HVXDevicePropertyIdentities), hvx::Value(hvx::Value::Array{})}};
  account_->dependentRegistrationsByUUIDValue["DEV-NOIDENTITY"] =
      hvx::ValueDictionary{{std::string(HVXDevicePropertyPushToken), hvx::Value(deviceToken)}};
  struct Case {
    const char* name;
    std::optional<std::string> fromID;
    std::optional<hvx::Data> token;
    std::string accountID;
    std::optional<std::string> expected;
    // Null means that the log is not checked for that case, not that silence is required.
    const char* warning;
  };
  // The cases follow the rule's steps. A token settles the matter at once; the paired placeholder
  // and the paired device work with an empty account ID, so they come before the account lookup.
  // After that the account, the device, its push token and its identity must each be found. DEV-1
  // yields its token D1 D2 combined with tel:+15550001. An empty token counts as none, so the
  // plain sender in the last case falls through to the device lookup and fails there.
  const std::vector<Case> cases = {
      {"token qualifies the sender", std::string(kSessionsSender), kSessionsSenderToken, "",
       HVXCopyIDForTokenWithURI(kSessionsSenderToken, kSessionsSender), nullptr},
      {"token without a sender", std::string(""), kSessionsSenderToken, kSessionsAccountID, std::nullopt, nullptr},
      {"default paired placeholder", std::string(HVXDefaultPairedDevice), std::nullopt, "",
       std::string(HVXDefaultPairedDevice), nullptr},
      {"active paired device by ID", std::string("device:Paired-1"), std::nullopt, "",
       std::string("device:Paired-1"), nullptr},
      {"dependent device of the account", std::string("device:DEV-1"), std::nullopt, kSessionsAccountID,
       HVXCopyIDForTokenWithURI(deviceToken, "tel:+15550001"), nullptr},
      {"no account", std::string("device:DEV-1"), std::nullopt, "NONE", std::nullopt,
       "No account found to build specificOriginator"},
      {"no such device", std::string("device:DEV-2"), std::nullopt, kSessionsAccountID, std::nullopt,
       "No device found to build specificOriginator"},
      {"device without a token", std::string("device:DEV-NOTOKEN"), std::nullopt, kSessionsAccountID, std::nullopt,
       "No device push token found to build specificOriginator"},
      {"device without an identity", std::string("device:DEV-NOIDENTITY"), std::nullopt, kSessionsAccountID,
       std::nullopt, "No device identity found to build specificOriginator"},
      {"plain sender without a token", std::string(kSessionsSender), hvx::Data{}, kSessionsAccountID, std::nullopt,
       "No device found to build specificOriginator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    EXPECT_EQ(controller_->_specificOriginatorFromIDSenderTokenAccountUniqueID(c.fromID, c.token, c.accountID),
              c.expected);
    if (c.warning) {
      EXPECT_EQ(logged(c.warning), 1u);
    }
  }
}

TEST_F(SessionControllerTest, InvitationFailingTheNetworkCheckIsDroppedQuietly) {
  writeFacts(false, 0, 0);
  // The written facts count once they are reloaded, so this comes before the invitation; otherwise
  // the network check would start from the earlier state.
  facts_->reload();
  hvx::ValueDictionary payload = invitation("S1");
  payload.set(std::string(HVXDSessionMessageDeclineOnNetworkError), hvx::Value(true));
  invite(payload);
  // The session is in the table before the network check has answered. Holding the pointer lets
  // the test examine its state and reason after it has been removed.
  ControllerImpl::SessionPointer session = controller_->realTimeSessionWithUniqueID("S1");
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(network_->enableCriticalReliability());
  session->setInviteTimeout(60);  // the network check answers first
  engine_.advance(31);  // the receiver's overall network time-out
  EXPECT_EQ(logged("networkOkForSession: NO"), 1u);
  EXPECT_EQ(logged("Sending DECLINE to"), 1u) << "the decline flag asks for a DECLINE";
  EXPECT_EQ(session->reason(), 2u);
  EXPECT_EQ(controller_->realTimeSessionWithUniqueID("S1"), nullptr);
  EXPECT_EQ(session->state(), SessionImpl::kStateEnded) << "ended before removal, so no timer of it acts later";
  // This was the one session in the table, so dropping it also turns critical reliability off
  // again.
  EXPECT_FALSE(network_->enableCriticalReliability());
  EXPECT_TRUE(invitationEvents().empty());
}

TEST_F(SessionControllerTest, InvitationWaitsForAFactsReloadThatBringsWiFiUp) {
  writeFacts(false, 0, 0);
  facts_->reload();
  invite(invitation("S1"));
  // Five seconds without a network are not enough to give up on the invitation, but they are past
  // the wait for something better than Wi-Fi alone. That is why running the ready work after the
  // reload suffices below, with no further advance.
  engine_.advance(5);
  EXPECT_TRUE(invitationEvents().empty());
  writeFacts(true, 2, 0);
  facts_->reload();
  engine_.runReady();
  EXPECT_EQ(invitationEvents().size(), 1u);
  ASSERT_NE(controller_->realTimeSessionWithUniqueID("S1"), nullptr);
  EXPECT_TRUE(controller_->realTimeSessionWithUniqueID("S1")->_wifiAvailable());
}

TEST_F(SessionControllerTest, LegacyInvitationNeedsSixtyBytesOfKeyMaterial) {
  std::shared_ptr<::HVXDService> sharing = services_->add("com.vexlo.private.ferrix.screensharing");
  // The account for this service has the same recipient as the fixture's invitations, so an
  // invitation on this topic finds an account and gets as far as the key check.
  addAccount("SHARING", sharing, {hvx::sessions::testing::kSessionsRecipient});
  // Both 59 and 61 are refused, so the length must be exactly 60 and is not a minimum. The
  // accepted length comes last, and the broadcast count after the loop covers all four rounds.
  for (size_t length : {size_t{0}, size_t{59}, size_t{61}, size_t{60}}) {
    SCOPED_TRACE(length);
    sink_->clear();
    const std::string id = "L" + std::to_string(length);
    hvx::ValueDictionary payload = invitation(id);
    payload.set(std::string(HVXDSessionMessageKeyMaterial), hvx::Value(hvx::Data(length, 0x5A)));
    // What the peer calls its own SSRC and starting sequence number are the receiving values on
    // this side, as SSRCRecv and seqRecvStart show below.
    payload.set(std::string(HVXDSessionMessageSelfSSRC), hvx::Value(int64_t{0x01020304}));
    payload.set(std::string(HVXDSessionMessageSelfSeqStart), hvx::Value(int64_t{77}));
    invite(payload, "com.vexlo.private.ferrix.screensharing");
    engine_.runReady();
    ControllerImpl::SessionPointer session = controller_->realTimeSessionWithUniqueID(id);
    if (length != 60) {
      EXPECT_EQ(logged("Missing encryption setup info"), 2u);
      EXPECT_EQ(session, nullptr);
    } else {
      ASSERT_NE(session, nullptr);
      EXPECT_TRUE(session->isLegacy());
      // Reading the last byte, index 59, shows that the key material was kept to its full length.
      EXPECT_EQ(session->keyMaterial()[59], 0x5A);
      EXPECT_EQ(session->SSRCRecv(), 0x01020304u);
      EXPECT_EQ(session->seqRecvStart(), 77);
    }
  }
  EXPECT_EQ(invitationEvents().size(), 1u);
}

TEST_F(SessionControllerTest, InvitationNoClientTakesIsDropped) {
  // Set before the invitation, so the hand-over is refused at the first try.
  daemon_->setRefusesBroadcasts(true);
  invite(invitation("S1"));
  engine_.runReady();
  EXPECT_EQ(logged("Did not find a client that could handle the invitation"), 1u);
  // An invitation with no taker must not leave a session behind, since that would also keep
  // critical reliability on.
  EXPECT_EQ(controller_->realTimeSessionWithUniqueID("S1"), nullptr);
  EXPECT_FALSE(network_->enableCriticalReliability());
}

TEST_F(SessionControllerTest, ConnectivityAnswersOnTheTunnelThreadAreTakenOnMain) {
  // A relay-less service runs the connectivity check through the tunnel controller.
  std::shared_ptr<::HVXDService> velith = services_->add("com.vexlo.private.ferrix.phonevelith");
  addAccount("VELITH", velith, {hvx::sessions::testing::kSessionsRecipient});
  invite(invitation("S1"), "com.vexlo.private.ferrix.phonevelith");
  engine_.runReady();
  // The controller has left its callback with the tunnel, and the test now plays the tunnel by
  // calling it.
  ASSERT_TRUE(tunnel_->dataReady);
  tunnel_->dataReady(hvx::Data{9, 9}, std::nullopt);
  EXPECT_TRUE(tunnel_->processed.empty()) << "nothing runs inside the tunnel's call";
  engine_.runReady();
  ASSERT_EQ(tunnel_->processed.size(), 1u);
  // The blob from the invitation is passed to the tunnel as the peer's side of the connectivity
  // check.
  EXPECT_EQ(tunnel_->remoteData, (hvx::Data{1, 2, 3}));
  // The result arrives through a callback too and is acted on when the engine next runs. An error
  // drops the session before clients hear of the invitation.
  tunnel_->processDone(HVXError("UDPGlobalLink", 8006));
  engine_.runReady();
  EXPECT_EQ(logged("Wifi connectivity check failed, declining invitation!"), 1u);
  EXPECT_EQ(controller_->realTimeSessionWithUniqueID("S1"), nullptr);
  EXPECT_TRUE(invitationEvents().empty());
}

TEST_F(SessionControllerTest, CommandsWaitForTheirSessionsInvitationWorkOnly) {
  recordCommands();
  // Without Wi-Fi the invitation's network check stays open, which holds back the commands queued
  // behind it for S1.
  writeFacts(false, 0, 0);
  facts_->reload();
  invite(invitation("S1"));
  // An outgoing session has no invitation work in its queue, so a command for S2 can run at once.
  ASSERT_NE(controller_->setupNewOutgoingSessionWithOptions(outgoingOptions("S2")), nullptr);
  controller_->processIncomingSessionCancelMessageFromTokenFromID(command("S1"), kSessionsSenderToken,
                                                                   std::string(kSessionsSender));
  controller_->processIncomingSessionMessageFromTokenFromID(command("S1"), kSessionsSenderToken,
                                                             std::string(kSessionsSender));
  controller_->processIncomingSessionEndMessageFromTokenFromID(command("S2"), kSessionsSenderToken,
                                                                std::string(kSessionsSender));
  engine_.runReady();
  EXPECT_EQ(handled_, std::vector<std::string>{"4:S2"}) << "another ID does not wait";
  writeFacts(true, 2, 0);
  facts_->reload();
  engine_.advance(3);  // past the Wi-Fi time-out, Wi-Fi alone will do
  // The cancel (2) arrived before the message (3) and runs before it, although both waited for the
  // invitation work. The end command (4) for S2 had arrived last and ran first.
  EXPECT_EQ(handled_, (std::vector<std::string>{"4:S2", "2:S1", "3:S1"})) << "then in arrival order";
}

TEST_F(SessionControllerTest, CommandWhoseSessionWentWhileQueuedDoesNothing) {
  recordCommands();
  writeFacts(false, 0, 0);
  facts_->reload();
  invite(invitation("S1"));
  controller_->processIncomingSessionAcceptMessageFromTokenFromID(command("S1"), kSessionsSenderToken,
                                                                   std::string(kSessionsSender));
  // The accept command is already queued when its session is removed. The session has to be looked
  // up again when the command's turn comes, or the handler would be given one that is no longer in
  // the table.
  controller_->cleanupSession("S1");
  // Long enough for the network check to give up, so the queue moves on to the accept command.
  engine_.advance(31);
  EXPECT_TRUE(handled_.empty());
  EXPECT_EQ(logged("went away before its accept command ran"), 1u);
  // A command for no session is not even queued.
  controller_->processIncomingSessionDeclineMessageFromTokenFromID(command("S9"), std::nullopt, std::nullopt);
  EXPECT_EQ(logged("Couldn't find session with ID S9"), 1u);
  // The lookup fails before anything is queued, so an unknown ID leaves no entry in the queue.
  EXPECT_EQ(controller_->sessionIDMultiQueue().countForKey("S9"), 0u);
}

TEST_F(SessionControllerTest, CleanupForAClientMatchesIgnoringCase) {
  std::shared_ptr<::HVXDSession> a = controller_->setupNewOutgoingSessionWithOptions(outgoingOptions("A"));
  std::shared_ptr<::HVXDSession> b = controller_->setupNewOutgoingSessionWithOptions(outgoingOptions("B"));
  std::shared_ptr<::HVXDSession> c = controller_->setupNewOutgoingSessionWithOptions(outgoingOptions("C"));
  a->setClientID(std::string("Client-1"));
  b->setClientID(std::string("client-1"));
  c->setClientID(std::string("client-2"));
  // An empty client ID removes nothing here; all three sessions stay.
  controller_->cleanupSessionsForClient("");
  EXPECT_EQ(controller_->sessionKeys().size(), 3u);
  controller_->cleanupSessionsForClient("CLIENT-1");
  // Client-1 and client-1 both match CLIENT-1, so A and B go together and C, with another client,
  // stays.
  EXPECT_EQ(controller_->sessionKeys(), std::vector<std::string>{"C"});
  // Still on, because C remains. It goes off with the removal of the last session, not of the
  // first.
  EXPECT_TRUE(network_->enableCriticalReliability());
  controller_->cleanupSession("C");
  EXPECT_TRUE(controller_->sessionKeys().empty());
  EXPECT_FALSE(network_->enableCriticalReliability());
}

TEST_F(SessionControllerTest, AnEmptyUniqueIDFindsNoSession) {
  EXPECT_EQ(controller_->sessionWithUniqueID(""), nullptr);
  EXPECT_EQ(logged("No unique ID provided to lookup session"), 1u);
}

TEST_F(SessionControllerTest, MessageDeliveryIsOfThePushKindWithTheInvitationUserAgent) {
  ASSERT_NE(controller_->messageDelivery(), nullptr);
  EXPECT_EQ(controller_->messageDelivery()->userAgent(), "com.vexlo.invitation-service");
}

// Each session the controller makes, outgoing or from an invitation, is handed the link manager
// of the source it was made with, asked once per session: the session's datagrams go there.
// Without a source a session has none, and its datagrams go nowhere.
TEST_F(SessionControllerTest, EachNewSessionIsHandedTheLinkManagerItsDatagramsGoTo) {
  auto links = std::make_shared<hvx::sessions::testing::SessionRecordingLinks>();
  // The counter is shared with the source, which the controller may keep and call for as long as
  // it lives.
  auto asked = std::make_shared<int>(0);
  std::shared_ptr<ControllerImpl> withLinks = ControllerImpl::create([links, asked]() -> std::shared_ptr<::HVXLinkManager> {
    ++*asked;
    return links;
  });
  // The fixture's own controller was made without this source and is kept for the session that
  // must have no link manager.
  std::shared_ptr<ControllerImpl> without = controller_;
  controller_ = withLinks;
  // The member and the installed instance are both switched, so that the invitation below lands in
  // the controller with links.
  hvx::Instances::installForTesting<::HVXDSessionController>(controller_);
  ASSERT_NE(controller_->setupNewOutgoingSessionWithOptions(outgoingOptions("OUT-1")), nullptr);
  invite(invitation("IN-1"));
  engine_.runReady();
  ASSERT_NE(without->setupNewOutgoingSessionWithOptions(outgoingOptions("BARE-1")), nullptr);
  // Once for OUT-1 and once for IN-1. BARE-1 belongs to the other controller and does not add to
  // the count.
  EXPECT_EQ(*asked, 2);

  const std::vector<std::pair<std::shared_ptr<ControllerImpl>, std::string>> sessions = {
      {withLinks, "OUT-1"}, {withLinks, "IN-1"}, {without, "BARE-1"}};
  for (const auto& [controller, id] : sessions) {
    ControllerImpl::SessionPointer session = controller->realTimeSessionWithUniqueID(id);
    ASSERT_NE(session, nullptr) << id;
    // The datagram is handed over on the transport queue, and sync waits for it, so what was sent
    // can be read after the loop without further waiting.
    platform::transportQueue().sync([&] {
      hvx::LinkPacketBufferPtr packet = hvx::sessions::testing::channelPacketOf({1, 2, 3});
      // release() gives up the test's ownership of the packet to the session's call.
      session->handleDirectClientDatagram(packet.release(), nullptr, 0, std::nullopt);
    });
  }
  // Three datagrams went in and two came out, in the order of the loop; the one for BARE-1 had no
  // link manager to go to.
  ASSERT_EQ(links->sent.size(), 2u);
  EXPECT_EQ(links->sent[0].sessionID, "OUT-1");
  EXPECT_EQ(links->sent[1].sessionID, "IN-1");
  EXPECT_EQ(links->sent[1].bytes, (hvx::sessions::testing::ChannelBytes{1, 2, 3}));
}
