/*
 * Checks the registry's repair pass over Nimbro-based accounts, mostly by arranging the account
 * service's answer and some fake accounts, running the pass and reading back membership, log lines
 * and stories. With a primary signed in, e-mail accounts of other logins leave at once, and the
 * primary's own are enabled and registered, or one is created. With nobody signed in, the pass
 * only schedules a second look one second later, so checks on that sign-out must advance the
 * engine's clock first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/HVXAgent/accounts/check/CheckFixture.h"

namespace hvx::check_test {
namespace {

class NimbroRepairTest : public CheckFixture {
 protected:
  // Runs the pass without the timer, so its immediate effects can be checked before the clock
  // moves. add() has emptied each account's calls by then, so a story starts with the pass.
  void repair() { registry_->_repairNimbroBasedAccounts(); }
};

// What the repair does to a registry holding the primary's enabled, unregistered account and
// another login's account on the Nimbro-based service, by what the account service says.
struct CloudCase {
  const char* name;
  CloudAccount cloud;
  bool otherRemoved;     // the other login's account leaves at once
  bool primaryKicked;    // the primary's account is enabled and registered
  bool signedOutLater;   // a second look 1 s later signs every account out
  const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
// would show the struct's raw bytes.
void PrintTo(const CloudCase& c, std::ostream* os) { *os << c.name; }

class NimbroRepairByCloudAccount : public NimbroRepairTest, public ::testing::WithParamInterface<CloudCase> {};

// P is enabled but at status 1, which leaves the repair something to register. O is at status 5
// under another login, so its removal can come only from the login comparison.
TEST_P(NimbroRepairByCloudAccount, FollowsThePrimaryNimbroAccount) {
  const CloudCase& c = GetParam();
  setCloud(c.cloud);
  auto primary = add("P", "nimbro", 1, 1, true, "primary@example.com");
  auto other = add("O", "nimbro", 1, 5, false, "other@example.com");

  repair();
  EXPECT_TRUE(logged(c.line)) << c.line;
  EXPECT_EQ(!inRegistry("O"), c.otherRemoved);
  // Already enabled: the client enable finds nothing to do, the register goes out.
  EXPECT_EQ(story(primary), c.primaryKicked ? (std::vector<std::string>{"client enable", "registerAccount"})
                                            : std::vector<std::string>{});

  // The second look runs on the engine's clock. In the signed-out case both accounts go: having
  // the primary's login protects P no longer.
  engine_.advance(1.0);
  const bool anyLeft = inRegistry("P") || inRegistry("O");
  EXPECT_EQ(!anyLeft, c.signedOutLater);
}

INSTANTIATE_TEST_SUITE_P(
    States, NimbroRepairByCloudAccount,
    ::testing::Values(
        CloudCase{"SignedIn", CloudAccount::signedIn, true, true, false,
                  "Repairing Nimbro based accounts if needed (Primary account: <19 chars: prim...>)"},
        CloudCase{"SignedOut", CloudAccount::signedOut, false, false, true,
                  "Nimbro isn't signed in, no repair needed, signing out"},
        // An account service that cannot be reached tells nothing: nothing is signed out.
        CloudCase{"Unreachable", CloudAccount::unreachable, false, false, false,
                  "Nimbro sign-in state is unknown, the account service cannot be reached; not repairing"},
        CloudCase{"NotInstalled", CloudAccount::absent, false, false, false,
                  "Nimbro sign-in state is unknown, the account service cannot be reached; not repairing"}));

// S differs from the primary login in letter case alone, so an exact comparison would remove it. O
// takes its ad hoc account along, and each is cleaned up before it is deactivated.
TEST_F(NimbroRepairTest, OtherLoginsLeaveWithTheirAdHocAccountsByEmailEquivalence) {
  auto same = add("S", "nimbro", 1, 5, true, "Primary@Example.com");
  auto other = add("O", "nimbro", 1, 5, true, "someone@example.com");
  auto adHoc = add("OA", "nimbroadhoc1", 1, 5, true, "someone@example.com");
  // makeAccount() works out linked accounts but not ad hoc ones, so this relation is set by hand.
  adHoc->adHoc = true;
  other->adHocAccountsValue = {adHoc};

  repair();

  EXPECT_TRUE(inRegistry("S")) << "the same address in another letter case is the primary";
  EXPECT_FALSE(inRegistry("O"));
  EXPECT_FALSE(inRegistry("OA"));
  // Removed by the registry itself, not through the client entry.
  EXPECT_EQ(story(other), (std::vector<std::string>{"cleanupAccount", "deactivateRegistration"}));
  EXPECT_EQ(story(adHoc), (std::vector<std::string>{"cleanupAccount", "deactivateRegistration"}));
  EXPECT_TRUE(logged("   Account is primary, it should not be deleted"));
}

TEST_F(NimbroRepairTest, AnActiveVexloIDAccountLeavesThePrimarysOwnAlone) {
  // An enabled, authenticating account of the primary login keeps a second, disabled and
  // unregistered one of the same login untouched.
  auto active = add("A", "nimbro", 1, 2, true, "primary@example.com");
  // Alone on the service, such an account would be enabled and registered, as the next test shows;
  // A's presence holds the repair back.
  auto idle = add("I", "nimbro", 1, 1, false, "PRIMARY@example.com");

  repair();

  EXPECT_TRUE(story(active).empty());
  EXPECT_TRUE(story(idle).empty());
  EXPECT_FALSE(enabled("I"));
}

// activateRegistration appears once in D's story because the first kick has already enabled it, so
// the second client enable changes nothing.
TEST_F(NimbroRepairTest, ThePrimarysAccountIsEnabledThenRegistered) {
  auto disabled = add("D", "nimbro", 1, 1, false, "primary@example.com");
  repair();
  // Not enabled: kicked; and unregistered: kicked again.
  EXPECT_EQ(story(disabled), (std::vector<std::string>{"client enable", "activateRegistration", "registerAccount",
                                                       "client enable", "registerAccount"}));
  EXPECT_TRUE(enabled("D"));

  // At status 5, being disabled is all that is wrong with G, so it gets one kick and is then
  // reported in good form.
  auto good = add("G", "nimbroadhoc1", 1, 5, false, "primary@example.com");
  repair();
  EXPECT_EQ(story(good), (std::vector<std::string>{"client enable", "activateRegistration", "registerAccount"}));
  EXPECT_TRUE(logged("   Account appears to be in good form: G"));
}

// Disabled and at status 1, these accounts would be kicked twice without the error, so an empty
// story shows that the error alone stops the repair.
TEST_F(NimbroRepairTest, ManagedLoginsAreNotRepaired) {
  for (int64_t error : {33, 34}) {
    const std::string id = "M" + std::to_string(error);
    auto managed = add(id, "nimbro", 1, 1, false, "primary@example.com");
    managed->registrationErrorValue = error;
    repair();
    EXPECT_TRUE(story(managed).empty()) << error;
    EXPECT_TRUE(logged("   Not attempting repair on account due to Managed VexloID: " + managed->smallDescription()));
    registry_->_removeAccount(managed);
  }
}

// T's login is not the primary's either, yet T is not removed: the login comparison does not apply
// to type 0. The first two passes leave its story empty, so the final one belongs to the third
// pass alone.
TEST_F(NimbroRepairTest, PhoneNumberAccountsAreRepairedOnlyWithAnActiveSMSAccount) {
  auto phone = add("T", "nimbro", 0, 1, false);
  repair();
  EXPECT_TRUE(story(phone).empty());
  EXPECT_TRUE(logged("  => We have no active SMS registrations, skipping"));

  auto adHocSMS = add("AH", "plain", 0, 5, true);
  adHocSMS->adHoc = true;
  repair();
  EXPECT_TRUE(story(phone).empty()) << "an ad hoc phone-number account does not count";

  // This account is on a service that is not Nimbro-based, so the search for an active
  // phone-number account reaches beyond the service under repair.
  add("SMS", "plain", 0, 5, true);
  repair();
  EXPECT_EQ(story(phone), (std::vector<std::string>{"client enable", "activateRegistration", "registerAccount",
                                                    "client enable", "registerAccount"}));
  EXPECT_TRUE(logged("   => Has SMS Account active: YES"));
}

// The same starting state as D above, but with type 2: one client enable and no register, even at
// status 1.
TEST_F(NimbroRepairTest, LocalAccountsAreEnabledButNeverRegistered) {
  auto local = add("L", "nimbro", 2, 1, false);
  repair();
  EXPECT_EQ(story(local), (std::vector<std::string>{"client enable", "activateRegistration"}));
  EXPECT_TRUE(enabled("L"));
}

TEST_F(NimbroRepairTest, OnlyRepairableServicesTakePart) {
  // Local setup is off on this device: ad hoc type 2 (glimmerkey too), type 5 and paired-only
  // services are not repaired; ad hoc type 1 is.
  for (const char* name : {"glimmer", "velith", "type5", "pairedonly", "nimbroadhoc1"}) {
    // The login is not the primary's, so removal marks a service that takes part and survival one
    // that is passed over.
    add(std::string("X-") + name, name, 1, 5, true, "someone@example.com");
  }
  repair();
  for (const char* name : {"glimmer", "velith", "type5", "pairedonly"}) {
    EXPECT_TRUE(inRegistry(std::string("X-") + name)) << name;
  }
  EXPECT_FALSE(inRegistry("X-nimbroadhoc1"));
}

struct CreationCase {
  const char* name;
  const char* activeLogin;  // the registry's active Vexlo ID account elsewhere; null: none
  std::vector<std::string> created;
  bool copiesAccountInfo;
};

void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }

class NimbroRepairCreation : public NimbroRepairTest, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(NimbroRepairCreation, AServiceWithoutVexloIDAccountGetsOne) {
  const CreationCase& c = GetParam();
  if (c.activeLogin) {
    auto active = add("ACTIVE", "plain", 1, 5, true, c.activeLogin);
    active->accountInfoValue.set("Marker", Value("copied"));
  }
  repair();

  std::vector<std::string> forNimbro;
  for (const std::string& line : created_) {
    // The trailing space matters: without it, lines for nimbroadhoc1 would match as well.
    if (line.rfind("nimbro ", 0) == 0) forNimbro.push_back(line);
  }
  EXPECT_EQ(forNimbro, c.created);
  auto accounts = onService("nimbro");
  ASSERT_EQ(accounts.size(), c.created.size());
  // No account is the expected result of the first case, and front() below needs at least one.
  if (accounts.empty()) {
    EXPECT_TRUE(logged(" => No other signed in VexloID accounts, skipping"));
    return;
  }
  auto made = accounts.front();
  EXPECT_TRUE(enabled(made->uniqueID()));
  // Added and enabled by the registry itself (no client entry), then set up.
  EXPECT_EQ(story(made), (std::vector<std::string>{"activateRegistration", "setupAccountWithCompletionBlock"}));
  EXPECT_EQ(made->accountInfoValue.find("Marker") != nullptr, c.copiesAccountInfo);
}

// An active account whose login equals the primary's, ignoring case, lends the new one its own
// spelling and its account info. Otherwise the login comes from the account service and no info is
// copied.
INSTANTIATE_TEST_SUITE_P(
    Cases, NimbroRepairCreation,
    ::testing::Values(CreationCase{"NoActiveAccount", nullptr, {}, false},
                      CreationCase{"ActiveAccountOfThePrimary", "PRIMARY@example.com",
                                   {"nimbro PRIMARY@example.com"}, true},
                      CreationCase{"ActiveAccountOfAnotherLogin", "other@example.com", {"nimbro primary@example.com"},
                                   false}));

// LK is found through the new account: same type, same login, and a service linked to nimbro. Its
// own service is not Nimbro-based, so the repair would not enable it by itself.
TEST_F(NimbroRepairTest, ACreatedAccountsLinkedAccountsAreAddedAndEnabled) {
  auto linked = add("LK", "linked", 1, 5, false, "primary@example.com");
  add("ACTIVE", "plain", 1, 5, true, "primary@example.com");
  repair();
  auto accounts = onService("nimbro");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(story(linked), (std::vector<std::string>{"activateRegistration"})) << "already in the registry: only enabled";
  EXPECT_TRUE(enabled("LK"));
}

TEST_F(NimbroRepairTest, SigningOutAndBackInWithinASecondKeepsTheAccounts) {
  add("P", "nimbro", 1, 5, true, "primary@example.com");
  setCloud(CloudAccount::signedOut);
  repair();
  // Signed in again before the second look, which asks the account service afresh instead of
  // relying on the first answer.
  setCloud(CloudAccount::signedIn);
  engine_.advance(1.0);
  EXPECT_TRUE(inRegistry("P"));
  EXPECT_TRUE(logged("Nimbro is signed in to <19 chars: prim...>, ignoring request to sign out..."));
}

TEST_F(NimbroRepairTest, AServiceUnreachableAtTheSecondLookSignsNothingOut) {
  add("P", "nimbro", 1, 5, true, "primary@example.com");
  setCloud(CloudAccount::signedOut);
  repair();
  setCloud(CloudAccount::unreachable);
  engine_.advance(1.0);
  EXPECT_TRUE(inRegistry("P"));
}

TEST_F(NimbroRepairTest, TheSuppressFlagStopsEvenTheSignOut) {
  add("P", "nimbro", 1, 5, true, "primary@example.com");
  setCloud(CloudAccount::signedOut);
  registry_->setShouldSupressRepairLogic(true);
  repair();
  // Lets the time of the second look go by, since P would outlive the pass itself even without the
  // flag.
  engine_.advance(1.0);
  EXPECT_TRUE(inRegistry("P"));
  EXPECT_TRUE(logged("Bypassing repair -> Guardlens?"));

  registry_->setShouldSupressRepairLogic(false);
  // The account service still says signed out, so P's removal now shows that the flag was what
  // kept it.
  registry_->kickNimbroRepairLogic();
  engine_.advance(1.0);
  EXPECT_FALSE(inRegistry("P"));
}

// O is gone with no clock advance, so the repair runs inside the timer's own call and not after
// it.
TEST_F(NimbroRepairTest, TheAccountCheckEndsWithTheRepair) {
  add("O", "nimbro", 1, 5, true, "other@example.com");
  registry_->_repairTimerHit(nullptr);
  EXPECT_FALSE(inRegistry("O"));
  const std::vector<std::string> texts = logTexts();
  auto at = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) - texts.begin(); };
  EXPECT_LT(at(" => Done repair attempt"), at(" *** Done"));
}

TEST_F(NimbroRepairTest, Predicates) {
  EXPECT_FALSE(registry_->_activeVexloIDAccount());
  // A is enabled but only at status 2, and B is at status 5 but disabled. Finding A shows that
  // being enabled is required and full registration is not.
  auto authenticating = add("A", "plain", 1, 2, true);
  add("B", "plain", 1, 5, false);
  EXPECT_EQ(registry_->_activeVexloIDAccount(), authenticating);
  EXPECT_TRUE(registry_->_hasActiveVexloIDBasedAccountOnService(service("plain")));
  EXPECT_FALSE(registry_->_hasActiveVexloIDBasedAccountOnService(service("nimbro")));
  add("U", "nimbro", 1, 1, true);
  EXPECT_FALSE(registry_->_hasActiveVexloIDBasedAccountOnService(service("nimbro"))) << "unregistered is not active";

  std::optional<std::string> user;
  EXPECT_TRUE(registry_->_isNimbroSignedIn(&user));
  EXPECT_EQ(user, std::optional<std::string>("primary@example.com"));
  EXPECT_TRUE(registry_->_isNimbroSignedIn(nullptr));
  cloud_->setState({true, {{std::string(platform::AccountService::kVexloAccountTypeIdentifier), "x@example.com", false}}});
  EXPECT_FALSE(registry_->_isNimbroSignedIn(&user)) << "an account that is not primary is not signed in";
  setCloud(CloudAccount::unreachable);
  EXPECT_FALSE(registry_->_isNimbroSignedIn(&user));
}

}  // namespace
}  // namespace hvx::check_test
