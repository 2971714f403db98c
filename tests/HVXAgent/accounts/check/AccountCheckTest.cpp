/*
 * Runs the periodic account check against a registry of fake accounts and verifies what it does to
 * each one. A parameterized table covers the decision for a single enabled account, from its type,
 * status and registration error to the calls made, the enabled state and the log line. The other
 * tests cover what surrounds that decision: which accounts are skipped, that the walk survives
 * changes to the enabled set, the keychain clean-up that comes before it, and the two conditions
 * under which a pass does nothing, before the first unlock and while accounts are still loading.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keychain/QLKeychain.h"
#include "tests/HVXAgent/accounts/check/CheckFixture.h"

namespace hvx::check_test {
namespace {

class AccountCheckTest : public CheckFixture {
 protected:
  // Calls the timer's handler directly, so a test needs no clock and can assert as soon as this
  // returns.
  void check() { registry_->_repairTimerHit(nullptr); }
};

// One row of the decision: an enabled account of the "plain" service and what the check does.
struct DecisionCase {
  const char* name;
  int64_t type;
  int64_t status;
  // Plays a part only with status -1; the rows with another status leave it at 0.
  int64_t error;
  // With status 1, either this or everRegistered is enough for a new registration attempt; with
  // neither, the account is left as it is.
  bool vettedAlias;
  bool everRegistered;
  // Compared as a whole and in order, so an extra call fails the row as much as a missing one.
  std::vector<std::string> story;  // the account's calls
  bool stillEnabled;
  const char* line;  // the decision's last log line; null: none
};

// GoogleTest finds this overload by argument type and prints the row's name in place of its raw
// bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class AccountCheckDecision : public AccountCheckTest, public ::testing::WithParamInterface<DecisionCase> {};

// The accounts of the table are enabled: the client enable finds nothing to do but registers.
const std::vector<std::string> kKicked{"client enable", "registerAccount"};
// Goes through the client disable, which also marks the account as disabled by the user.
const std::vector<std::string> kDisabled{"client disable", "deactivateRegistration"};
// The account leaves the enabled set and stops registering, but without the client disable, so it
// is not marked as a user action.
const std::vector<std::string> kDisabledQuietly{"deactivateRegistration"};
const std::vector<std::string> kLeft{};

// Each row starts with one enabled account and runs a single pass. For example, type 1 with status
// -1 and error 9 is registered again and stays enabled, while the same account with error 12 is
// disabled through the client.
TEST_P(AccountCheckDecision, ActsOnTheStatusAndError) {
  const DecisionCase& c = GetParam();
  auto account = add("A", "plain", c.type, c.status);
  account->registrationErrorValue = c.error;
  if (c.vettedAlias) account->vettedAliasesValue = {"a@example.com"};
  account->everRegistered = c.everRegistered;

  check();

  EXPECT_EQ(story(account), c.story);
  EXPECT_EQ(enabled("A"), c.stillEnabled);
  // The expected mark is derived from the story: true only for rows that expect kDisabled, and
  // false for kDisabledQuietly even though that account is disabled too.
  EXPECT_EQ(account->userDisabled, c.story == kDisabled) << "only the client disable marks a user action";
  // Logged for every enabled account of the table, including the type 2 ones that are then left
  // alone.
  EXPECT_TRUE(logged(" => Enabled, account uniqueID: A, service name: plain"));
  if (c.line) {
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
  // Type 2 accounts are left alone before their status is looked at, so a failed one does not get
  // this line.
  if (c.status == -1 && c.type != 2) {
    EXPECT_TRUE(logged(" => Failed account, let's see if we should kick it (Registration Error: " +
                       std::to_string(c.error) + ")"));
  }
}

// The rows go by type, then status, then error. Errors 32 and 33 sit on either side of a boundary:
// both disable the account, but 32 is still reported as not retried, while 33 falls to the default
// line. The negative errors -1 and -2 take the default as well, and an unlisted status such as 7
// or -3 is only logged.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountCheckDecision,
    ::testing::Values(
        DecisionCase{"LocalIsLeftAlone", 2, 0, 0, false, false, kLeft, true, nullptr},
        DecisionCase{"LocalFailedIsLeftAlone", 2, -1, 3, false, false, kLeft, true, nullptr},
        DecisionCase{"NoStatus", 1, 0, 0, false, false, kDisabled, false, " => Unknown account status, let's disable it"},
        DecisionCase{"UnregisteredWithVettedAlias", 0, 1, 0, true, false, kKicked, true,
                     " => Unregistered account, let's see if we can register it"},
        DecisionCase{"UnregisteredEverRegistered", 1, 1, 0, false, true, kKicked, true,
                     " => Unregistered account, let's see if we can register it"},
        DecisionCase{"UnregisteredNeverAndNoAlias", 1, 1, 0, false, false, kLeft, true,
                     " => account has no vetted aliases, and it's never registered, let's ignore it"},
        DecisionCase{"Authenticating", 1, 2, 0, false, false, kLeft, true, " => HVXRegistrationStatusAuthenticating"},
        DecisionCase{"Registered", 1, 5, 0, false, false, kLeft, true, " => HVXRegistrationStatusRegistered"},
        DecisionCase{"Authenticated", 1, 3, 0, false, false, kKicked, true, " => Authenticated, kicking a register"},
        DecisionCase{"Registering", 1, 4, 0, false, false, kLeft, true, " => *** Other status: 4"},
        DecisionCase{"StatusOutOfRange", 1, 7, 0, false, false, kLeft, true, " => *** Other status: 7"},
        DecisionCase{"NegativeStatus", 1, -3, 0, false, false, kLeft, true, " => *** Other status: -3"},
        DecisionCase{"TooManySMS", 0, -1, 3, false, false, kDisabled, false,
                     " => We sent too many SMS, not retrying, disabling account"},
        DecisionCase{"TooManySMSFailures", 0, -1, 4, false, false, kDisabled, false,
                     " => We sent too many SMS, not retrying, disabling account"},
        DecisionCase{"GarbageSignature", 0, -1, 5, false, false, kDisabledQuietly, false,
                     " => Garbage signature, disabling"},
        DecisionCase{"GarbagePhoneNumber", 0, -1, 6, false, false, kDisabledQuietly, false,
                     " => Garbage signature, disabling"},
        DecisionCase{"ServerNotFound", 0, -1, 7, false, false, kKicked, true,
                     " => This appeared to be a server or connectivity error, re-registering"},
        DecisionCase{"ServerError", 1, -1, 9, false, false, kKicked, true,
                     " => This appeared to be a server or connectivity error, re-registering"},
        DecisionCase{"NewSignatureRequired", 0, -1, 10, false, false, kKicked, true,
                     " => We need a new signature, re-registering"},
        DecisionCase{"BadSignature", 0, -1, 11, false, false, kKicked, true,
                     " => This is a bad signature, re-registering"},
        DecisionCase{"RateLimit", 1, -1, 30, false, false, kKicked, true,
                     " => This appeared to be a rate limit error, re-registering"},
        DecisionCase{"ErrorZero", 1, -1, 0, false, false, kDisabled, false,
                     " => Not retrying for error: 0, disabling account"},
        DecisionCase{"ErrorTwelve", 1, -1, 12, false, false, kDisabled, false,
                     " => Not retrying for error: 12, disabling account"},
        DecisionCase{"ErrorThirtyTwo", 1, -1, 32, false, false, kDisabled, false,
                     " => Not retrying for error: 32, disabling account"},
        DecisionCase{"ErrorThirtyThree", 1, -1, 33, false, false, kDisabled, false,
                     " => Default error: 33   disabling"},
        DecisionCase{"NegativeErrorIsOutsideTheSet", 1, -1, -2, false, false, kDisabled, false,
                     " => Default error: -2   disabling"},
        DecisionCase{"ErrorMinusOne", 0, -1, -1, false, false, kDisabled, false,
                     " => Default error: -1   disabling"}));

// Each account is in a state that would get an enabled plain account disabled: status 0 for D and
// M, and status -1 with error 3 for N. Empty stories therefore show that they were skipped, not
// that there was nothing to do.
TEST_F(AccountCheckTest, DisabledAndNimbroBasedAccountsAreNotDecided) {
  auto disabled = add("D", "plain", 1, 0, false);
  auto nimbroFailed = add("N", "nimbro", 1, -1, true, "primary@example.com");
  nimbroFailed->registrationErrorValue = 3;
  auto nimbroUnknown = add("M", "nimbroadhoc1", 1, 0, false, "primary@example.com");
  setCloud(CloudAccount::unreachable);  // so the Nimbro repair leaves them too

  check();

  EXPECT_TRUE(story(disabled).empty());
  EXPECT_TRUE(logged(" => Disabled, skipping: D, service name: plain"));
  EXPECT_TRUE(story(nimbroFailed).empty());
  EXPECT_TRUE(story(nimbroUnknown).empty());
  EXPECT_TRUE(enabled("N"));
  // The search text is a prefix, so it covers both the nimbro and the nimbroadhoc1 service.
  for (const std::string& text : logTexts()) {
    EXPECT_EQ(text.find("service name: nimbro"), std::string::npos) << "Nimbro-based accounts have no line: " << text;
  }
}

TEST_F(AccountCheckTest, TheWalkIsOverASnapshot) {
  // Disabling the first account must not make the walk skip the second.
  add("A", "plain", 1, 0);
  // Status 3 leads to a registration, so B's story would be empty if the walk passed it by.
  auto second = add("B", "plain", 1, 3);
  check();
  EXPECT_FALSE(enabled("A"));
  EXPECT_EQ(story(second), kKicked);
}

// Every dead service gets two items, one without an access group and one with, and both must go.
// The clean-up doesn't depend on accounts: it runs here with none in the registry.
TEST_F(AccountCheckTest, DeadKeychainItemsGoOnEveryPassThatRuns) {
  const std::vector<std::string> dead{"Qalmo",           "com.vexlo.private.ferrix.maps", "Pellux",
                                      "Pellux_temporary", "Qalmo_temporary",               "HVX_temporary"};
  for (const std::string& service : dead) {
    ASSERT_TRUE(QLSetKeychainData(test::bytesOf("x"), service, "one", std::nullopt));
    ASSERT_TRUE(QLSetKeychainData(test::bytesOf("y"), service, "two", std::string("group")));
  }
  // Differs from the dead "Pellux" in its prefix and case, so it must survive: the clean-up goes
  // by the exact service name.
  ASSERT_TRUE(QLSetKeychainData(test::bytesOf("kept"), "com.vexlo.pellux", "registrationV1", std::nullopt));

  check();  // no accounts at all

  for (const std::string& service : dead) {
    EXPECT_FALSE(QLGetKeychainData(nullptr, service, "one", std::nullopt)) << service;
    EXPECT_FALSE(QLGetKeychainData(nullptr, service, "two", std::nullopt)) << service;
    EXPECT_TRUE(logged("Cleaning up keychain items for service: " + service));
  }
  EXPECT_TRUE(QLGetKeychainData(nullptr, "com.vexlo.pellux", "registrationV1", std::nullopt));
  const std::vector<std::string> texts = logTexts();
  // Gives the position of the first exact match. A text that was not logged gets the size of the
  // list, which is past every real position.
  auto at = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) - texts.begin(); };
  EXPECT_LT(at("Cleaning up dead keychain items"), at("Cleaning up keychain items for service: Qalmo"));
  EXPECT_LT(at("Cleaning up keychain items for service: Qalmo"),
            at("Cleaning up keychain items for service: HVX_temporary"));
  // The keychain clean-up has finished before the account pass announces itself, and the pass logs
  // its own end last.
  EXPECT_LT(at(" => Done"), at("Account repair timer fired"));
  EXPECT_LT(at("Account repair timer fired"), at(" *** Done"));
}

// On a normal pass the status 0 account would be disabled and the Qalmo item deleted. Both are
// unchanged, so the check gives up before either step.
TEST_F(AccountCheckTest, UnderTheFirstLockNothingIsTouched) {
  ASSERT_TRUE(QLSetKeychainData(test::bytesOf("x"), "Qalmo", "one", std::nullopt));
  auto account = add("A", "plain", 1, 0);
  QLSystemMonitorState state;
  state.unlockedSinceBoot = false;
  installMonitor(state);

  check();

  EXPECT_TRUE(logged("Under first lock, not firing timer"));
  EXPECT_TRUE(story(account).empty());
  EXPECT_TRUE(enabled("A"));
  EXPECT_TRUE(QLGetKeychainData(nullptr, "Qalmo", "one", std::nullopt));
}

// This test doesn't call check(), which would use the fixture's own registry. It makes a second
// one that has not loaded its accounts and lets 16 seconds pass, so that registry's own start-up
// checks run. They log that they are waiting and leave the keychain item in place.
TEST_F(AccountCheckTest, ARegistryStillLoadingIsNotChecked) {
  ASSERT_TRUE(QLSetKeychainData(test::bytesOf("x"), "Qalmo", "one", std::nullopt));
  auto unloaded = makeRegistry();
  engine_.advance(16.0);  // its own start-up checks
  EXPECT_TRUE(logged("Waiting on accounts to load, the account controller isn't ready yet"));
  EXPECT_TRUE(QLGetKeychainData(nullptr, "Qalmo", "one", std::nullopt));
}

}  // namespace
}  // namespace hvx::check_test
