/*
 * Checks what `HVXDRegistrationPushManager` does with registration pushes: when it accepts them,
 * which accounts a push selects, and which step each action runs on them. Apart from the tracking
 * test, pushes enter through `fakeIncomingPushForUserIDStyleService`, which takes a user ID, an
 * action and a service, so neither a connection nor a tracked account is needed. The results are
 * read from the fake accounts' logs and from their registration records.
 */
#include "tests/HVXAgent/regcontroller/pushes/RegistrationPushFixture.h"

namespace pushes_test {
namespace {

using hvx::accounts::ValidateCredentialsAnswer;
using Manager = hvx::regcontroller::HVXDRegistrationPushManager;

TEST_F(RegistrationPushTest, TheTrackedIDsAreASetAndAcceptingFollowsIt) {
  auto manager = Manager::create();
  EXPECT_FALSE(manager->registeredForPushes());
  // A missing ID is not tracked and must not turn accepting on.
  manager->startTrackingRegisteredAccountID(std::nullopt);
  EXPECT_FALSE(manager->registeredForPushes());
  manager->startTrackingRegisteredAccountID(std::string("A"));
  // Adding "A" twice holds it once, so the one stop below empties the set and turns accepting off.
  manager->startTrackingRegisteredAccountID(std::string("A"));
  EXPECT_TRUE(manager->registeredForPushes());
  EXPECT_TRUE(manager->pushHandler()->registered());
  EXPECT_EQ(connection()->listenerCount(), 1u);
  manager->stopTrackingRegisteredAccountID(std::string("A"));
  EXPECT_FALSE(manager->registeredForPushes());
  EXPECT_FALSE(manager->pushHandler()->registered());
  EXPECT_EQ(connection()->listenerCount(), 0u);

  manager->startTrackingRegisteredAccountID(std::string("B"));
  // Destroyed while "B" is still tracked: the manager's handler must leave the connection with it.
  manager.reset();
  EXPECT_EQ(connection()->listenerCount(), 0u);
}

// One push on a single account. `answers` are what the fake account returns to a credentials
// check, and `calls` is the full list of steps expected.
struct ActionCase {
  const char* name;
  std::optional<int64_t> action;
  // The third value of an answer is its status and the fourth the action to go on with: {"ok",
  // "u", 0, 2} has status 0 and leads on to action 2, a re-register.
  std::vector<ValidateCredentialsAnswer> answers;
  std::vector<std::string> calls;
};

TEST_F(RegistrationPushTest, EachActionRunsItsStepAndACheckFollowsItsAnswerOnce) {
  // Only a check (3) looks at an answer, and it goes on only if the status is 0 and a next action
  // is given: 6001 or a missing status ends it. An answer that asks for another check is not
  // followed either; two answers are ready in that case, yet one `validateCredentials` is
  // expected, so checks cannot loop.
  const std::vector<ActionCase> cases = {
      {"re-identify", 0, {}, {"reIdentify"}},
      {"re-provision", 1, {}, {"reregister"}},
      {"re-register", 2, {}, {"reregister"}},
      {"check, answered with re-register", 3, {{"ok", "u", 0, 2}}, {"validateCredentials", "reregister"}},
      {"check, answered with re-identify", 3, {{"ok", "u", 0, 0}}, {"validateCredentials", "reIdentify"}},
      {"check, answered with another check", 3, {{"ok", "u", 0, 3}, {"ok", "u", 0, 3}}, {"validateCredentials"}},
      {"check, answered with a failure", 3, {{"no", "u", 6001, 2}}, {"validateCredentials"}},
      {"check, answered without a status", 3, {{std::nullopt, std::nullopt, std::nullopt, 2}}, {"validateCredentials"}},
      {"check, answered without an origin", 3, {{"ok", "u", 0, std::nullopt}}, {"validateCredentials"}},
      {"no action", -1, {}, {}},
      {"an unknown action", 7, {}, {}},
      {"no action given", std::nullopt, {}, {}},
  };
  auto manager = Manager::create();
  for (const ActionCase& c : cases) {
    // A fresh account per case gives an empty log and its own answers, while the manager is kept
    // throughout.
    registry_->all.clear();
    auto account = addAccount("A", "Messaging", 1, "user@example.com", "P:1");
    account->validateAnswers = c.answers;
    // No user ID and no service selects every qualifying account, which here is the one just
    // added.
    manager->fakeIncomingPushForUserIDStyleService(std::nullopt, c.action, std::nullopt);
    EXPECT_EQ(pushCalls(*account), c.calls) << c.name;
  }
}

TEST_F(RegistrationPushTest, ReIdentifyingAndReProvisioningClearTheRecordFirst) {
  auto manager = Manager::create();
  auto account = addAccount("A", "Messaging", 1, "user@example.com", "P:1");
  // The same object the account holds, so clearing done by the manager shows up here.
  std::shared_ptr<HVXVexloRegistration> record = account->registrationValue;
  record->setRegistrationStatus(5);
  record->setUris(HVXVexloRegistration::StringList{"mailto:user@example.com"});
  record->setRegistrationCert(hvx::Data{1, 2});
  // Action 1 drops the URIs and the certificate but leaves the status at 5.
  manager->fakeIncomingPushForUserIDStyleService(std::string("P:1"), 1, std::string("Messaging"));
  EXPECT_EQ(record->uris(), std::nullopt);
  EXPECT_EQ(record->registrationCert(), std::nullopt);
  EXPECT_EQ(record->registrationStatus(), 5);
  // Action 0 also resets the status, from 5 to 0.
  manager->fakeIncomingPushForUserIDStyleService(std::string("P:1"), 0, std::string("Messaging"));
  EXPECT_EQ(record->registrationStatus(), 0);
  EXPECT_EQ(pushCalls(*account), (std::vector<std::string>{"reregister", "reIdentify"}));
}

// Five accounts vary one thing at a time. C and E both have type 2, but only E qualifies, being on
// the plain service; D is on the ad hoc service too and qualifies with type 1. A and D share a
// main ID, so only the service tells them apart.
TEST_F(RegistrationPushTest, TheUserIDAndTheServiceSelectTheAccounts) {
  auto manager = Manager::create();
  auto user = addAccount("A", "Messaging", 1, "user@example.com", "P:1");
  auto phone = addAccount("B", "Messaging", 0, "+15551234567", "P:2");
  auto adHoc = addAccount("C", "AdHoc", 2, "other@example.com", "P:3");
  auto onAdHocService = addAccount("D", "AdHoc", 1, "user@example.com", "P:4");
  auto local = addAccount("E", "Messaging", 2, "local@example.com", "P:5");
  const std::string userID = user->registrationValue->userID().value_or("");
  // An empty user ID selects everybody, so the later checks would mean nothing without a real one.
  ASSERT_FALSE(userID.empty());
  // `acted` reads logs that keep growing, so they are emptied between pushes.
  auto reset = [&] {
    for (const auto& account : registry_->all) std::static_pointer_cast<hvx::testing::FakeAccount>(account)->calls.clear();
  };
  // Joins the IDs of the accounts that did something, in the order they were added: "AD" means A
  // and D acted.
  auto acted = [&] {
    std::string which;
    for (const auto& account : registry_->all) {
      auto fake = std::static_pointer_cast<hvx::testing::FakeAccount>(account);
      if (!pushCalls(*fake).empty()) which += fake->uniqueIDValue;
    }
    return which;
  };

  // Empty strings work like missing values and do not narrow the selection.
  manager->fakeIncomingPushForUserIDStyleService(std::string(""), 2, std::string(""));
  EXPECT_EQ(acted(), "ABDE") << "every qualifying account of every service";
  reset();
  manager->fakeIncomingPushForUserIDStyleService(std::nullopt, 2, std::string("Messaging"));
  EXPECT_EQ(acted(), "ABE");
  reset();
  std::string shouted = userID;
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values
  // other than EOF.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  manager->fakeIncomingPushForUserIDStyleService(shouted, 2, std::string("Messaging"));
  EXPECT_EQ(acted(), "A") << "the user ID ignoring case";
  reset();
  // The record holds "P:2", so the profile ID is matched ignoring case as well.
  manager->fakeIncomingPushForUserIDStyleService(std::string("p:2"), 2, std::nullopt);
  EXPECT_EQ(acted(), "B") << "the profile ID";
  reset();
  // Without a service, the shared user ID finds its accounts on both services.
  manager->fakeIncomingPushForUserIDStyleService(userID, 2, std::nullopt);
  EXPECT_EQ(acted(), "AD");
  reset();
  // An unknown service selects nobody; it must not fall back to all services.
  manager->fakeIncomingPushForUserIDStyleService(std::nullopt, 2, std::string("NoSuchService"));
  EXPECT_EQ(acted(), "");
  (void)phone, (void)adHoc, (void)onAdHocService, (void)local;
}

TEST_F(RegistrationPushTest, ARegisterPushBeforeSetUpIsDropped) {
  auto manager = Manager::create();
  auto account = addAccount("A", "Messaging", 1, "user@example.com", "P:1");
  // Replaces the monitor after the manager exists, so the state must be looked up no earlier than
  // the push. Action 2 would otherwise re-register this account.
  setSetUp(false);
  manager->fakeIncomingPushForUserIDStyleService(std::nullopt, 2, std::nullopt);
  EXPECT_TRUE(pushCalls(*account).empty());
}

}  // namespace
}  // namespace pushes_test
