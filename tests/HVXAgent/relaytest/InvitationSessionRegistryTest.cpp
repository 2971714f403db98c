// The invitation-session registry in the session table and the routing of the eight pushes:
// creation with missing, empty and colliding keys (a real-time session's included), look-up,
// re-keying, removal; an initiate finds or makes its conference's session for the addressed
// account; the others reach only a known conference; sessions made by pushes expire after
// 1800 s without a push and are capped per account.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "tests/HVXAgent/relaytest/RelayTestSessionsWorld.h"
#include "tests/HVXAgent/sessions/fakes/QuietSession.h"

namespace {

using RegistryTestInvitationSession = hvx::relaytest::HVXDInvitationSession;
using hvx::relaytest::HVXInvitationSessionRegistry;

// Drives the invitation-session registry through its own calls and through the push handlers, then
// checks the session table and the log. The table holds invitation sessions and real-time sessions
// apart, yet a key used by one kind is refused to the other. An initiate is matched to an account
// by topic and addressed ID, then finds or makes a session; the other pushes look one up by the
// conference key. Accounts and the remote party preference must be in place before an initiate can
// make a session, and expiry runs on the world's engine.
const hvx::Data kRegistryConference = {0x01, 0x02, 0xab, 0xcd};
// The token's bytes in uppercase hex, two digits a byte: 01 02 ab cd gives 0102ABCD. Its eight
// characters are what the log shows as <8 chars>.
const std::string kRegistryConferenceKey = "0102ABCD";

// Counts records, not occurrences within a record. Used where once and twice must be told apart,
// which containsText cannot do.
size_t registryLinesWith(const hvx::RecordingLogSink& log, const std::string& text) {
  size_t count = 0;
  for (const hvx::LogRecord& record : log.records()) {
    if (record.text.find(text) != std::string::npos) ++count;
  }
  return count;
}

// Without a conference the sessionToken stays unset, which is the case that leads to a provisional
// key. myID is passed on as given, so the caller supplies the P: or D: prefix.
HVXInvitationInitiateArguments registryInitiate(const std::optional<hvx::Data>& conference, const std::string& myID,
                                                const std::string& topic = "com.vexlo.qvt") {
  HVXInvitationInitiateArguments a;
  if (conference) a.sessionToken = hvx::Value(*conference);
  a.topic = topic;
  a.myID = hvx::Value(myID);
  a.peerID = hvx::Value("peer-device");
  return a;
}

class InvitationSessionRegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.addAccount("A1", "+15550100001");
    world_.addAccount("A2", "+15550100002");
    // A session made by an initiate takes its destinations from this preference. A failed ASSERT
    // here keeps the test body from running.
    ASSERT_TRUE(world_.setPreference("HVXInvitationRemoteParty", hvx::Value("remote@example.com")));
  }
  HVXInvitationSessionRegistry& registry() { return *world_.registry; }
  std::shared_ptr<RegistryTestInvitationSession> at(const std::string& key) { return registry().sessionForKey(key); }
  // The default ID addresses account A1. The result is nullopt even when no account matches or the
  // account is full; a value means an error.
  HVXInvitationPushHandlerListener::Result initiate(const std::optional<hvx::Data>& conference,
                                                    const std::string& myID = "P:+15550100001") {
    return registry().handlerSessionInitated(nullptr, registryInitiate(conference, myID));
  }

  hvx::relaytest::testing::RelayTestSessionsWorld world_;
};

}  // namespace

TEST_F(InvitationSessionRegistryFixture, CreatingUnderMissingEmptyGivenAndCollidingKeys) {
  world_.table->sessions["REALTIME"] = std::make_shared<hvx::sessions::testing::QuietSession>();
  ASSERT_NE(registry().setupNewInvitationSessionWithAccountDestinationsUniqueID("TAKEN", {"r"}, "A1"), nullptr);
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::vector<std::string> destinations;
    std::string uniqueID;
    bool made;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"no key: a provisional one", std::nullopt, {"r"}, "A1", true, nullptr},
      {"empty key: a provisional one", "", {"r"}, "A1", true, nullptr},
      {"a new key", "NEW", {"r"}, "A1", true, nullptr},
      {"an invitation session's key", "TAKEN", {"r"}, "A2", false,
       "SessionController - Already have an existing session with uniqueID <5 chars>, bailing..."},
      {"a real-time session's key", "REALTIME", {"r"}, "A1", false,
       "SessionController - Already have an existing session with uniqueID <8 chars>, bailing..."},
      {"no destinations", "D", {}, "A1", false, "SessionController - Missing destinations for session, bailing..."},
      {"no unique ID", "U", {"r"}, "", false, "SessionController - Missing uniqueID for session, bailing..."},
  };
  for (const Case& c : cases) {
    const size_t before = world_.registry->sessions().size();
    std::shared_ptr<::HVXDInvitationSession> made =
        registry().setupNewInvitationSessionWithAccountDestinationsUniqueID(c.key, c.destinations, c.uniqueID);
    EXPECT_EQ(made != nullptr, c.made) << c.name;
    EXPECT_EQ(world_.registry->sessions().size(), before + (c.made ? 1 : 0)) << c.name;
    if (c.warning) {
      EXPECT_TRUE(world_.log->containsText(c.warning)) << c.name;
    }
    if (!made) continue;
    auto concrete = std::static_pointer_cast<RegistryTestInvitationSession>(made);
    EXPECT_EQ(registry().invitationSessionWithConferenceID(concrete->conferenceID()), made) << c.name;
    if (!c.key || c.key->empty()) {
      EXPECT_EQ(concrete->conferenceID().rfind("ConferenceID:", 0), 0u) << c.name;
    }
  }
  EXPECT_EQ(at("TAKEN")->uniqueID(), "A1") << "the existing entry stays";
  EXPECT_NE(world_.table->sessions["REALTIME"], nullptr);
  EXPECT_EQ(registry().invitationSessionWithConferenceID("REALTIME"), nullptr) << "lookups answer their own kind";
}

TEST_F(InvitationSessionRegistryFixture, FindingAndRemoving) {
  auto made = world_.makeSession("K", "A1");
  // An empty key gives null and a log line. Nothing throws, so a caller has to test the pointer.
  EXPECT_EQ(registry().invitationSessionWithConferenceID(""), nullptr);
  EXPECT_TRUE(world_.log->containsText("SessionController - No unique ID provided to lookup session, bailing..."));
  EXPECT_EQ(registry().invitationSessionWithConferenceID("unknown"), nullptr);
  // The session K must survive this call, as its removal is tested next.
  registry().removeInvitationSessionWithConferenceID("");
  EXPECT_TRUE(world_.log->containsText("SessionController - No unique ID provided to remove session, bailing..."));
  registry().removeInvitationSessionWithConferenceID("K");
  EXPECT_EQ(registry().invitationSessionWithConferenceID("K"), nullptr);
  EXPECT_TRUE(world_.log->containsText("Removed InvitationSession for uniqueID <1 chars>, remaining sessions"));
}

TEST_F(InvitationSessionRegistryFixture, ReKeyingMovesTheSessionSoLaterPushesReachIt) {
  auto made = world_.makeSession(std::nullopt, "A1");
  const std::string provisional = made->conferenceID();
  world_.table->sessions["REALTIME"] = std::make_shared<hvx::sessions::testing::QuietSession>();
  struct Case {
    const char* name;
    std::string from, to;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"an empty new key", provisional, "", false},
      {"an unknown old key", "unknown", kRegistryConferenceKey, false},
      {"a real-time session's key", provisional, "REALTIME", false},
      {"the server's conference", provisional, kRegistryConferenceKey, true},
  };
  for (const Case& c : cases) {
    registry().updateInvitationSessionWithNewConferenceID(c.from, c.to);
    EXPECT_EQ(at(kRegistryConferenceKey) == made, c.moved) << c.name;
    EXPECT_EQ(at(provisional) == made, !c.moved) << c.name;
  }
  EXPECT_TRUE(world_.log->containsText("Invalid newConferenceID"));
  HVXInvitationAcceptArguments accept;
  accept.sessionToken = hvx::Value(kRegistryConference);
  registry().handlerSessionAccepted(nullptr, accept);
  EXPECT_TRUE(world_.log->containsText("=== processAcceptPushWithHandler ==="));
}

TEST_F(InvitationSessionRegistryFixture, AnInitiateForNoAccountCreatesNothing) {
  for (const char* myID : {"P:+15550199999", "D:12345", "+15550100001"}) {
    EXPECT_EQ(initiate(kRegistryConference, myID), std::nullopt);
  }
  EXPECT_EQ(registry().handlerSessionInitated(nullptr, registryInitiate(kRegistryConference, "P:+15550100001",
                                                                         "com.vexlo.private.kq")),
            std::nullopt);
  EXPECT_EQ(registryLinesWith(*world_.log, "No HVXDAccount matches topic"), 4u);
  EXPECT_TRUE(world_.registry->sessions().empty());
}

TEST_F(InvitationSessionRegistryFixture, AnInitiateMakesItsConferencesSessionOnceAndHandsOverEveryPush) {
  ASSERT_EQ(initiate(kRegistryConference), std::nullopt);
  std::shared_ptr<RegistryTestInvitationSession> session = at(kRegistryConferenceKey);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->uniqueID(), "A1");
  // The destination comes from the preference set in SetUp, not from the peer named in the push.
  EXPECT_EQ(session->destinations(), std::vector<std::string>{"remote@example.com"});
  EXPECT_TRUE(world_.log->containsText("Start new HVXDInvitationSession with conferenceID <8 chars>"));
  ASSERT_EQ(initiate(kRegistryConference), std::nullopt);
  // The same pointer, so the second initiate reached the first one's session rather than replacing
  // it under the key.
  EXPECT_EQ(at(kRegistryConferenceKey), session);
  EXPECT_EQ(registryLinesWith(*world_.log, "Start new HVXDInvitationSession"), 1u);
  EXPECT_EQ(registryLinesWith(*world_.log, "processInitiatePushWithHandler: sessionToken"), 2u);
}

TEST_F(InvitationSessionRegistryFixture, AnInitiateWithoutRemotePartyFailsAndOneWithoutConferenceGetsAProvisionalKey) {
  ASSERT_TRUE(world_.setPreference("HVXInvitationRemoteParty", hvx::Value(7)));
  EXPECT_NE(initiate(kRegistryConference), std::nullopt) << "the handler's guard logs the error";
  EXPECT_TRUE(world_.registry->sessions().empty());
  ASSERT_TRUE(world_.setPreference("HVXInvitationRemoteParty", hvx::Value("remote@example.com")));
  EXPECT_EQ(initiate(std::nullopt), std::nullopt);
  EXPECT_TRUE(world_.log->containsText("SessionController - No unique ID provided to lookup session, bailing..."));
  ASSERT_EQ(world_.registry->sessions().size(), 1u);
  EXPECT_EQ(world_.registry->sessions().begin()->first.rfind("ConferenceID:", 0), 0u);
  EXPECT_EQ(registryLinesWith(*world_.log, "processInitiatePushWithHandler: sessionToken"), 1u);
}

TEST_F(InvitationSessionRegistryFixture, TheOtherSevenPushesReachOnlyAKnownConference) {
  const hvx::Data other = {0xee};
  const auto sendAll = [this](const hvx::Data& conference) {
    const hvx::Value token(conference);
    HVXInvitationAcceptArguments accept;
    accept.sessionToken = token;
    HVXInvitationRejectArguments reject;
    reject.sessionToken = token;
    HVXInvitationCancelArguments cancel;
    cancel.sessionToken = token;
    HVXInvitationSendMessageArguments message;
    message.sessionToken = token;
    HVXInvitationRelayInitiateArguments relayInitiate;
    relayInitiate.sessionToken = token;
    HVXInvitationRelayUpdateArguments relayUpdate;
    relayUpdate.sessionToken = token;
    HVXInvitationRelayCancelArguments relayCancel;
    relayCancel.sessionToken = token;
    relayCancel.peerID = hvx::Value("peerdev");
    registry().handlerSessionAccepted(nullptr, accept);
    registry().handlerSessionRejected(nullptr, reject);
    registry().handlerSessionCancelled(nullptr, cancel);
    registry().handlerIncomingMessage(nullptr, message);
    registry().handlerRelayInitiated(nullptr, relayInitiate);
    registry().handlerRelayUpdated(nullptr, relayUpdate);
    registry().handlerRelayCancelled(nullptr, relayCancel);
  };
  ASSERT_EQ(initiate(kRegistryConference), std::nullopt);
  sendAll(other);
  EXPECT_EQ(registryLinesWith(*world_.log, "No existing session found for ID [<2 chars>], bail..."), 6u);
  EXPECT_EQ(registryLinesWith(*world_.log, "No existing session found for <7 chars>, bail..."), 1u)
      << "the relay cancel names the peer";
  EXPECT_EQ(world_.registry->sessions().size(), 1u) << "none of them makes a session";
  sendAll(kRegistryConference);
  // The first line each session's processing writes; the peer is unknown to the conference.
  for (const char* line : {"=== processAcceptPushWithHandler ===", "Ignoring this reject, no peers",
                           "Ignoring this cancel, no peers", "Ignoring this message, no peers",
                           "Ignoring this relay initiate, no peers", "Ignoring this relay update, no peers",
                           "Ignoring this relay cancel, no peers"}) {
    EXPECT_EQ(registryLinesWith(*world_.log, line), 1u) << line;
  }
  EXPECT_NE(at(kRegistryConferenceKey), nullptr) << "no push removes the session";
}

TEST_F(InvitationSessionRegistryFixture, AnIncomingSessionEndsAfter1800SecondsWithoutAPush) {
  ASSERT_EQ(initiate(kRegistryConference), std::nullopt);
  std::shared_ptr<RegistryTestInvitationSession> session = at(kRegistryConferenceKey);
  // Still 100 s short of the expiry, so the cancel below meets a live session.
  world_.engine.advance(1700);
  HVXInvitationCancelArguments cancel;
  cancel.sessionToken = hvx::Value(kRegistryConference);
  registry().handlerSessionCancelled(nullptr, cancel);
  // By now 1700 + 1799 = 3499 s have passed since the initiate. The session lives because the
  // cancel started the 1800 s again.
  world_.engine.advance(1799);
  EXPECT_EQ(at(kRegistryConferenceKey), session) << "the cancel re-armed the expiry";
  // Completes 1800 s since the cancel, which is when the session goes.
  world_.engine.advance(1);
  EXPECT_EQ(at(kRegistryConferenceKey), nullptr);
  // The test's own shared pointer keeps the object alive after the table has let go of it, so its
  // state can still be asked.
  EXPECT_FALSE(session->isActive());
  // The record of which account holds incoming sessions has to be cleared with the session, or an
  // expired one would go on using up the account's allowance.
  EXPECT_TRUE(registry().incomingSessionAccounts().empty());
  auto outgoing = world_.makeSession("OUT", "A1");
  // More than twice the expiry time, with no push for this session in between.
  world_.engine.advance(4000);
  EXPECT_EQ(at("OUT"), outgoing) << "a session this side made does not expire";
}

TEST_F(InvitationSessionRegistryFixture, AnAccountHoldsAtMostFourIncomingSessions) {
  for (uint8_t i = 1; i <= 5; ++i) EXPECT_EQ(initiate(hvx::Data{i}), std::nullopt);
  EXPECT_EQ(world_.registry->sessions().size(), 4u);
  EXPECT_EQ(at("05"), nullptr);
  EXPECT_TRUE(world_.log->containsText("Refusing InitiatePush for Conference <2 chars>: account A1 already holds 4"));
  EXPECT_EQ(initiate(hvx::Data{1}), std::nullopt) << "a known conference is still served";
  EXPECT_EQ(registryLinesWith(*world_.log, "processInitiatePushWithHandler: sessionToken"), 5u);
  EXPECT_EQ(initiate(hvx::Data{6}, "P:+15550100002"), std::nullopt);
  EXPECT_NE(at("06"), nullptr) << "another account has its own allowance";
  registry().removeInvitationSessionWithConferenceID("01");
  EXPECT_EQ(initiate(hvx::Data{5}), std::nullopt);
  EXPECT_NE(at("05"), nullptr) << "a removed session frees its place";
}
