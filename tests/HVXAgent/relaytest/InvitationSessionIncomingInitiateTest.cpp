// An incoming initiate on a scripted session: the filters refuse in their order, each with its
// line; an own invitation coming back is ignored or rejected with reason 1; a taken invitation
// stores the caller's values and properties, narrows the conference to the caller and accepts
// through the relay link; the wait for this device's own initiate is re-delivered every 0.2 s
// and ends after 50 tries.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/api/HVXVQProperties.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "tests/HVXAgent/relaytest/InvitationSessionIncomingWorld.h"

namespace {

using namespace hvx::relaytest::testing;

// Feeds incoming initiates to an invitation session, either directly or by way of the registry,
// and reads the outcome from the log, the messages handed to the delivery, the peer maps and the
// session's stored caller properties. A refusal shows as a log line with no caller properties; a
// taken invitation has them set. Waits run on the world's engine, so a test moves time itself with
// advance. Tests over a table of cases build a new world per row, while the fixture's tests build
// up state step by step, and there the order of the steps matters.
class InvitationIncomingInitiateFixture : public ::testing::Test {
 protected:
  // Enters through the registry, which finds or makes the session. It does not set w_.session, so
  // a test must fetch the session by its key before it asks taken(). A refused invitation still
  // returns nullopt; a value means an error.
  HVXInvitationPushHandlerListener::Result route(const HVXInvitationInitiateArguments& a) {
    return w_.world.registry->handlerSessionInitated(nullptr, a);
  }
  // Also false while w_.session is null, so a false answer says something about the invitation
  // only after the session has been set.
  bool taken() const { return w_.session && w_.session->callerProperties().has_value(); }

  InvitationSessionIncomingWorld w_;
};

}  // namespace

// Every filter fails at first; each step mends the one that refused, and the next one refuses.
TEST_F(InvitationIncomingInitiateFixture, TheFiltersRefuseInTheirOrder) {
  w_.account->accountTypeValue = 1;
  w_.account->accountInfoValue.set("AuthorizationID", hvx::Value("D:77"));
  w_.account->aliasesValue = {"me@example.com", "other@example.com"};
  w_.account->registrationStatusValue = 1;
  w_.monitor->setFastUserSwitched(true);
  w_.world.setPreference("HVXInvitationRemoteParty", hvx::Value("+15550108888"));
  w_.makeSession();
  w_.listPeers({incomingPeerEntry("OWN-1", {0x01}), incomingPeerEntry("OWN-2", {0x02})});
  HVXInvitationInitiateArguments a = w_.initiate();
  a.myID = hvx::Value("D:99");

  struct Step {
    const char* refusal;
    std::function<void()> mend;
  };
  const std::vector<Step> steps = {
      {"Ignoring this invite, it is not to me, but instead to: <4 chars>", [&] { a.myID = hvx::Value("D:77"); }},
      {"Ignoring this invite, we don't have any validated aliases",
       [&] { w_.account->aliasValidationStatusValue["other@example.com"] = 3; }},
      {"Ignoring this invite, we're fast user switched out", [&] { w_.monitor->setFastUserSwitched(false); }},
      {"Ignoring this invite, <12 chars> (<4 chars>) is not the remote party",
       [&] { w_.world.setPreference("HVXInvitationRemoteParty", hvx::Value(kIncomingRemoteParty)); }},
      {"We're inviting ourselves but we have other peers that can receive this invite, ignoring it",
       [&] { w_.listPeers({incomingPeerEntry("OWN-1", {0x01})}); }},
      {"We're inviting ourselves and we are the only peer, let's reject this (matching conference IDs: <4 chars>)",
       [&] { w_.world.registry->peerMaps().purgeMap("A1"); }},
      {"Device is not registered, not showing invite", [&] { w_.account->registrationStatusValue = 5; }},
  };
  for (const Step& step : steps) {
    w_.world.log->clear();
    EXPECT_EQ(w_.session->processInitiatePushWithHandler(nullptr, a), std::nullopt) << step.refusal;
    EXPECT_EQ(w_.linesWith(step.refusal), 2u) << step.refusal << ": the log and the always-on log";
    EXPECT_FALSE(taken()) << step.refusal;
    step.mend();
  }
  EXPECT_EQ(w_.sent<HVXRejectMessage>().size(), 1u) << "only the lone own invitation is rejected";
  w_.session->processInitiatePushWithHandler(nullptr, a);
  EXPECT_TRUE(taken());
}

TEST_F(InvitationIncomingInitiateFixture, AnInvitationToAnotherIdentityRecordsNothing) {
  w_.makeSession();
  HVXInvitationInitiateArguments a = w_.initiate();
  a.topic = "com.vexlo.private.kq";
  a.myID = hvx::Value("P:+15550100002");
  w_.session->processInitiatePushWithHandler(nullptr, a);
  EXPECT_EQ(w_.linesWith("Ignoring this invite, it is not to me"), 2u);
  EXPECT_EQ(w_.session->_callTypeForConferenceID(kIncomingConferenceKey), 0) << "not even the audio call type";
  a.myID = hvx::Value(kIncomingMyID);
  w_.account->registrationStatusValue = 1;
  w_.session->processInitiatePushWithHandler(nullptr, a);
  EXPECT_EQ(w_.session->_callTypeForConferenceID(kIncomingConferenceKey), 1)
      << "addressed to this account, the call type stays although a later filter refuses";
  EXPECT_TRUE(w_.world.log->containsText("Received invite push from: <12 chars> (<4 chars>)  type: audio"));
}

// A phone-number account is addressed by "P:" and its number in identifier form, and by no other
// spelling of the number.
TEST(InvitationIncomingInitiateCases, APhoneAccountIsAddressedByItsNumbersIdentifierFormAlone) {
  const struct {
    const char* myID;
    bool addressed;
  } cases[] = {
      {"P:+15550100001", true},      {"P:+1 (555) 010-0001", false}, {"P:tel:+15550100001", false},
      {"P:+1.555.010.0001", false},  {"+15550100001", false},        {"tel:+15550100001", false},
      {"P:15550100001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.myID);
    InvitationSessionIncomingWorld w;
    w.makeSession();
    HVXInvitationInitiateArguments a = w.initiate();
    a.myID = hvx::Value(c.myID);
    w.session->processInitiatePushWithHandler(nullptr, a);
    EXPECT_EQ(w.linesWith("Ignoring this invite, it is not to me"), c.addressed ? 0u : 2u);
    EXPECT_EQ(w.session->callerProperties().has_value(), c.addressed);
  }
}

// The own invitation's peer list is looked for in this account's map first, then in the other
// accounts' maps by unique ID; and only the remote party is answered with the reject.
TEST(InvitationIncomingInitiateCases, TheOwnInvitationsPeerListAndItsReject) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> lists;  // account, peers in its list for the conference
    const char* caller;
    bool rejected;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"this account's one peer before another account's two", {{"A0", 2}, {"A1", 1}}, kIncomingCallerID.c_str(),
       true, "We're inviting ourselves and we are the only peer"},
      {"this account's two peers before another account's one", {{"A0", 1}, {"A1", 2}}, kIncomingCallerID.c_str(),
       false, "We're inviting ourselves but we have other peers"},
      {"other accounts in the order of their IDs", {{"A0", 2}, {"A2", 1}}, kIncomingCallerID.c_str(), false,
       "We're inviting ourselves but we have other peers"},
      {"a caller other than the remote party gets no reject", {{"A1", 1}}, "STRANGER", false,
       "is not the remote party"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InvitationSessionIncomingWorld w;
    w.makeSession();
    for (const auto& [account, count] : c.lists) {
      hvx::Value::Array peers;
      for (size_t i = 0; i < count; ++i) peers.push_back(incomingPeerEntry("OWN-" + std::to_string(i), {0x01}));
      w.world.registry->peerMaps().setPeerInfoPeersConferenceID(account, std::move(peers), kIncomingConferenceKey);
    }
    HVXInvitationInitiateArguments a = w.initiate();
    a.peerID = hvx::Value(std::string(c.caller));
    if (std::string(c.caller) != kIncomingCallerID) a.peerDisplayID = hvx::Value("tel:+15550107777");
    w.session->processInitiatePushWithHandler(nullptr, a);
    EXPECT_EQ(w.sent<HVXRejectMessage>().size(), c.rejected ? 1u : 0u);
    EXPECT_EQ(w.linesWith(c.line), 2u);
    EXPECT_FALSE(w.session->callerProperties().has_value());
  }
}

// The call properties carry the caller's NAT IP, beside the conference dictionary's, only when the
// initiate has one.
TEST(InvitationIncomingInitiateCases, TheNATIPIsInTheCallPropertiesOnlyWhenTheInitiateHasOne) {
  for (const bool withNATIP : {true, false}) {
    SCOPED_TRACE(withNATIP ? "with a NAT IP" : "without");
    InvitationSessionIncomingWorld w;
    w.makeSession();
    HVXInvitationInitiateArguments a = w.initiate();
    if (!withNATIP) a.peerNatIP = std::nullopt;
    w.session->processInitiatePushWithHandler(nullptr, a);
    ASSERT_TRUE(w.session->callerProperties().has_value());
    const hvx::ValueDictionary& properties = *w.session->callerProperties();
    EXPECT_EQ(properties.find(HVXVQPropertyNATIP) != nullptr, withNATIP);
    const hvx::Data* data = properties.find(HVXVQPropertyConferenceData)->dataValue();
    ASSERT_NE(data, nullptr);
    hvx::PlistDictionaryResult conference = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(*data));
    ASSERT_TRUE(conference);
    EXPECT_EQ(conference.dictionary->find(HVXVQPropertyNATIP) != nullptr, withNATIP);
    if (withNATIP) EXPECT_EQ(*properties.find(HVXVQPropertyNATIP)->dataValue(), (hvx::Data{1, 2, 3, 4}));
  }
}

TEST(InvitationIncomingInitiateCases, OwnInvitationsComingBack) {
  // When rejected and isTaken are both false, the invitation is ignored without an answer to the
  // caller.
  struct Case {
    const char* name;
    std::vector<hvx::Value> peers;
    bool reinitiate;
    bool rejected;
    bool isTaken;
  };
  const std::vector<Case> cases = {
      {"two peers: ignored",
       {incomingPeerEntry("OWN-1", {0x01}), incomingPeerEntry("OWN-2", {0x02})},
       false,
       false,
       false},
      {"one peer: rejected", {incomingPeerEntry("OWN-1", {0x01})}, false, true, false},
      {"one peer, a re-initiate: taken", {incomingPeerEntry("OWN-1", {0x01})}, true, false, true},
      {"no peer list: taken", {}, false, false, true},
  };
  // A new world per row keeps one row's rejects and peer lists out of the next.
  for (const Case& c : cases) {
    InvitationSessionIncomingWorld w;
    w.makeSession();
    // The last row leaves the conference out of the map altogether; it does not test an entry with
    // an empty list.
    if (!c.peers.empty()) {
      // The world's listPeers takes an initializer list, which cannot be made from this vector, so
      // the map is filled directly.
      w.world.registry->peerMaps().setPeerInfoPeersConferenceID("A1", hvx::Value::Array(c.peers.begin(), c.peers.end()),
                                                                kIncomingConferenceKey);
    }
    HVXInvitationInitiateArguments a = w.initiate();
    if (c.reinitiate) {
      // Replaces the whole client info, so this push carries the re-initiate mark r but no session
      // ID under s.
      a.clientInfo = hvx::Value(hvx::ValueDictionary{{"r", hvx::Value(hvx::Data{1, 0, 0, 0})}});
    }
    w.session->processInitiatePushWithHandler(nullptr, a);
    const auto rejects = w.sent<HVXRejectMessage>();
    // Must be an ASSERT, since rejects[0] is read below and would be out of range on an empty
    // vector.
    ASSERT_EQ(rejects.size(), c.rejected ? 1u : 0u) << c.name;
    if (c.rejected) {
      EXPECT_EQ(rejects[0]->reason(), 1) << c.name;
      // The answer goes to the device the push came from, not to OWN-1 from the peer list.
      EXPECT_EQ(rejects[0]->peerID(), kIncomingCallerID) << c.name;
      EXPECT_EQ(rejects[0]->peerPushToken(), kIncomingCallerToken) << c.name;
      EXPECT_EQ(rejects[0]->sessionToken(), kIncomingConference) << c.name;
    }
    EXPECT_EQ(w.session->callerProperties().has_value(), c.isTaken) << c.name;
    EXPECT_TRUE(w.world.log->containsText(c.reinitiate ? "Is reinitiate: YES" : "Is reinitiate: NO")) << c.name;
  }
}

TEST_F(InvitationIncomingInitiateFixture, ATakenInvitationIsStoredNarrowedAndAccepted) {
  auto link = std::make_shared<ScriptedRelayTestLink>();
  // The link has to be waiting in the registry before the push arrives, because the session picks
  // it up while taking the invitation.
  w_.world.registry->setCalleeLink(link);
  ASSERT_EQ(route(w_.initiate()), std::nullopt);
  w_.session = w_.world.registry->sessionForKey(kIncomingConferenceKey);
  ASSERT_TRUE(taken());
  EXPECT_EQ(w_.session->conferenceID(), kIncomingConferenceKey);
  // The client info holds the bytes 2a 00 00 00, read lowest byte first: 0x2a is 42.
  EXPECT_EQ(w_.session->sessionID(), 42u);
  EXPECT_EQ(w_.session->remoteBlob(), (hvx::Data{0x10, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_TRUE(w_.world.log->containsText("Taking power assertion IncomingPelluxCall (timeout 10"));

  const hvx::ValueDictionary& properties = *w_.session->callerProperties();
  EXPECT_EQ(properties.find(HVXVQProtocolVersion)->int64Value(), 4);
  EXPECT_EQ(properties.find(HVXVQPropertyPeerMayRequireCTBreak)->boolValue(), false);
  // The conference travels as a binary property list inside the properties, so its entries can be
  // compared only after decoding.
  const hvx::Data* data = properties.find(HVXVQPropertyConferenceData)->dataValue();
  ASSERT_NE(data, nullptr) << "the conference dictionary as property-list data";
  hvx::PlistDictionaryResult conference = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(*data));
  ASSERT_TRUE(conference);
  EXPECT_EQ(*conference.dictionary->find(HVXVQPropertyTargetAddress)->stringValue(), kIncomingMyID);
  EXPECT_EQ(conference.dictionary->find(HVXVQPropertySessionID)->int64Value(), 42);
  // Five bytes, the length of the peerBlob in the arguments.
  EXPECT_EQ(properties.find(HVXVQPropertyICEData)->dataValue()->size(), 5u) << "its entries also on top";

  // No list was set up beforehand, so the one found here was written by taking the invitation. It
  // is also what makes a repeated initiate look like an own invitation.
  const hvx::Value::Array* peers = w_.listedPeers();
  ASSERT_NE(peers, nullptr);
  ASSERT_EQ(peers->size(), 1u) << "the caller is the conference's only peer";
  EXPECT_EQ(*(*peers)[0].dictionaryValue()->find("id")->stringValue(), kIncomingCallerID);
  // The entry holds the bare number, while the push named the caller with the tel: prefix.
  EXPECT_EQ(*(*peers)[0].dictionaryValue()->find("canonical-id")->stringValue(), kIncomingRemoteParty);

  // The accept leaves once the link has its connection data, to the caller's device.
  ASSERT_EQ(link->participants, std::vector<std::string>{kIncomingRemoteParty});
  // Calls the handler the session left with the link, as the link would once its data is ready.
  // The accept checked below depends on this call.
  link->inviteHandler(hvx::ValueDictionary{{"InviteDataConnectionBlob", hvx::Value(hvx::Data{0x20, 9, 8, 7, 6})}},
                      std::nullopt);
  const auto accepts = w_.sent<HVXAcceptMessage>();
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0]->peerID(), kIncomingCallerID);
  EXPECT_EQ(accepts[0]->peerPushToken(), kIncomingCallerToken);
  EXPECT_EQ(accepts[0]->sessionToken(), kIncomingConference);
}

// Only the remote party gets the waiting link: a stranger's session gives it back, also while
// an initiate waits for this device's own.
TEST_F(InvitationIncomingInitiateFixture, TheWaitingLinkGoesOnlyToATakenInvitation) {
  auto link = std::make_shared<ScriptedRelayTestLink>();
  w_.world.registry->setCalleeLink(link);
  HVXInvitationInitiateArguments stranger = w_.initiate();
  // A token of its own gives the stranger a separate conference: the byte 0x5a becomes the key 5A.
  stranger.sessionToken = hvx::Value(hvx::Data{0x5a});
  stranger.peerID = hvx::Value("STRANGER");
  stranger.peerDisplayID = hvx::Value("tel:+15550107777");
  // The registry makes the session before the filters run, so a refused stranger still has one, as
  // the look-up of 5A below relies on.
  ASSERT_EQ(route(stranger), std::nullopt);
  EXPECT_EQ(w_.linesWith("is not the remote party"), 2u);
  EXPECT_EQ(w_.world.registry->calleeLink(), link);
  EXPECT_FALSE(w_.world.registry->sessionForKey("5A")->hvxLink());
  EXPECT_TRUE(link->participants.empty()) << "no invite data, no accept for a stranger";

  // An own initiate still being sent makes the next incoming one wait rather than be processed.
  w_.world.delivery->sending = std::make_shared<HVXInitiateMessage>();
  ASSERT_EQ(route(w_.initiate()), std::nullopt);
  EXPECT_EQ(w_.world.registry->calleeLink(), link) << "a waiting initiate has not taken it";
  w_.world.delivery->sending.reset();
  // One wait of 0.2 s re-delivers the initiate. It is then taken, and the link moves from the
  // registry to the session.
  w_.world.engine.advance(0.2);
  EXPECT_FALSE(w_.world.registry->calleeLink());
  EXPECT_EQ(w_.world.registry->sessionForKey(kIncomingConferenceKey)->hvxLink(), link);
  EXPECT_EQ(link->participants, std::vector<std::string>{kIncomingRemoteParty});
}

// As written: a second initiate for a conference already taken meets the one-peer list the
// first one left and is answered as an own invitation; a re-initiate is taken again.
TEST_F(InvitationIncomingInitiateFixture, ARedeliveredInitiateOfATakenConferenceIsRejected) {
  ASSERT_EQ(route(w_.initiate()), std::nullopt);
  // The arguments equal those of the first push. What differs is the peer list with the caller
  // alone, which now matches the one-peer case of an own invitation.
  ASSERT_EQ(route(w_.initiate()), std::nullopt);
  const auto rejects = w_.sent<HVXRejectMessage>();
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0]->reason(), 1);
  HVXInvitationInitiateArguments again = w_.initiate();
  // Single bytes work as well as the four-byte form used elsewhere: r is read as 1 and s as 7.
  again.clientInfo = hvx::Value(hvx::ValueDictionary{{"r", hvx::Value(hvx::Data{1})}, {"s", hvx::Value(hvx::Data{7})}});
  ASSERT_EQ(route(again), std::nullopt);
  // The re-initiate overwrites the session ID, which was 42 after the first initiate.
  EXPECT_EQ(w_.world.registry->sessionForKey(kIncomingConferenceKey)->sessionID(), 7u);
  EXPECT_EQ(w_.sent<HVXRejectMessage>().size(), 1u);
}

// The error arises after the registry has made the session, so the session exists in the table but
// holds no caller properties.
TEST_F(InvitationIncomingInitiateFixture, AClientInfoOfTheWrongKindIsAnErrorForTheGuard) {
  HVXInvitationInitiateArguments a = w_.initiate();
  a.clientInfo = hvx::Value("not a dictionary");
  EXPECT_NE(route(a), std::nullopt);
  EXPECT_FALSE(w_.world.registry->sessionForKey(kIncomingConferenceKey)->callerProperties().has_value());
}

TEST_F(InvitationIncomingInitiateFixture, AnInitiateWaitsForTheOwnInitiateAndIsRedelivered) {
  w_.world.delivery->sending = std::make_shared<HVXInitiateMessage>();
  ASSERT_EQ(route(w_.initiate()), std::nullopt);
  w_.session = w_.world.registry->sessionForKey(kIncomingConferenceKey);
  // The session is fetched although nothing has been processed yet: the registry makes it before
  // the wait begins. This line is logged once, unlike the refusals, which are logged twice.
  EXPECT_EQ(w_.linesWith("Delaying initiate for conference ID: <4 chars>"), 1u);
  EXPECT_FALSE(taken());
  w_.world.engine.advance(0.19);
  EXPECT_EQ(w_.linesWith("Delaying initiate"), 1u) << "not before 0.2 s";
  // Together with the 0.19 before it, this reaches 0.2 s, when the push is delivered again and
  // starts a second wait.
  w_.world.engine.advance(0.01);
  EXPECT_EQ(w_.linesWith("Delaying initiate"), 2u) << "again while the own initiate is in flight";
  w_.world.delivery->sending.reset();
  // The second wait began at 0.2 s, so it takes another full 0.2 s; clearing the sending message
  // does not wake it early.
  w_.world.engine.advance(0.2);
  EXPECT_TRUE(taken()) << "processed once the own initiate has left";
  EXPECT_EQ(w_.session->pendingRedeliveryCount(), 0u);
}

TEST_F(InvitationIncomingInitiateFixture, AConferenceInAMapSkipsTheWait) {
  w_.makeSession();
  // The entry sits under A2 although the session belongs to A1, so the check cannot be looking at
  // the session's own account alone.
  w_.world.registry->peerMaps().setPeerInfoPeersConferenceID("A2", hvx::Value::Array{incomingPeerEntry("X", {9})},
                                                             kIncomingConferenceKey);
  w_.world.delivery->held.push_back(std::make_shared<HVXInitiateMessage>());
  w_.session->processInitiatePushWithHandler(nullptr, w_.initiate());
  EXPECT_EQ(w_.linesWith("Delaying initiate"), 0u);
  EXPECT_EQ(w_.linesWith("We're inviting ourselves and we are the only peer"), 2u)
      << "any account's map counts as an own invitation";
}

// The waits end after 50 tries: an initiate and an accept are then processed, a reject dropped.
TEST(InvitationIncomingInitiateCases, TheWaitForTheOwnInitiateIsBounded) {
  // Each push enters through the registry. A null delayLine skips that check, and a null
  // processedLine means the push must not reach its processing.
  struct Case {
    const char* command;
    std::function<void(hvx::relaytest::HVXInvitationSessionRegistry&, const InvitationSessionIncomingWorld&)> push;
    const char* delayLine;  // none for the reject
    const char* limitLine;
    const char* processedLine;  // none: dropped
  };
  const std::vector<Case> cases = {
      {"initiate", [](auto& r, const auto& w) { r.handlerSessionInitated(nullptr, w.initiate()); },
       "Delaying initiate for conference ID", "waited 50 times for our own invitation, taking it now",
       "Received invite push from"},
      {"accept",
       [](auto& r, const auto& w) {
         // The word template is needed because w has a deduced type here; without it the compiler
         // reads the < as a comparison.
         r.handlerSessionAccepted(
             nullptr, w.template from<HVXInvitationAcceptArguments>(kIncomingCallerID, kIncomingCallerToken));
       },
       "Delaying accept for conference ID", "waited 50 times for our own invitation, taking it now",
       "Ignoring this accept, no peers"},
      {"reject",
       [](auto& r, const auto& w) {
         r.handlerSessionRejected(
             nullptr, w.template from<HVXInvitationRejectArguments>(kIncomingCallerID, kIncomingCallerToken));
       },
       nullptr, "waited 50 times for our own invitation, dropping it", nullptr},
  };
  for (const Case& c : cases) {
    InvitationSessionIncomingWorld w;
    w.makeSession();
    // Stays set for the whole row, so the limit is what ends the waiting.
    w.world.delivery->sending = std::make_shared<HVXInitiateMessage>();
    c.push(*w.world.registry, w);
    // 60 steps of 0.2 s make 12 s, past the limit at 50 x 0.2 = 10 s. The spare steps would show a
    // push that kept coming back.
    for (int i = 0; i < 60; ++i) w.world.engine.advance(0.2);
    if (c.delayLine) {
      // The first push logs one line and 49 re-deliveries log the rest, the last at 9.8 s. The
      // re-delivery at 10 s meets the limit instead.
      EXPECT_EQ(w.linesWith(c.delayLine), 50u) << c.command;
    }
    EXPECT_EQ(w.linesWith(c.limitLine), 1u) << c.command;
    if (c.processedLine) {
      // Some lines go to two logs, so the count may be more than one.
      EXPECT_GE(w.linesWith(c.processedLine), 1u) << c.command;
    } else {
      // A processed reject would log this refusal, as the conference has no peers; its absence
      // shows the reject was dropped before that.
      EXPECT_EQ(w.linesWith("Ignoring this reject"), 0u) << c.command;
    }
    EXPECT_EQ(w.session->pendingRedeliveryCount(), 0u) << c.command;
  }
}
