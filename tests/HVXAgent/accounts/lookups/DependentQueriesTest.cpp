#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/accounts/lookups/LookupsFixture.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"

namespace hvx::lookups_test {
namespace {

using RecordingPeerIDManager = hvx::test::RecordingPeerIDManager;

// Accounts that each fail one condition of the batch requests, on distinct services and types so
// that all of them may be enabled together:
// E1 eligible, last result 0, list expired 10 s ago;   E2 eligible, last result 5, expiring in 0.5 s;
// E3 enabled, not registered;                          E4 registered, disabled;
// E5 ad hoc, enabled and registered;                   E6 eligible, last result 0, expiring in 2 s.
class DependentQueriesTest : public LookupsFixture {
 public:
  using RegistryFixture::registry_;

  void SetUp() override {
    LookupsFixture::SetUp();
    const double now = platform::Clock::now();
    e1_ = eligible("E1", alpha_, 0, 0, now - 10);
    e2_ = eligible("E2", alpha_, 1, 5, now + 0.5);
    e3_ = eligible("E3", alpha_, 2, 0, now - 10);
    e3_->registrationStatusValue = 1;
    e4_ = eligible("E4", beta_, 0, 0, now - 10);
    registry_->_disableAccountWithUniqueID("E4");
    e5_ = addAdHoc(e4_, "E5");
    e5_->registrationStatusValue = 5;
    registry_->_enableAccountWithUniqueID("E5");
    e6_ = eligible("E6", beta_, 2, 0, now + 2);
    takeEvents();
  }

  std::shared_ptr<FakeAccount> eligible(const std::string& id, const std::shared_ptr<HVXDService>& service,
                                        int64_t type, int64_t lastResult, double expiry) {
    auto account = add(id, service, type, id + "@example.com");
    account->registrationStatusValue = 5;
    account->registrationValue = HVXVexloRegistration::init();
    account->registrationValue->setDependantRegistrationResponseCode(Value(lastResult));
    account->registrationValue->setDependantRegistrationsTTL(Date{expiry});
    registry_->_enableAccountWithUniqueID(id);
    return account;
  }

  // The batch calls each account received, as "E1:_issueDependantCheck" lines in account order.
  std::vector<std::string> batchCalls() {
    std::vector<std::string> lines;
    for (const auto& account : {e1_, e2_, e3_, e4_, e5_, e6_}) {
      for (const std::string& call : account->calls) {
        if (call == "_issueDependantCheck" || call == "_updateHandles" || call == "gdrReAuthenticateIfNecessary") {
          lines.push_back(account->uniqueID() + ":" + call);
        }
      }
      account->calls.clear();
    }
    return lines;
  }

  std::shared_ptr<FakeAccount> e1_, e2_, e3_, e4_, e5_, e6_;
};

struct BatchCase {
  const char* name;
  std::function<void(DependentQueriesTest&)> run;
  std::vector<std::string> calls;
};

// Cases print by name.
inline void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

const BatchCase kBatchCases[] = {
    {"DependentRequestSkipsAFailedLastCheck", [](DependentQueriesTest& t) { t.registry_->issueGetDependentRequest(); },
     {"E1:_issueDependantCheck", "E6:_issueDependantCheck"}},
    {"ExpiredListsIncludeThoseDueWithinASecond",
     [](DependentQueriesTest& t) { t.registry_->updateExpiredDependent(); },
     {"E1:_issueDependantCheck", "E2:_issueDependantCheck"}},
    {"OneAccountIgnoresItsLastResult",
     [](DependentQueriesTest& t) { t.registry_->issueGetDependentRequestForAccount(t.e2_); },
     {"E2:_issueDependantCheck"}},
    {"OneIneligibleAccountGetsNothing",
     [](DependentQueriesTest& t) {
       t.registry_->issueGetDependentRequestForAccount(t.e3_);
       t.registry_->issueGetDependentRequestForAccount(t.e4_);
       t.registry_->issueGetDependentRequestForAccount(t.e5_);
       t.registry_->issueGetDependentRequestForAccount(nullptr);
     },
     {}},
    {"DependentAndHandles", [](DependentQueriesTest& t) { t.registry_->issueGetDependentAndGetHandlesRequest(); },
     {"E1:_issueDependantCheck", "E1:_updateHandles", "E2:_issueDependantCheck", "E2:_updateHandles",
      "E6:_issueDependantCheck", "E6:_updateHandles"}},
    {"ReAuthenticationReachesEveryPrimaryAccount",
     [](DependentQueriesTest& t) { t.registry_->_resumeGDRReAuthenticateIfNecessary(); },
     {"E1:gdrReAuthenticateIfNecessary", "E2:gdrReAuthenticateIfNecessary", "E3:gdrReAuthenticateIfNecessary",
      "E4:gdrReAuthenticateIfNecessary", "E6:gdrReAuthenticateIfNecessary"}},
};

class DependentBatchTest : public DependentQueriesTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(DependentBatchTest, StartsTheRequestOfEachQualifyingAccount) {
  GetParam().run(*this);
  EXPECT_EQ(batchCalls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, DependentBatchTest, ::testing::ValuesIn(kBatchCases),
                         [](const ::testing::TestParamInfo<BatchCase>& testInfo) { return testInfo.param.name; });

// An expiry that the clock has passed since it was stored is due as well.
TEST_F(DependentQueriesTest, AnExpiryFallsDueAsTheClockAdvances) {
  batchCalls();
  engine_.advance(1.5);
  registry_->updateExpiredDependent();
  EXPECT_EQ(batchCalls(), (std::vector<std::string>{"E1:_issueDependantCheck", "E2:_issueDependantCheck",
                                                    "E6:_issueDependantCheck"}));
}

TEST_F(DependentQueriesTest, PeerQueriesGoFromEachEligibleAccountsHandle) {
  auto peers = std::make_shared<RecordingPeerIDManager>();
  Instances::installForTesting<::HVXPeerIDManager>(peers);
  const Data certificate{0x30, 0x82, 0x01};
  // E1 queries from its handle, E2 from the best guess of its login; E6 has no certificate.
  e1_->ksHandleValue = "mailto:handle@example.com";
  e1_->urisValue = {"mailto:e1@example.com", "tel:+15550001"};
  e1_->registrationValue->setRegistrationCert(certificate);
  e2_->loginIDValue = "E2@Example.com";
  e2_->urisValue = {"mailto:e2@example.com"};
  e2_->registrationValue->setRegistrationCert(certificate);
  e6_->urisValue = {"mailto:e6@example.com"};
  // E3 (not registered) and E5 (ad hoc) would qualify but for that.
  for (const auto& account : {e3_, e5_}) {
    account->ksHandleValue = "mailto:x@example.com";
    account->urisValue = {"mailto:x@example.com"};
  }
  e3_->registrationValue->setRegistrationCert(certificate);

  registry_->issueDependentIDQueries();
  ASSERT_EQ(peers->queries.size(), 2u);
  const auto& first = peers->queries[0];
  EXPECT_EQ(first.fromURI, "mailto:handle@example.com");
  EXPECT_EQ(first.uris, e1_->urisValue);
  EXPECT_EQ(first.identity, Value(certificate));
  EXPECT_EQ(first.service, "alpha");
  EXPECT_FALSE(first.forSending);
  EXPECT_FALSE(first.forRefresh);
  EXPECT_FALSE(first.hasCompletion);
  EXPECT_EQ(peers->queries[1].fromURI, "mailto:e2@example.com");

  // Without URIs there is nothing to ask.
  peers->queries.clear();
  e1_->urisValue.clear();
  e2_->urisValue.clear();
  registry_->issueDependentIDQueries();
  EXPECT_TRUE(peers->queries.empty());
}

}  // namespace
}  // namespace hvx::lookups_test
