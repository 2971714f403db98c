// Registering, authenticating, deregistering and starting over on fakes of the controller, the
// account authentication center and the registration store: the checks and forwarding of each
// request, the backup-check timer on the test engine, the push-token wait, the first-lock
// deferral, re-identification and deregistration by record type, the legacy migration and the
// credential changes.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/lifecycle/RegistrationMigration.h"
#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/QLTimer.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/lifecycle/ActivationFakes.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"

namespace lifecycle_test {
namespace {

using hvx::lifecycle::LifecycleRegistrationSide;
using hvx::lifecycle::RegistrationRequests;

// The push token activeAccount() gives the daemon's connection by default; a test compares the
// record's token with it after registering.
const hvx::Data kToken{0xAB, 0xCD, 0xEF};

class RegistrationRequestsTest : public LifecycleFixture {
 protected:
  // The built requests over recorded activation and later operations.
  std::shared_ptr<LifecycleRegistrationSide> makeSide() override {
    // The last argument is the request operations: null leaves the built ones in place, which are
    // the subject here. The other three are replaced by recorders that share one list.
    return LifecycleRegistrationSide::create(std::make_unique<RecordingLaterOperations>(later),
                                             std::make_unique<RecordingDependentCheckOperations>(later),
                                             std::make_unique<RecordingActivationOperations>(later), nullptr);
  }
  void SetUp() override {
    LifecycleFixture::SetUp();
    // The identification center writes into the same bookkeeping list the controller calls are
    // read from, so one list shows whether a request authenticated or registered.
    hvx::Instances::installForTesting<::HVXVexloIDRegistrationCenter>(std::make_shared<RecordingIDCenter>(bookkeeping));
    // The monitor and the two stores are fixture members, so a test can change the set-up or lock
    // state after installation and read what was saved.
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(store);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(passwords);
  }

  // The reference belongs to side and is valid for as long as side keeps its parts.
  hvx::lifecycle::RegistrationRequestOperations& requests() { return *side->parts().requests; }

  // An active account (type from the record) whose push handler accepts pushes; the daemon's
  // push connection has `token`.
  std::shared_ptr<Account> activeAccount(int64_t recordStatus, int64_t recordType = 1,
                                         std::optional<hvx::Data> token = kToken) {
    auto account = accountWithRecord(recordStatus, recordType);
    account->registrationFields().flags.isRegistrationActive = true;
    auto handler = HVXRegistrationPushHandler::create();
    handler->setRegistered(true);
    account->registrationFields().pushHandler = handler;
    HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName))
        ->setPushToken(token);
    return account;
  }

  // Counts log records that contain the text anywhere, and a record counts once however often the
  // text occurs in it. The count covers everything since the last log_->clear().
  size_t logLinesWith(const std::string& text) const {
    size_t n = 0;
    for (const auto& record : log_->records()) n += record.text.find(text) != std::string::npos;
    return n;
  }
  // Matches whole entries, unlike logLinesWith(): "registerInfo" does not count an entry that
  // merely contains it.
  size_t count(const std::vector<std::string>& calls, const std::string& call) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

  // A new fixture object is built for each test, so changes to the monitor and the stores don't
  // carry over.
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::create();
  std::shared_ptr<regcontroller_test::MemoryKeychain> store = std::make_shared<regcontroller_test::MemoryKeychain>();
  std::shared_ptr<regcontroller_test::MemoryPasswords> passwords = std::make_shared<regcontroller_test::MemoryPasswords>();
};

// Each request against an inactive account, an active Local account and an active ad hoc
// account whose primary is inactive: the warning that stops it, or the forwarding that hands
// it to the primary (which then stops on its own check).
TEST_F(RegistrationRequestsTest, EachRequestChecksInItsOrderAndForwardsWhereItSaysSo) {
  using Call = void (*)(hvx::lifecycle::RegistrationRequestOperations&, const hvx::lifecycle::Account&);
  // What an active ad hoc account is expected to do with a request: stop with its own warning, or
  // pass it to its primary.
  enum AdHoc { refused, forwarded };
  struct Case {
    const char* operation;
    Call call;
    AdHoc adHoc;
  };
  // The first column is the name as it appears in the log, which can differ from the C++ method:
  // reregisterAndReidentify logs as "_reregisterAndReidentify:". The lambdas capture nothing,
  // which is what lets them convert to the plain function pointer type Call.
  const Case cases[] = {
      {"registerAccount", [](auto& r, const auto& a) { r.registerAccount(a); }, forwarded},
      {"_registerAccount", [](auto& r, const auto& a) { r._registerAccount(a); }, forwarded},
      {"authenticateAccount", [](auto& r, const auto& a) { r.authenticateAccount(a); }, refused},
      {"_authenticateAccount", [](auto& r, const auto& a) { r._authenticateAccount(a); }, refused},
      {"unregisterAccount", [](auto& r, const auto& a) { r.unregisterAccount(a); }, refused},
      {"_unregisterAccount", [](auto& r, const auto& a) { r._unregisterAccount(a); }, refused},
      {"_reregisterAndReidentify:", [](auto& r, const auto& a) { r.reregisterAndReidentify(a, true); }, forwarded},
      {"_reregisterAndReProvision", [](auto& r, const auto& a) { r.reregisterAndReProvision(a); }, forwarded},
      {"passwordUpdated", [](auto& r, const auto& a) { r.passwordUpdated(a); }, refused},
      {"updateAuthorizationCredentials:token:",
       [](auto& r, const auto& a) { r.updateAuthorizationCredentialsToken(a, std::string("P"), std::string("T")); },
       refused},
  };
  // The primary is deliberately left without the active flag. It serves as the inactive account,
  // and it also makes a forwarded request stop at a recognisable warning that names account A.
  auto primary = add("A", record_test::kMessaging, 1, "someone@example.com");
  auto local = add("L", record_test::kMessaging, 2, std::nullopt);
  auto adHoc = addAdHoc("H", record_test::kMessagingAdHoc, 1, "someone@example.com", "A");
  local->registrationFields().flags.isRegistrationActive = true;
  adHoc->registrationFields().flags.isRegistrationActive = true;
  // The same three accounts serve all cases, which works because each request is expected to stop
  // before it changes anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const std::string name = std::string("-[HVXDAccount(Registration) ") + c.operation + "]";
    // Each call gets an empty log, so the counts of 1 below belong to that call alone.
    log_->clear();
    c.call(requests(), primary);
    EXPECT_EQ(logLinesWith("Registration is not active on account A, ignoring..."), 1u);
    log_->clear();
    c.call(requests(), local);
    EXPECT_EQ(logLinesWith("Local account L, can't call " + name + ", ignoring..."), 1u);
    log_->clear();
    c.call(requests(), adHoc);
    if (c.adHoc == forwarded) {
      // Two lines prove the path: one from the ad hoc account handing over, and one from the
      // primary refusing because it is inactive.
      EXPECT_EQ(logLinesWith(" => Forwarding to Primary:"), 1u);
      EXPECT_EQ(logLinesWith("Registration is not active on account A, ignoring..."), 1u);
    } else {
      EXPECT_EQ(logLinesWith("Ad hoc account H, can't call " + name + ", ignoring..."), 1u);
      EXPECT_EQ(logLinesWith("Forwarding"), 0u);
    }
    // Whichever way a request was stopped, it must not have reached a center or the controller.
    // The streamed front() is evaluated only when the check fails, so it is never called on an
    // empty list.
    EXPECT_TRUE(bookkeeping->calls.empty()) << bookkeeping->calls.front();
  }
}

TEST_F(RegistrationRequestsTest, ARegistrationBeforeSetUpWaitsForOneBackupTimerThatFiresSixtySecondsAfterItWasMade) {
  // While the system isn't set up, a registration is put off and a timer retries it later.
  monitor->setSetup(false);
  auto account = activeAccount(0);
  account->setPendingDependantCheck(true);
  requests()._registerAccount(account);
  EXPECT_EQ(account->registration()->registrationStatus(), 1);
  // This copy keeps the first timer for an identity comparison with the one held after the second
  // request.
  const std::shared_ptr<QLTimer> timer = account->registrationFields().restoreTimer;
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->name(), RegistrationRequests::kBackupCheckTimerName);
  EXPECT_FALSE(timer->shouldWake());
  engine_.advance(30);
  requests()._registerAccount(account);
  // A second request must reuse the running timer. A new one made at 30 s would fire at 90 s, and
  // repeated requests could postpone the retry indefinitely.
  EXPECT_EQ(account->registrationFields().restoreTimer, timer);
  // 30 + 29.9 = 59.9 s since the timer was made, just short of the 60 s at which it fires.
  engine_.advance(29.9);
  EXPECT_EQ(logLinesWith("Retrying registration, to check for backup state"), 0u);
  // Set-up has to finish before the timer fires, so that the retry goes through to the controller
  // and isn't put off again.
  monitor->setSetup(true);
  engine_.advance(0.1);
  EXPECT_EQ(logLinesWith("Retrying registration, to check for backup state"), 1u);
  // The account lets go of the fired timer, so a later wait can make a new one.
  EXPECT_FALSE(account->registrationFields().restoreTimer);
  // Just one registration reaches the controller, the retry; the two earlier requests stopped at
  // the wait.
  EXPECT_EQ(count(bookkeeping->calls, "registerInfo"), 1u);
  // The dependent check that was pending from the start is issued once and its mark is cleared, so
  // it won't be repeated.
  EXPECT_EQ(count(*later, "issueDependantCheck"), 1u);
  EXPECT_FALSE(account->pendingDependantCheck());
}

// The timer holds the account weakly: the account goes, and nothing fires.
TEST_F(RegistrationRequestsTest, TheBackupTimerKeepsNoAccountAlive) {
  monitor->setSetup(false);
  auto account = activeAccount(0);
  requests()._registerAccount(account);
  std::weak_ptr<Account> weak = account;
  // The registry and the local variable both hold the account, so both must let go before
  // expired() can show whether the timer holds it too.
  registry_->list.clear();
  account.reset();
  EXPECT_TRUE(weak.expired());
  // 61 s is past the 60 s deadline, so a retry would have been logged by now if the timer had
  // still acted.
  engine_.advance(61);
  EXPECT_EQ(logLinesWith("Retrying registration"), 0u);
}

TEST_F(RegistrationRequestsTest, WithoutAPushTokenOnlyAnUnregisteredRecordWaitsForOne) {
  struct Case {
    int64_t before;
    int64_t after;
  };
  // Status 0 moves to 2 while the token is missing. Records already at 3, 5 or 8 keep their
  // status, so waiting for a token doesn't set back progress they have made.
  for (const Case c : {Case{0, 2}, Case{3, 3}, Case{5, 5}, Case{8, 8}}) {
    SCOPED_TRACE(c.before);
    registry_->list.clear();
    auto account = activeAccount(c.before, 1, std::nullopt);
    requests()._registerAccount(account);
    EXPECT_EQ(account->registration()->registrationStatus(), c.after);
    // The bookkeeping is not cleared between cases, so this also checks that none of the earlier
    // ones registered.
    EXPECT_EQ(count(bookkeeping->calls, "registerInfo"), 0u);
  }
}

// Validated aliases neither among the candidates nor registered are added; a record from status 5
// or lower loses its vetted e-mails.
TEST_F(RegistrationRequestsTest, ARegistrationCarriesTheTokenAndTheMissingValidatedAliasesToTheController) {
  // Status 5 is the highest at which the vetted e-mails are dropped, so this case sits on the
  // boundary.
  auto account = activeAccount(5);
  const auto record = account->registration();
  record->setVettedEmails(std::vector<std::string>{"known@example.com"});
  record->setUris(std::vector<std::string>{"mailto:confirmed@example.com"});
  record->setNeedsMigration(true);
  account->writeAccountDefaults(ValueDictionary{
      {k(kHVXServiceDefaultsAliasesKey),
       Value(Value::Array{record_test::aliasEntry("new@example.com"), record_test::aliasEntry("known@example.com"),
                          record_test::aliasEntry("confirmed@example.com"),
                          record_test::aliasEntry("pending@example.com", 1)})}});
  requests()._registerAccount(account);
  EXPECT_EQ(record->pushToken(), kToken);
  EXPECT_FALSE(record->vettedEmails());
  EXPECT_FALSE(record->needsMigration());
  // Stops the test here if there is no user info, since the next line dereferences it.
  ASSERT_TRUE(record->userInfo());
  EXPECT_EQ(Value(*record->userInfo()).get<std::string>("service"), record_test::kMessaging);
  // Of the four aliases, confirmed@ is left out because it is registered and pending@ because its
  // status of 1 isn't the validated one; new@ and known@ remain, in the account's order. The extra
  // parentheses keep the macro from splitting the list at its comma.
  EXPECT_EQ(record->candidateEmails(), (std::vector<std::string>{"new@example.com", "known@example.com"}));
  EXPECT_EQ(count(bookkeeping->calls, "registerInfo"), 1u);
}

TEST_F(RegistrationRequestsTest, UnderTheFirstLockRequestsWaitForTheUnlock) {
  // Back in the state before the first unlock, requests must be remembered on the account and not
  // sent.
  monitor->returnToFirstLock();
  auto account = activeAccount(0);
  requests()._registerAccount(account);
  requests().reregisterAndReidentify(account, true);
  // A reference to the account's own flags. After the two calls both marks are set, so the
  // re-identification isn't reduced to a plain registration.
  const auto& flags = account->registrationFields().flags;
  EXPECT_TRUE(flags.pendingReRegister);
  EXPECT_TRUE(flags.pendingReIdentify);
  EXPECT_EQ(count(bookkeeping->calls, "registerInfo"), 0u);
}

// Re-identifying drops the identity; a phone-number record also its number. Deregistering a
// phone-number record drops its token too.
TEST_F(RegistrationRequestsTest, ReIdentifyAndDeregisterByRecordType) {
  // Type 0 is the phone-number record and type 1 the e-mail account; the expectations below that
  // compare with type 1 describe data that only the e-mail account keeps.
  for (const int64_t type : {int64_t{0}, int64_t{1}}) {
    SCOPED_TRACE(type);
    registry_->list.clear();
    auto account = activeAccount(8, type);
    const auto record = account->registration();
    record->setMainID(std::string(type == 0 ? "+15555550100" : "someone@example.com"));
    record->setProfileID(std::string("P:1"));
    record->setAuthenticationCert(hvx::Data{1});
    record->setRegistrationCert(hvx::Data{2});
    record->setUris(std::vector<std::string>{"x"});
    record->setAuthenticationToken(hvx::SensitiveString("secret"));
    record->setDependantRegistrations(Value::Array{Value(ValueDictionary{})});
    requests()._unregisterAccount(account);
    // Deregistering takes the token from the phone-number record and leaves it on the other, while
    // the dependent registrations go for both.
    EXPECT_EQ(record->authenticationToken().has_value(), type == 1);
    EXPECT_FALSE(record->dependantRegistrations());
    // Saves are counted per record, by its address, so this shows that the cleared fields were
    // stored exactly once.
    EXPECT_EQ(store->saves[record.get()], 1);
    EXPECT_EQ(count(bookkeeping->calls, "unregisterInfo"), 1u);
    // Lets the next type's unregisterInfo count start from zero. reIdentify() runs after this, so
    // it must not deregister, or that count would be 2.
    bookkeeping->calls.clear();

    // The phone-number record has just lost its token, so it is set again; otherwise the check
    // after reIdentify() would pass without showing anything.
    record->setAuthenticationToken(hvx::SensitiveString("secret"));
    requests().reIdentify(account);
    EXPECT_FALSE(record->authenticationCert());
    EXPECT_FALSE(record->registrationCert());
    EXPECT_FALSE(record->uris());
    EXPECT_FALSE(record->authenticationToken());
    // The phone number has to be identified anew and is dropped, while the e-mail address stays as
    // the main ID.
    EXPECT_EQ(record->mainID().has_value(), type == 1);
  }
}

TEST_F(RegistrationRequestsTest, APasswordChangeAuthenticatesAnAuthenticatedRecordElseReRegisters) {
  // Status 6 is the authenticated one and goes to the identification center. Both 8 and 0 go to
  // the controller instead, so having got further than 6 does not lead to authentication.
  for (const int64_t status : {int64_t{6}, int64_t{8}, int64_t{0}}) {
    SCOPED_TRACE(status);
    registry_->list.clear();
    // Both counts below are per status, so the calls of the previous round have to go first.
    bookkeeping->calls.clear();
    auto account = activeAccount(status);
    requests().passwordUpdated(account);
    EXPECT_EQ(count(bookkeeping->calls, "id.authenticate"), status == 6 ? 1u : 0u);
    EXPECT_EQ(count(bookkeeping->calls, "registerInfo"), status == 6 ? 0u : 1u);
  }
}

TEST_F(RegistrationRequestsTest, ReAuthenticationStartsOverWithoutAToken) {
  // Starts from status 8 to show that a record that far along is also taken back to the beginning.
  auto account = activeAccount(8);
  const auto record = account->registration();
  record->setAuthenticationToken(hvx::SensitiveString("secret"));
  record->setAuthenticationCert(hvx::Data{1});
  requests()._reAuthenticate(account);
  EXPECT_FALSE(record->authenticationToken());
  EXPECT_FALSE(record->authenticationCert());
  // The new registration goes out within the same call, after the old token and certificate are
  // gone, with no timer to advance.
  EXPECT_EQ(count(bookkeeping->calls, "registerInfo"), 1u);
}

TEST_F(RegistrationRequestsTest, AMigrationContextIsAppliedOnceToAnAccountRecord) {
  auto account = activeAccount(0);
  account->writeAccountDefaults(ValueDictionary{
      {k(kHVXServiceDefaultsAliasesKey),
       Value(Value::Array{record_test::aliasEntry("good@example.com", 0), record_test::aliasEntry("bad@example.com", -1)})},
      {k(kHVXServiceDefaultsProfileKey),
       Value(ValueDictionary{{k(kHVXServiceDefaultsProfileValdationStatusKey), Value(int64_t{3})},
                             {k(kHVXServiceDefaultsProfileRegionIDKey), Value("R:1")},
                             {k(kHVXServiceDefaultsProfileBaseNumberKey), Value("+1555")}})}});
  const auto record = account->registration();
  // The presence of a context is what makes the record due for migration; the account defaults
  // written above supply the values.
  record->setMigrationContext(ValueDictionary{{"legacy", Value(true)}});
  EXPECT_TRUE(hvx::lifecycle::_migrateRegistrationIfNeeded(*account, *record));
  EXPECT_EQ(record->email(), std::optional<std::string>("someone@example.com"));
  // Of the two aliases, the one with status 0 is carried over and the one with status -1 is left
  // behind.
  EXPECT_EQ(record->candidateEmails(), std::vector<std::string>{"good@example.com"});
  EXPECT_EQ(record->regionID(), std::optional<std::string>("R:1"));
  // Removing the context is what makes the migration happen once: the second call below finds none
  // and returns false.
  EXPECT_FALSE(record->migrationContext());
  EXPECT_FALSE(hvx::lifecycle::_migrateRegistrationIfNeeded(*account, *record));
}

TEST_F(RegistrationRequestsTest, NewCredentialsGoToTheRecordTheCredentialStoreAndTheAccount) {
  // Declared first, so the directory is removed last, after the store in it has been uninstalled
  // at the end of the test.
  hvx::test::TemporaryDirectory state("hvx-credentials");
  std::string error;
  auto credentials = platform::CredentialStore::open(state.path(), platform::SettableProtectionState::processDefault(), &error);
  ASSERT_TRUE(credentials) << error;
  // The shared store is process-wide, so it is installed before the request writes to it and taken
  // out again at the end.
  platform::SharedCredentialStore::install(credentials);
  auto account = activeAccount(8);
  // The token is a distinctive string, so that a search of the whole log can find it if it leaks.
  requests().updateAuthorizationCredentialsToken(account, std::string("PROFILE-1"), std::string("token-canary-7f3a"));
  const auto record = account->registration();
  EXPECT_EQ(record->profileID(), std::optional<std::string>("PROFILE-1"));
  ASSERT_TRUE(record->authenticationToken());
  EXPECT_EQ(record->authenticationToken()->value(), "token-canary-7f3a");
  EXPECT_EQ(Value(account->accountInfo()).get<std::string>(kHVXServiceDefaultsAuthorizationIDKey), "PROFILE-1");
  // The stored token is found by the service key and the account's login address, not by the
  // profile ID that arrived with it.
  EXPECT_EQ(QLGetKeychainAuthToken(std::string(HVXServiceKey), "someone@example.com"), "token-canary-7f3a");
  // The token has to reach the record and the credential store without appearing in the log at any
  // point of the test.
  EXPECT_FALSE(log_->containsText("token-canary-7f3a"));
  platform::SharedCredentialStore::install(nullptr);
}

}  // namespace
}  // namespace lifecycle_test
