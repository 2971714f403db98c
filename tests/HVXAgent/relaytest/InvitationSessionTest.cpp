// The invitation session object: its conference ID at creation, topics, the per-conference
// bookkeeping and its caps (the current conference is never evicted), the caller URI, the
// account for a call type, the certificate look-up, the lazy key load, the in-flight test and
// the purge of the account's peer maps when it goes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "tests/HVXAgent/relaytest/RelayTestSessionsWorld.h"

namespace {

using SessionTestInvitationSession = hvx::relaytest::HVXDInvitationSession;

// A key that is never freed: the sessions only hand it on.
hvx::crypto::KeyRef invitationSessionTestKey() {
  // The address of a static gives a distinct, non-null pointer that can be compared but not used
  // as a key. The empty deleter is needed because this memory did not come from an EVP_PKEY
  // allocation.
  static int marker = 0;
  return hvx::crypto::KeyRef(reinterpret_cast<EVP_PKEY*>(&marker), [](EVP_PKEY*) {});
}

// Each test gets a fresh world, so conference keys, accounts and log text from one test do not
// reach the next.
class InvitationSessionFixture : public ::testing::Test {
 protected:
  // The account ID need not exist in the registry: several tests add no account, and the session
  // is still made for "A1".
  std::shared_ptr<SessionTestInvitationSession> session(const std::optional<std::string>& key = "CUR",
                                                 const std::string& account = "A1") {
    return world_.makeSession(key, account);
  }
  hvx::relaytest::testing::RelayTestSessionsWorld world_;
};

}  // namespace

// A missing key and an empty one are treated alike. The provisional ID is the 13-character prefix
// plus 36 more characters, 49 in all, and two of them must differ even when made back to back.
TEST_F(InvitationSessionFixture, AConferenceIDIsTheKeyGivenOrANewProvisionalOne) {
  EXPECT_EQ(session("ABCD")->conferenceID(), "ABCD");
  const std::string first = session(std::nullopt)->conferenceID();
  const std::string second = session("")->conferenceID();
  for (const std::string& made : {first, second}) {
    // With a start position of 0, rfind can match at the very beginning or not at all, which makes
    // it a prefix test.
    EXPECT_EQ(made.rfind("ConferenceID:", 0), 0u) << made;
    EXPECT_EQ(made.size(), std::string("ConferenceID:").size() + 36) << made;
  }
  EXPECT_NE(first, second);
}

// Types on both sides of the known range, 3 and -1, have no topic. The lookup is static and needs
// no session, but it still logs the miss.
TEST_F(InvitationSessionFixture, TopicsOfTheCallTypes) {
  const std::vector<std::pair<int64_t, std::optional<std::string>>> cases = {
      {0, "com.vexlo.qvt"},
      {1, "com.vexlo.private.kq"},
      {2, "com.vexlo.private.ferrix.invitation.screensharing"},
      {3, std::nullopt},
      {-1, std::nullopt},
  };
  for (const auto& [type, topic] : cases) EXPECT_EQ(SessionTestInvitationSession::topicForCallType(type), topic) << type;
  EXPECT_TRUE(world_.log->containsText(" ** No topic!"));
}

// CUR and C1 to C20 make 21 entries, the size at which the map settles: one more new conference
// pushes one out, while a new token for a known conference does not. CUR is inserted first, so it
// would be the natural victim if age alone decided.
TEST_F(InvitationSessionFixture, TokenMapPastTwentyEvictsTheOldestButNeverTheCurrentConference) {
  auto s = session("CUR");
  s->_setConferenceIDMapForToken("CUR", hvx::Data{0xcc});
  // The stored types are 1 and 2 because 0 is also the answer for an unknown conference. Only a
  // non-zero type can show that an entry was kept, and a 0 for C1 later shows that its entry is
  // gone.
  s->_setCallTypeForConferenceID(1, "CUR");
  for (int i = 1; i <= 20; ++i) {
    const std::string id = "C" + std::to_string(i);
    s->_setConferenceIDMapForToken(id, hvx::Data{static_cast<uint8_t>(i)});
    s->_setCallTypeForConferenceID(2, id);
  }
  ASSERT_EQ(s->conferenceIDMapCount(), 21u) << "the 21st insertion evicts nothing";
  s->_setConferenceIDMapForToken("C5", hvx::Data{0x55});
  EXPECT_EQ(s->conferenceIDMapCount(), 21u) << "a replacement does not grow the map";
  EXPECT_EQ(s->_mappedSessionTokenForConferenceID("C5"), hvx::Data{0x55});

  // The map is full, CUR is passed over, and C1 is the oldest of the rest, so C1 makes room for
  // C22.
  s->_setConferenceIDMapForToken("C22", hvx::Data{0x16});
  EXPECT_EQ(s->conferenceIDMapCount(), 21u);
  EXPECT_EQ(s->_mappedSessionTokenForConferenceID("CUR"), hvx::Data{0xcc}) << "the current conference stays";
  EXPECT_EQ(s->_callTypeForConferenceID("CUR"), 1) << "so does its call type (audio)";
  EXPECT_EQ(s->_mappedSessionTokenForConferenceID("C1"), std::nullopt) << "the oldest other one went";
  EXPECT_EQ(s->_callTypeForConferenceID("C1"), 0) << "with its call type";
  EXPECT_EQ(s->_callTypeForConferenceID("C2"), 2);
  EXPECT_EQ(s->_mappedSessionTokenForConferenceID("C22"), hvx::Data{0x16});
}

// A call with either value missing must leave the maps as they were, and must not arm the purge
// timer either. The timer is checked as idle first, so that the later check proves it was the
// stored token that started it.
TEST_F(InvitationSessionFixture, BookkeepingNeedsBothValuesAndUnknownConferencesAreVideo) {
  auto s = session();
  s->_setConferenceIDMapForToken(std::nullopt, hvx::Data{1});
  s->_setConferenceIDMapForToken("X", std::nullopt);
  s->_setCallTypeForConferenceID(1, std::nullopt);
  s->_setInitiatedConference(std::nullopt);
  EXPECT_EQ(s->conferenceIDMapCount(), 0u);
  EXPECT_EQ(s->callTypeMapCount(), 0u);
  EXPECT_TRUE(s->initiatedConferences().empty());
  EXPECT_EQ(s->_callTypeForConferenceID("unknown"), 0);
  EXPECT_FALSE(world_.registry->peerMaps().purgeTimerPending());
  s->_setConferenceIDMapForToken("X", hvx::Data{1});
  EXPECT_TRUE(world_.registry->peerMaps().purgeTimerPending()) << "a stored token re-arms the purge";
}

// Unlike the token map, this is a plain sequence: the same conference may stand in it twice, and
// each entry counts towards the cap.
TEST_F(InvitationSessionFixture, InitiatedConferencesKeepDuplicatesAndEvictTheOldestOtherThanTheCurrent) {
  auto s = session("CUR");
  s->_setInitiatedConference("CUR");
  s->_setInitiatedConference("D");
  s->_setInitiatedConference("D");
  EXPECT_EQ(s->initiatedConferences(), (std::vector<std::string>{"CUR", "D", "D"}));
  // CUR, D and D plus E0 to E17 make 21 entries, which is still allowed.
  for (int i = 0; i < 18; ++i) s->_setInitiatedConference("E" + std::to_string(i));
  ASSERT_EQ(s->initiatedConferences().size(), 21u);
  // The oldest entry that is not CUR is the first D at index 1. Once it is removed the second D
  // moves up to index 1, and NEW goes to the end, so the size stays at 21.
  s->_setInitiatedConference("NEW");
  ASSERT_EQ(s->initiatedConferences().size(), 21u);
  EXPECT_EQ(s->initiatedConferences().front(), "CUR");
  EXPECT_EQ(s->initiatedConferences()[1], "D") << "one of the two D entries went";
  EXPECT_EQ(s->initiatedConferences().back(), "NEW");
}

// Region and profile come from the account's info dictionary, while the user ID and phone number
// both follow the login. A field absent from the dictionary reads as none.
TEST_F(InvitationSessionFixture, AccountFieldsAndTheirAbsenceWithoutAccount) {
  auto account = world_.addAccount("A1", "+15550100001");
  account->accountInfoValue = hvx::ValueDictionary{{std::string(kHVXServiceDefaultsProfileRegionIDKey), hvx::Value("R:US")},
                                                   {std::string(kHVXServiceDefaultsAuthorizationIDKey), hvx::Value("D:42")}};
  auto s = session("K", "A1");
  EXPECT_EQ(s->regionID(), "R:US");
  EXPECT_EQ(s->profileID(), "D:42");
  EXPECT_EQ(s->regionBasePhoneNumber(), std::nullopt);
  EXPECT_EQ(s->userID(), "+15550100001");
  EXPECT_EQ(s->phoneNumber(), "+15550100001");
  EXPECT_TRUE(s->isDeviceRegistered());
  // No account carries the ID "GONE", so the registry answers null. The session must cope with
  // that in every getter: optional fields are empty, registration is false, and allowedAsChild
  // falls back to true.
  auto orphan = session("L", "GONE");
  EXPECT_EQ(orphan->regionID(), std::nullopt);
  EXPECT_EQ(orphan->userID(), std::nullopt);
  EXPECT_FALSE(orphan->isDeviceRegistered());
  EXPECT_TRUE(orphan->allowedAsChild());
  EXPECT_EQ(orphan->callerURI(), std::nullopt);
  EXPECT_EQ(orphan->hvxAccountForCallType(0), nullptr);
  EXPECT_EQ(orphan->hvxAccountForCallType(1), nullptr);
}

TEST_F(InvitationSessionFixture, CallerURIChoices) {
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    std::vector<std::string> aliases;
    std::optional<std::string> displayName;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the phone number the service prefers, an alias", {"mailto:a@example.com", "tel:+15550100001"},
       {"a@example.com", "+15550100001"}, std::nullopt, "tel:+15550100001"},
      {"the display name that is a handle", {"tel:+15550100001", "mailto:a@example.com"},
       {"+15550100001", "a@example.com"}, "a@example.com", "mailto:a@example.com"},
      {"a non-alias: the first alias that is no account ID, registered", {"tel:+15550100001", "mailto:b@example.com"},
       {"D:12345", "B@Example.com"}, std::nullopt, "mailto:b@example.com"},
      {"a non-alias whose replacement is not registered: the first URI", {"mailto:z@example.com", "tel:+15550100001"},
       {"D:12345", "B@Example.com"}, std::nullopt, "mailto:z@example.com"},
      {"no alias at all: the chosen ID, registered", {"tel:+15550100001"}, {}, std::nullopt, "tel:+15550100001"},
      {"no registered URI", {}, {"a@example.com"}, std::nullopt, std::nullopt},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case needs its own account ID and conference key: the account lookup returns the first
    // match, and the session table refuses a key already taken.
    const std::string id = "U" + std::to_string(index++);
    auto account = world_.addAccount(id, "+15550100001");
    account->aliasesValue = c.aliases;
    if (c.displayName) {
      account->accountInfoValue.set(std::string(kHVXServiceDefaultsDisplayNameKey), hvx::Value(*c.displayName));
    }
    account->primaryRegistrationValue = HVXVexloRegistration::init();
    // With no URIs the registration object still exists but is left without bindings, which is the
    // state that the last case and its log line are about.
    if (!c.uris.empty()) account->primaryRegistrationValue->setUris(c.uris);
    EXPECT_EQ(session("K" + id, id)->callerURI(), c.expected) << c.name;
  }
  // The log collects over the whole loop, so this shows that some case wrote the line, not which
  // one.
  EXPECT_TRUE(world_.log->containsText("callerURI - No bindings !!"));
}

// Candidates must be registered and of the right account type, and the last match in registry
// order wins. In the first case OWN itself qualifies, yet B comes later and its login differs only
// in case; C is not registered and D has another type.
TEST_F(InvitationSessionFixture, TheAudioAccountIsTheLastRegisteredOneOfTheTypeSharingTheLoginElseOfTheType) {
  struct Candidate {
    std::string id, login;
    int64_t status, type;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> accounts;  // the first is the session's own
    std::optional<std::string> audio;
  };
  const std::vector<Case> cases = {
      {"the later of two sharing the login, ignoring case",
       {{"OWN", "p1@example.com", 5, 0}, {"B", "P1@example.com", 5, 0}, {"C", "p1@example.com", 1, 0},
        {"D", "p1@example.com", 5, 1}},
       "B"},
      {"none shares the login: the later registered one of the type",
       {{"OWN", "p1@example.com", 1, 0}, {"E", "p2@example.com", 5, 0}, {"F", "p3@example.com", 5, 0},
        {"G", "p4@example.com", 5, 1}},
       "F"},
      {"none registered of the type", {{"OWN", "p1@example.com", 1, 0}, {"H", "p1@example.com", 5, 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Accounts left from the previous case would join the search, and "OWN" would resolve to the
    // older account of that name.
    world_.accounts->list.clear();
    for (const Candidate& a : c.accounts) world_.addAccount(a.id, a.login, a.status, a.type);
    auto s = session("K" + std::string(c.name), "OWN");
    std::shared_ptr<HVXDAccount> audio = s->hvxAccountForCallType(1);
    EXPECT_EQ(audio ? std::optional<std::string>(audio->uniqueID()) : std::nullopt, c.audio) << c.name;
    // Call types other than audio keep the session's own account, even in the cases where it has
    // status 1 and is not registered.
    for (int64_t other : {0, 2}) {
      ASSERT_NE(s->hvxAccountForCallType(other), nullptr) << c.name;
      EXPECT_EQ(s->hvxAccountForCallType(other)->uniqueID(), "OWN") << c.name;
    }
  }
}

// The store gives the same record for any lookup, so the certificate alone cannot show that the
// right account was used. The recorded lookups do: service type, registration type and value are
// each checked.
TEST_F(InvitationSessionFixture, TheCertificateComesFromTheStoredRegistrationOfTheCallTypesAccount) {
  auto phone = world_.addAccount("PH", "+15550100001", 5, 0);
  phone->accountInfoValue = hvx::ValueDictionary{{std::string(kHVXServiceDefaultsServiceNameKey), hvx::Value("com.vexlo.qvt")}};
  auto vexlo = world_.addAccount("VX", "v@example.com", 5, 1);
  vexlo->accountInfoValue =
      hvx::ValueDictionary{{std::string(kHVXServiceDefaultsPrimaryServiceNameKey), hvx::Value("com.vexlo.private.kq")},
                           {std::string(kHVXServiceDefaultsServiceNameKey), hvx::Value("com.vexlo.qvt")}};
  // This failed attempt is recorded too and takes index 0, which is why the two successful lookups
  // are read at 1 and 2.
  EXPECT_EQ(session("K1", "PH")->callerCertForCallType(0), std::nullopt) << "no record stored";
  EXPECT_TRUE(world_.log->containsText(" ** No caller Cert!"));
  world_.registrations->record = HVXVexloRegistration::init();
  world_.registrations->record->setRegistrationCert(hvx::Data{1, 2, 3});
  EXPECT_EQ(session("K2", "PH")->callerCertForCallType(0), (hvx::Data{1, 2, 3}));
  EXPECT_EQ(session("K3", "VX")->callerCertForCallType(2), (hvx::Data{1, 2, 3}));
  ASSERT_EQ(world_.registrations->lookups.size(), 3u);
  const auto& phoneLookup = world_.registrations->lookups[1];
  EXPECT_EQ(phoneLookup.serviceType, "Pellux");
  EXPECT_EQ(phoneLookup.registrationType, 0);
  // A phone account is looked up under this fixed value, while the account of type 1 uses its
  // login.
  EXPECT_EQ(phoneLookup.value, "phone-number-registration");
  const auto& vexloLookup = world_.registrations->lookups[2];
  EXPECT_EQ(vexloLookup.serviceType, "Calling") << "the primary service name comes first";
  EXPECT_EQ(vexloLookup.registrationType, 1);
  EXPECT_EQ(vexloLookup.value, "v@example.com");

  // An account whose stored info names no service is looked up under its service's type.
  auto unnamed = world_.addAccount("UN", "u@example.com", 5, 1);
  // The info is empty, so the name comes from the account's service, "com.vexlo.qvt", which maps
  // to the same type as for the phone account.
  unnamed->accountInfoValue = hvx::ValueDictionary{};
  EXPECT_EQ(session("K4", "UN")->callerCertForCallType(0), (hvx::Data{1, 2, 3}));
  ASSERT_EQ(world_.registrations->lookups.size(), 4u);
  EXPECT_EQ(world_.registrations->lookups[3].serviceType, "Pellux");
}

// The loader runs once per call while a migration is pending, and its key is passed on without
// being kept. The count goes 1, 2 while pending, then 3 for the first load without the flag; the
// last call is answered from the session and leaves it at 3.
TEST_F(InvitationSessionFixture, ThePrivateKeyLoadsAgainWhileAMigrationIsPendingAndOnceAfter) {
  auto s = session();
  world_.migrationPending = true;
  EXPECT_EQ(s->callerPrivateKey(), nullptr);
  EXPECT_TRUE(world_.log->containsText("********** Keychain upgrade pending can't load private key yet **********"));
  EXPECT_TRUE(world_.log->containsText("********** Requesting private key but it's NULL ********** "));
  // From here the loader hands back a key although it still returns false, so the session has to
  // go by the key and not by the result.
  world_.loadedKey = invitationSessionTestKey();
  EXPECT_EQ(s->callerPrivateKey(), world_.loadedKey) << "what the pending load handed back";
  EXPECT_EQ(world_.keyLoads, 2);
  world_.migrationPending = false;
  EXPECT_EQ(s->callerPrivateKey(), world_.loadedKey);
  EXPECT_EQ(s->callerPrivateKey(), world_.loadedKey);
  EXPECT_EQ(world_.keyLoads, 3) << "a load without the migration flag is the last";
}

TEST_F(InvitationSessionFixture, PushTokenIsTheHandlersOrNone) {
  auto s = session();
  EXPECT_EQ(s->pushToken(), std::nullopt);
  // The same session sees the new token, so it must ask for it on each call and not keep the first
  // answer.
  world_.ownPushToken = hvx::Data{9, 9};
  EXPECT_EQ(s->pushToken(), (hvx::Data{9, 9}));
}

// Only an initiate counts, wherever it stands. A held cancel does not, nor does it hide the
// initiate queued behind it.
TEST_F(InvitationSessionFixture, AnInitiateSendingOrHeldAnywhereInTheDeliveryIsInFlight) {
  auto s = session();
  EXPECT_FALSE(s->_hasOutgoingInvitationInFlight());
  world_.delivery->held = {std::make_shared<HVXCancelMessage>()};
  EXPECT_FALSE(s->_hasOutgoingInvitationInFlight());
  world_.delivery->held.push_back(std::make_shared<HVXInitiateMessage>());
  EXPECT_TRUE(s->_hasOutgoingInvitationInFlight());
  world_.delivery->held.clear();
  world_.delivery->sending = std::make_shared<HVXInitiateMessage>();
  EXPECT_TRUE(s->_hasOutgoingInvitationInFlight());
  // The initiate is still marked as sending in the delivery object, but the controller no longer
  // offers a delivery, and that has to read as nothing in flight.
  world_.table->delivery = nullptr;
  EXPECT_FALSE(s->_hasOutgoingInvitationInFlight());
}

TEST_F(InvitationSessionFixture, AGoneOrInactiveSessionPurgesItsAccountsPeerMaps) {
  auto& maps = world_.registry->peerMaps();
  maps.setPeerInfoPeersConferenceID("A1", hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("p")}})},
                                    "C");
  // Account A2 uses the same conference ID "C", so its survival shows that the purge goes by
  // account and not by conference.
  maps.setPeerInfoPeersConferenceID("A2", hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("q")}})},
                                    "C");
  auto s = session("K", "A1");
  s->endSession();
  EXPECT_FALSE(s->isActive());
  EXPECT_EQ(maps.conferenceMap("A1"), nullptr);
  maps.setPeerInfoPeersConferenceID("A1", hvx::Value::Array{}, "C");
  // The session's destructor runs when the last owner lets go, so both the registry's entry and
  // the test's pointer have to be dropped.
  world_.registry->removeInvitationSessionWithConferenceID("K");
  s.reset();
  EXPECT_EQ(maps.conferenceMap("A1"), nullptr) << "destruction purges again";
  EXPECT_NE(maps.conferenceMap("A2"), nullptr);
}
