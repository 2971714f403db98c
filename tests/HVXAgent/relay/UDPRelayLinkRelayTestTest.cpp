// The UDP relay link's relay-test operations: the caller's invitation session made for the
// first registered account of the test service, the callee waiting, and the stop.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/relay/api/HVXRelayTestInvitations.h"
#include "HVXAgent/relay/udprelay/HVXUDPRelayLink.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/relay/RelayLinksTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::relay::HVXUDPRelayLink;

// Stands in for the invitation session: it records what the link asks of it and sends nothing. Its
// link pointer is a strong reference, so a link handed to setHvxLink lives at least until the
// pointer is reset, which TearDown does.
class RelayTestRecordingSession final : public HVXDInvitationSession {
 public:
  void setHvxLink(std::shared_ptr<HVXRelayTestLink> given) override { link = std::move(given); }
  void sendInvitation(const hvx::ValueDictionary& options) override { invitations.push_back(options); }
  void endSession() override { ++ended; }
  std::shared_ptr<HVXRelayTestLink> link;
  std::vector<hvx::ValueDictionary> invitations;
  int ended = 0;
};

// Hands out the same session from the set-up and from the lookup by conference ID. A test
// therefore tells the two paths apart by the setups and looked lists, not by the session it gets.
class RelayTestRecordingInvitations final : public HVXRelayTestInvitations {
 public:
  std::shared_ptr<HVXDInvitationSession> setupNewInvitationSessionWithAccountDestinationsUniqueID(
      const std::optional<std::string>& conferenceID, const std::vector<std::string>& destinations,
      const std::string& uniqueID) override {
    setups.push_back({conferenceID, destinations, uniqueID});
    return session;
  }
  std::shared_ptr<HVXDInvitationSession> invitationSessionWithConferenceID(const std::string& conferenceID) override {
    looked.push_back(conferenceID);
    return session;
  }
  void removeInvitationSessionWithConferenceID(const std::string& conferenceID) override {
    removed.push_back(conferenceID);
  }
  // Neither this call nor setCalleeLink leaves a trace, so a test on this fake cannot tell whether
  // the link made them.
  void updateInvitationSessionWithNewConferenceID(const std::string&, const std::string&) override {}
  void setCalleeLink(std::shared_ptr<HVXRelayTestLink>) override {}
  struct Setup {
    std::optional<std::string> conferenceID;
    std::vector<std::string> destinations;
    std::string uniqueID;
  };
  // Exists from construction, before a set-up is asked for. That lets a test read the ended count
  // and expect 0 even when the link has started no session.
  std::shared_ptr<RelayTestRecordingSession> session = std::make_shared<RelayTestRecordingSession>();
  std::vector<Setup> setups;
  std::vector<std::string> looked;
  std::vector<std::string> removed;
};

// Only the relay test's service, by its push topic.
class RelayTestOneServiceCatalogue final : public HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  // The identifier and the push topic differ on purpose of the lookups below: by identifier and by
  // name nothing is found, so the link reaches the service through its topic or through the lists.
  RelayTestOneServiceCatalogue() {
    service = hvx::core::HVXDService::initWithServiceDictionary(
        {{std::string(HVXServicePropertyIdentifier), hvx::Value("com.vexlo.qvt.service")},
         {std::string(HVXServicePropertyPushTopic), hvx::Value("com.vexlo.qvt")}});
  }
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return nullptr; }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return nullptr; }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override {
    // An empty optional compares unequal to the text, so a lookup without a topic gives null just
    // as a wrong topic does.
    return topic == "com.vexlo.qvt" ? service : nullptr;
  }
  std::vector<ServicePointer> allServices() const override { return {service}; }
  std::vector<std::string> allServicesStrings() const override { return {"com.vexlo.qvt"}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {service}; }
  ServicePointer service;
};

class RelayTestRegisteredAccounts final : public hvx::testing::StubAccountController {
 public:
  // Gives the accounts for whichever service is passed, but none for a null one. A failed service
  // lookup in the catalogue thus shows up as having no registered account.
  AccountList registeredAccountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    return service ? registered : AccountList{};
  }
  AccountList registered;
};

class UDPRelayLinkRelayTestTest : public ::testing::Test {
 protected:
  // The store and the three instances are installed before the link is made, so the link finds the
  // fakes whenever it looks them up, at creation or later.
  void SetUp() override {
    store_ = platform::PreferenceStore::open(root_.path() / "prefs");
    ASSERT_NE(store_, nullptr);
    platform::SharedPreferenceStore::install(store_);
    hvx::Instances::installForTesting<HVXRelayTestInvitations>(invitations_);
    hvx::Instances::installForTesting<HVXDServiceController>(std::make_shared<RelayTestOneServiceCatalogue>());
    hvx::Instances::installForTesting<HVXDAccountController>(accounts_);
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = "A1";
    account->loginIDValue = "tester@example.com";
    accounts_->registered = {account};
    socket_->interfaces = {hvx::test::relaylinks::relayLinksInterface("127.0.0.1", 5000)};
    // The factory ignores its arguments and returns the fixture's one socket. It captures the
    // fixture, so the link must not call it after the fixture is gone.
    link_ = HVXUDPRelayLink::initWithDeviceUniqueIDCbuuid(
        [this](const auto&, const auto&) -> std::shared_ptr<HVXRelayUDPSubLink> { return socket_; }, "device", "peer");
    ASSERT_NE(link_, nullptr);
  }
  // The link is invalidated while the fakes and the store are still installed, since it may still
  // reach for them. Resetting the session's link drops the strong reference it got from
  // startRelayTest.
  void TearDown() override {
    link_->invalidate();
    invitations_->session->link.reset();
    platform::SharedPreferenceStore::install(nullptr);
    hvx::Instances::resetForTesting();
  }
  // Without a remote party the stored one is left as it was, not removed, so a caller that needs
  // it absent must remove the key first. A failed assertion here leaves this helper but not the
  // test that called it.
  void setRole(std::optional<std::string> remoteParty, int64_t role) {
    if (remoteParty) {
      ASSERT_TRUE(QLSetDomainValueForKey(platform::kDaemonPreferencesDomain, "HVXInvitationRemoteParty",
                                         hvx::Value(*remoteParty)));
    }
    ASSERT_TRUE(QLSetDomainIntForKey(platform::kDaemonPreferencesDomain, "HVXInvitationRole", role));
  }

  // Declared first and so destroyed last: the link, the sockets, the store and the directory are
  // all gone before the engine is.
  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory root_;
  std::shared_ptr<platform::PreferenceStore> store_;
  std::shared_ptr<RelayTestRecordingInvitations> invitations_ = std::make_shared<RelayTestRecordingInvitations>();
  std::shared_ptr<RelayTestRegisteredAccounts> accounts_ = std::make_shared<RelayTestRegisteredAccounts>();
  std::shared_ptr<hvx::test::relaylinks::RelayLinksFakeSocket> socket_ =
      std::make_shared<hvx::test::relaylinks::RelayLinksFakeSocket>();
  std::shared_ptr<HVXUDPRelayLink> link_;
};

}  // namespace

TEST_F(UDPRelayLinkRelayTestTest, TheCallerInvitesTheRemotePartyWithItsFirstRegisteredAccount) {
  setRole("tel:+15555550123", 1);
  link_->startRelayTest();
  ASSERT_EQ(invitations_->setups.size(), 1u);
  // No conference ID goes into the set-up. The unique ID is the account's own, A1, and not its
  // login ID.
  EXPECT_FALSE(invitations_->setups[0].conferenceID);
  EXPECT_EQ(invitations_->setups[0].destinations, (std::vector<std::string>{"tel:+15555550123"}));
  EXPECT_EQ(invitations_->setups[0].uniqueID, "A1");
  // The link passes itself to the session before the test looks, so the session can report back to
  // it.
  EXPECT_EQ(invitations_->session->link, link_);
  ASSERT_EQ(invitations_->session->invitations.size(), 1u);
  EXPECT_EQ(invitations_->session->invitations[0],
            (hvx::ValueDictionary{{"HVXInvitationRemoteParty", "tel:+15555550123"}}));
}

TEST_F(UDPRelayLinkRelayTestTest, WithoutARoleARemotePartyOrAnAccountNoSessionIsMade) {
  // Each case takes away one of the three things a caller needs and keeps the other two. The
  // account case must stay last, because it empties the account list and nothing fills it again.
  struct Case {
    const char* name;
    std::optional<std::string> remoteParty;
    int64_t role;
    bool account;
  };
  const Case cases[] = {
      {"callee: role 0", "tel:+15555550123", 0, true},
      {"no remote party", std::nullopt, 1, true},
      {"no registered account", "tel:+15555550123", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have stored a remote party, and setRole leaves it there when given none.
    // In the first round the key was never written, so removing an absent key has to succeed as
    // well.
    ASSERT_TRUE(QLRemoveDomainValueForKey(platform::kDaemonPreferencesDomain, "HVXInvitationRemoteParty"));
    setRole(c.remoteParty, c.role);
    if (!c.account) accounts_->registered.clear();
    link_->startRelayTest();
    // The list is never cleared between rounds, so a set-up made in one case would fail the later
    // ones too.
    EXPECT_TRUE(invitations_->setups.empty());
  }
}

TEST_F(UDPRelayLinkRelayTestTest, StopEndsAndRemovesTheSessionOfTheConferenceID) {
  link_->stopRelayTest();
  EXPECT_TRUE(invitations_->looked.empty());  // no conference ID yet
  EXPECT_EQ(invitations_->session->ended, 0) << "this link started no session";
  // From here the link has an ID to look up. The stop finds the session by it, ends that session
  // and then removes it under the same ID, although this link never started one itself.
  link_->setConferenceID("conference-9");
  link_->stopRelayTest();
  EXPECT_EQ(invitations_->looked, (std::vector<std::string>{"conference-9"}));
  EXPECT_EQ(invitations_->session->ended, 1);
  EXPECT_EQ(invitations_->removed, (std::vector<std::string>{"conference-9"}));
}

// A caller stopped before its initiate was delivered (no conference ID yet) ends the session it
// started, which stays registered under its provisional conference until then.
TEST_F(UDPRelayLinkRelayTestTest, AStopBeforeTheConferenceIsKnownEndsTheSessionTheCallerStarted) {
  setRole("tel:+15555550123", 1);
  link_->startRelayTest();
  ASSERT_EQ(invitations_->setups.size(), 1u);
  // No conference ID was set, so there is nothing to look up or remove by. The session ends once
  // all the same, which shows that the link kept hold of the one it got at set-up.
  link_->stopRelayTest();
  EXPECT_EQ(invitations_->session->ended, 1);
  EXPECT_TRUE(invitations_->looked.empty());
  EXPECT_TRUE(invitations_->removed.empty());
}
