/*
 * Checks what a client's add, remove, enable and disable do to the account registry: the exact
 * order of the events sent, the IDs left enabled and the log lines of refused requests. The
 * fixture builds the same three accounts for each test and discards the events of doing so, so
 * that a later takeEvents() returns what the tested action caused. The table-driven test runs an
 * optional preparation, empties the events again, runs one action and compares the results. The
 * single tests cover what the table does not compare, such as log text, the marks on the account
 * objects and the enabled IDs that reach the stored domains.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/HVXAgent/accounts/lookups/LookupsFixture.h"

namespace hvx::lookups_test {
namespace {

// A primary P1 on alpha (Vexlo ID) with its ad hoc account H1 on gamma, and L1 on beta linked to
// P1 (same type and login).
class AccountRegistryChangesTest : public LookupsFixture {
 public:
  // The table's cases act on the fixture.
  using LookupsFixture::add;
  using LookupsFixture::make;
  using RegistryFixture::alpha_;
  using RegistryFixture::beta_;
  using RegistryFixture::registry_;

  // Leaves the three accounts listed but disabled; cases that need them enabled do that in their
  // preparation.
  void SetUp() override {
    LookupsFixture::SetUp();
    p1_ = add("P1", alpha_, 1, "a@example.com");
    h1_ = addAdHoc(p1_, "H1");
    l1_ = add("L1", beta_, 1, "a@example.com");
    // The link runs one way, from P1 to L1, and is set by hand. It is what makes L1 go when P1 is
    // replaced by a matching account, while a plain removal of P1 leaves L1 in place.
    p1_->linkedAccountsValue = {l1_};
    takeEvents();
  }

  // The underscored call enables just the account it names, without the rest of its group, so H1
  // needs its own turn in the list.
  void enableAll() {
    for (const char* id : {"P1", "H1", "L1"}) registry_->_enableAccountWithUniqueID(id);
    takeEvents();
  }

  // The test holds its own references, so an account can still be examined after the registry has
  // dropped it.
  std::shared_ptr<FakeAccount> p1_, h1_, l1_;
};

// One action on the registry and its full outcome. A null preparation means that the accounts stay
// disabled, as SetUp() left them.
struct EventOrderCase {
  const char* name;
  std::function<void(AccountRegistryChangesTest&)> before;
  std::function<void(AccountRegistryChangesTest&)> action;
  // The whole list in order; an additional event fails the case too.
  std::vector<std::string> events;
  // IDs in ascending order, not in the order of enabling: enableAll() enables P1, H1, L1, and a
  // case that keeps them all expects H1, L1, P1.
  std::vector<std::string> enabledAfter;
};

// Cases print by name.
inline void PrintTo(const EventOrderCase& c, std::ostream* os) { *os << c.name; }

const EventOrderCase kEventOrderCases[] = {
    {"MatchingAccountIsReplacedWithItsAdHocAndLinkedAccounts", [](AccountRegistryChangesTest& t) { t.enableAll(); },
     [](AccountRegistryChangesTest& t) { t.registry_->addAccount(t.make("P2", t.alpha_, 1, "A@Example.com")); },
     {"accountDisabled:onService: L1", "accountRemoved: L1", "accountDisabled:onService: P1", "accountRemoved: P1",
      "accountDisabled:onService: H1", "accountRemoved: H1", "accountAdded: P2"},
     {}},
    {"AccountOfAnotherLoginDeletesTheMismatchedOneButNotItsLinkedAccounts",
     [](AccountRegistryChangesTest& t) { t.enableAll(); },
     [](AccountRegistryChangesTest& t) { t.registry_->addAccount(t.make("P2", t.alpha_, 1, "b@example.com")); },
     {"accountDisabled:onService: P1", "accountRemoved: P1", "accountDisabled:onService: H1", "accountRemoved: H1",
      "accountAdded: P2"},
     {"L1"}},
    {"AccountOfAnotherTypeIsAddedBesideTheFirst", [](AccountRegistryChangesTest& t) { t.enableAll(); },
     [](AccountRegistryChangesTest& t) { t.registry_->addAccount(t.make("P2", t.alpha_, 0, "+15550001")); },
     {"accountAdded: P2"},
     {"H1", "L1", "P1"}},
    {"RemovingAnEnabledPrimaryDisablesEachAccountBeforeRemovingIt", [](AccountRegistryChangesTest& t) { t.enableAll(); },
     [](AccountRegistryChangesTest& t) { t.registry_->removeAccount(t.p1_); },
     {"accountDisabled:onService: P1", "accountRemoved: P1", "accountDisabled:onService: H1", "accountRemoved: H1"},
     {"L1"}},
    {"RemovingADisabledPrimarySendsOnlyTheRemovals", nullptr,
     [](AccountRegistryChangesTest& t) { t.registry_->removeAccount(t.p1_); },
     {"accountRemoved: P1", "accountRemoved: H1"},
     {}},
    {"EnablingADisabledPrimaryEnablesItsGroupInOrder", nullptr,
     [](AccountRegistryChangesTest& t) { t.registry_->enableAccountWithUniqueID("P1"); },
     {"accountEnabled:onService: P1", "accountEnabled:onService: H1"},
     {"H1", "P1"}},
    {"EnablingAnEnabledPrimaryEnablesOnlyItsDisabledAdHocAccount",
     [](AccountRegistryChangesTest& t) { t.registry_->_enableAccountWithUniqueID("P1"); },
     [](AccountRegistryChangesTest& t) { t.registry_->enableAccountWithUniqueID("P1"); },
     {"accountEnabled:onService: H1"},
     {"H1", "P1"}},
    {"DisablingAPrimaryDisablesItsGroupInOrder", [](AccountRegistryChangesTest& t) { t.enableAll(); },
     [](AccountRegistryChangesTest& t) { t.registry_->disableAccountWithUniqueID("P1"); },
     {"accountDisabled:onService: P1", "accountDisabled:onService: H1"},
     {"L1"}},
    {"DisablingAPrimaryWhoseAdHocAccountAloneIsEnabledDisablesThatOne",
     [](AccountRegistryChangesTest& t) { t.registry_->_enableAccountWithUniqueID("H1"); },
     [](AccountRegistryChangesTest& t) { t.registry_->disableAccountWithUniqueID("P1"); },
     {"accountDisabled:onService: H1"},
     {}},
    {"EnablingASecondPhoneNumberAccountDisablesTheFirstAfterEnablingIt",
     [](AccountRegistryChangesTest& t) {
       // Both accounts have type 0 on alpha, where enabling one pushes out the other. N2 is
       // enabled before N1 is disabled, so clients hear of the new account first.
       t.add("N1", t.alpha_, 0, "+15550001");
       t.add("N2", t.alpha_, 0, "+15550002");
       t.registry_->enableAccountWithUniqueID("N1");
     },
     [](AccountRegistryChangesTest& t) { t.registry_->enableAccountWithUniqueID("N2"); },
     {"accountEnabled:onService: N2", "accountDisabled:onService: N1"},
     {"N2"}},
    {"AddingTheSameObjectTwiceAddsItOnce", nullptr,
     [](AccountRegistryChangesTest& t) {
       // The second call meets an ID that is already listed, so one event is sent. The empty
       // enabled list shows that adding an account does not enable it.
       auto account = t.make("P3", t.beta_, 0, "+15550003");
       t.registry_->addAccount(account);
       t.registry_->addAccount(account);
     },
     {"accountAdded: P3"},
     {}},
};

// The parameter is added in a subclass so that the plain tests below can use the fixture without
// one; the cases' functions take the base class and accept this object as well.
class AccountChangesEventOrderTest : public AccountRegistryChangesTest,
                                     public ::testing::WithParamInterface<EventOrderCase> {};

TEST_P(AccountChangesEventOrderTest, ClientEntriesSendTheirEventsInOrder) {
  const EventOrderCase& c = GetParam();
  // Calling an empty std::function would throw, so the null preparations must be skipped.
  if (c.before) c.before(*this);
  expectIndexesConsistent();
  // Drops the events of the preparation, such as the enabling of N1, which the expected lists
  // leave out.
  takeEvents();
  c.action(*this);
  EXPECT_EQ(takeEvents(), c.events);
  EXPECT_EQ(registry_->enabledAccounts(), c.enabledAfter);
  expectIndexesConsistent();
}

// The case name becomes part of the test name, so it must be unique in the table and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, AccountChangesEventOrderTest, ::testing::ValuesIn(kEventOrderCases),
                         [](const ::testing::TestParamInfo<EventOrderCase>& testInfo) { return testInfo.param.name; });

// Here the three accounts are disabled when P2 replaces them, so the cleanup is shown not to
// depend on their being enabled.
TEST_F(AccountRegistryChangesTest, ReplacingAnAccountLeavesNoAdHocAccountBehind) {
  auto p2 = make("P2", alpha_, 1, "a@example.com");
  registry_->addAccount(p2);
  expectIndexesConsistent();

  EXPECT_EQ(uniqueIDs(registry_->accounts()), (std::vector<std::string>{"P2"}));
  EXPECT_TRUE(log_->containsText("  ** Found existing matching account, removing: "));
  EXPECT_TRUE(log_->containsText("Removing linked account: L1"));
  EXPECT_TRUE(log_->containsText("Client requested add account with unique ID P2 (Environment: "));
  EXPECT_TRUE(log_->containsText(" * No adhoc services for alpha, ignoring..."));
  // H1 is no longer listed, so its mark is read through the fixture's own reference.
  EXPECT_TRUE(h1_->beingRemoved);
}

TEST_F(AccountRegistryChangesTest, TheUserDisabledMarkFollowsTheClientEntries) {
  // Set beforehand so that the disable below has a mark to clear.
  p1_->disabledAutomatically = true;
  registry_->disableAccountWithUniqueID("P1");
  EXPECT_TRUE(p1_->userDisabled) << "an account already disabled is still marked";
  EXPECT_FALSE(p1_->disabledAutomatically) << "the user's disable is not the restrictions'";
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(log_->containsText("Account with unique ID P1 is already disabled, ignoring..."));

  // P1 must really be enabled here, together with H1, or the registry's own disable below would
  // have nothing to do and the empty enabled list would prove little.
  registry_->enableAccountWithUniqueID("P1");
  EXPECT_FALSE(p1_->userDisabled);

  registry_->_disablePrimaryAccountWithUniqueID("P1");
  EXPECT_FALSE(p1_->userDisabled) << "the registry's own disable is not the user's";
  EXPECT_TRUE(registry_->enabledAccounts().empty());
  expectIndexesConsistent();
}

TEST_F(AccountRegistryChangesTest, EnablingAPartlyEnabledGroupLogsTheEnabledPrimaryTwice) {
  registry_->_enableAccountWithUniqueID("P1");
  // Discards the lines of the preparation, so that the count covers the client's call alone.
  log_->clear();
  registry_->enableAccountWithUniqueID("P1");
  // Counted by hand because containsText() tells whether a line is present, not how often.
  int alreadyEnabled = 0;
  for (const LogRecord& record : log_->records()) {
    if (record.text.find("Account with unique ID P1 is already enabled, ignoring...") != std::string::npos) {
      ++alreadyEnabled;
    }
  }
  EXPECT_EQ(alreadyEnabled, 2) << "once in the walk, once when the group is enabled";
}

// Refusals log their line and change nothing: no event, no account, no enabled ID.
TEST_F(AccountRegistryChangesTest, RefusedRequestsChangeNothing) {
  // Enabling P1 alone gives the checks a state that can change either way: a wrongly accepted
  // disable would empty the enabled list, and a wrongly accepted enable would lengthen it.
  registry_->_enableAccountWithUniqueID("P1");
  takeEvents();
  struct Refusal {
    const char* line;
    std::function<void()> call;
  };
  // The calls capture by reference and run before this test returns. "p1" is unknown although "P1"
  // exists, because unique IDs are compared with regard to case.
  const std::vector<Refusal> refusals = {
      {"Tried to add a nil primary account, ignoring...", [&] { registry_->addAccount(nullptr); }},
      {"Tried to add ad hoc account directly H9, ignoring...",
       [&] {
         auto adHoc = make("H9", gamma_, 1, "z@example.com");
         // make() does not list the account, so H9 is refused for this mark and not for a known
         // ID.
         adHoc->adHoc = true;
         registry_->addAccount(adHoc);
       }},
      {"Primary account with unique ID P1 already added, ignoring...", [&] { registry_->addAccount(p1_); }},
      {"Tried to remove a nil account, ignoring...", [&] { registry_->removeAccount(nullptr); }},
      {"Tried to remove ad hoc account directly H1, ignoring...", [&] { registry_->removeAccount(h1_); }},
      {"Tried to enable a primary account with no unique ID, ignoring...",
       [&] { registry_->enableAccountWithUniqueID(""); }},
      {"Tried to enable a primary account we don't know about nobody, ignoring...",
       [&] { registry_->enableAccountWithUniqueID("nobody"); }},
      {"Tried to enable ad hoc account directly H1, ignoring...", [&] { registry_->enableAccountWithUniqueID("H1"); }},
      {"Tried to disable a primary account with no unique ID, ignoring...",
       [&] { registry_->disableAccountWithUniqueID(""); }},
      {"Tried to disable a primary account we don't know about p1, ignoring...",
       [&] { registry_->disableAccountWithUniqueID("p1"); }},
      {"Tried to disable ad hoc account directly H1, ignoring...",
       [&] { registry_->disableAccountWithUniqueID("H1"); }},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.line);
    // Without this, a line logged by an earlier refusal could satisfy the check below.
    log_->clear();
    refusal.call();
    EXPECT_TRUE(log_->containsText(refusal.line));
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_EQ(uniqueIDs(registry_->accounts()), (std::vector<std::string>{"P1", "H1", "L1"}));
    EXPECT_EQ(registry_->enabledAccounts(), (std::vector<std::string>{"P1"}));
    EXPECT_FALSE(p1_->userDisabled);
    expectIndexesConsistent();
  }
}

// The enabled set is part of what is saved: a client's enable and disable reach the domain 5 s
// later, and survive a new registry loading it.
TEST_F(AccountRegistryChangesTest, EnablingAndDisablingReachTheStoredDomain) {
  // Lets a save left over from the set-up run first, so that the pending save seen below comes
  // from the enable.
  engine_.advance(6);
  registry_->enableAccountWithUniqueID("P1");
  EXPECT_TRUE(registry_->isSavePending());
  engine_.advance(6);
  // Enabling P1 also enables H1, and each ID is stored in the domain of its own service.
  EXPECT_EQ(storedEnabled(domainOf(alpha_)), (std::vector<std::string>{"P1"}));
  EXPECT_EQ(storedEnabled(domainOf(gamma_)), (std::vector<std::string>{"H1"}));

  // The registry's own disable must be saved like a client's, or the stored IDs would bring the
  // group back as enabled.
  registry_->_disablePrimaryAccountWithUniqueID("P1");
  EXPECT_TRUE(registry_->isSavePending());
  engine_.advance(6);
  EXPECT_TRUE(storedEnabled(domainOf(alpha_)).empty());
  EXPECT_TRUE(storedEnabled(domainOf(gamma_)).empty());
}

}  // namespace
}  // namespace hvx::lookups_test
