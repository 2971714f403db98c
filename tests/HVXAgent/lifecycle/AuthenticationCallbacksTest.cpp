// The authentication center's reports and the device center's current e-mails, heard through
// the account's listener: the guard (the authentication start in its own order), the account
// token in a real credential store from success to failure, the alert info, handle vetting
// with the alias error table, unlinking, the region profile and the current e-mails.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/lifecycle/AccountRegistrationListener.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "tests/HVXAgent/lifecycle/ActivationFakes.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/support/TemporaryDirectory.h"

namespace lifecycle_test {
namespace {

using hvx::lifecycle::LifecycleRegistrationSide;

// A distinctive text, so that a hit in the log can be put down to the token itself having been
// written there. The success test searches the log for it and expects no line.
constexpr const char* kAuthenticationCallbacksToken = "token-canary-51c9";

// Sends each report straight to the account's listener and then reads back what it left behind:
// the token in a credential store on disk, the account's info, the record, and the calls noted by
// the recording operations.
class AuthenticationCallbacksTest : public LifecycleFixture {
 protected:
  std::shared_ptr<LifecycleRegistrationSide> makeSide() override {
    return LifecycleRegistrationSide::create(std::make_unique<RecordingLaterOperations>(later, setterFlags),
                                             std::make_unique<RecordingDependentCheckOperations>(later),
                                             std::make_unique<RecordingActivationOperations>(later),
                                             std::make_unique<RecordingRequestOperations>(later));
  }

  // The base set-up runs first and the credential store and the two in-memory fakes are put in
  // afterwards. A failed ASSERT here ends the set-up, and GoogleTest then skips the test body, so
  // no test runs without its store.
  void SetUp() override {
    LifecycleFixture::SetUp();
    ASSERT_FALSE(credentialState_.path().empty());
    std::string error;
    credentials_ = platform::CredentialStore::open(credentialState_.path(),
                                                   std::make_shared<platform::SettableProtectionState>(), &error);
    ASSERT_TRUE(credentials_) << error;
    // The token lookup in storedToken() is given a service and a login but no store, so the store
    // has to be installed for the whole process before any report is sent.
    platform::SharedCredentialStore::install(credentials_);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(store);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(passwords);
  }

  // The shared store is process-wide and would outlive the fixture. It is taken out before the
  // base tears down, so that the next test does not meet a store whose temporary directory has
  // been deleted.
  void TearDown() override {
    platform::SharedCredentialStore::install(nullptr);
    LifecycleFixture::TearDown();
  }

  // An active account with a record of `recordType` in `recordStatus`, holding profile
  // "PROFILE-1" and, for an account record, the token in its password manager.
  std::shared_ptr<Account> activeAccount(int64_t recordStatus, int64_t recordType = 1,
                                         const std::string& login = "someone@example.com") {
    // The account is "A" on each call, which is why the tests that loop over cases empty the
    // registry's list before asking for the next one. Record type 0 goes with account type 0 and a
    // phone number as main ID; any other type goes with account type 1 and an e-mail address.
    auto account = add("A", record_test::kMessaging, recordType == 0 ? 0 : 1, login,
                       {{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{record_test::aliasEntry("a@example.com")})}});
    auto record = HVXVexloRegistration::init();
    record->setRegistrationType(recordType);
    record->setRegistrationStatus(recordStatus);
    record->setMainID(recordType == 0 ? "+15551234567" : "someone@example.com");
    record->setProfileID("PROFILE-1");
    // Set after the type and the profile ID, so the record already has both when it receives its
    // token.
    record->setAuthenticationToken(hvx::SensitiveString(kAuthenticationCallbacksToken));
    account->setRegistration(record);
    // Without this flag the guard turns the reports away. The tests of the guard set it back to
    // false themselves.
    account->registrationFields().flags.isRegistrationActive = true;
    return account;
  }

  // The fixture keeps the listener in `listener_`, so the returned reference stays good until the
  // next call of ears() replaces it. Take a new reference after changing to another account.
  hvx::lifecycle::AccountRegistrationListener& ears(const std::shared_ptr<Account>& account) {
    listener_ = side->listenerFor(account);
    return *listener_;
  }

  static std::optional<std::string> storedToken(const std::string& login = "someone@example.com") {
    return QLGetKeychainAuthToken(std::string(HVXServiceKey), login);
  }

  // Gives a null Value for a key the account does not have, so callers can test with isNull()
  // instead of handling a pointer. The dictionary is held in a local because find() returns a
  // pointer into it, and the value is copied out before the local ends.
  static Value info(const Account& account, std::string_view name) {
    const ValueDictionary stored = account.accountInfo();
    const Value* found = stored.find(name);
    return found ? *found : Value();
  }

  static Value registrationInfo(const Account& account) { return info(account, kHVXServiceDefaultsRegistrationInfoKey); }

  // Counts log records and not occurrences: the comparison adds 0 or 1 per record, so a line
  // holding the text twice still counts once.
  size_t linesWith(const std::string& text) const {
    size_t n = 0;
    for (const auto& record : log_->records()) n += record.text.find(text) != std::string::npos;
    return n;
  }

  // The centers are handed to the listener as the senders of the reports. The tests call the
  // listener directly and do not ask a center to do any work.
  RecordingIDCenter idCenter{bookkeeping};
  RecordingDeviceCenter deviceCenter{bookkeeping};
  // Lines pile up here over a whole test, including those caused by seeding an account, so tests
  // clear it just before the report they want to look at.
  std::shared_ptr<std::vector<std::string>> setterFlags = std::make_shared<std::vector<std::string>>();
  // Counts the saves per record in `saves` and holds certificates in `certs`. Both outlive a
  // single case of a loop and are emptied where a case depends on them.
  std::shared_ptr<regcontroller_test::MemoryKeychain> store = std::make_shared<regcontroller_test::MemoryKeychain>();
  std::shared_ptr<regcontroller_test::MemoryPasswords> passwords =
      std::make_shared<regcontroller_test::MemoryPasswords>();

 private:
  // Declared before the store that lives in it. Members are destroyed in reverse order, so the
  // fixture lets go of its store before the directory is deleted.
  hvx::test::TemporaryDirectory credentialState_{"hvx-auth-callbacks"};
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::shared_ptr<hvx::lifecycle::AccountRegistrationListener> listener_;
};

// The authentication start checks the account before the record; the other reports check the
// record first, so an inactive account says nothing about another account's record.
TEST_F(AuthenticationCallbacksTest, AuthenticationStartChecksTheAccountBeforeTheRecord) {
  struct Case {
    const char* name;
    bool active;
    bool ownRecord;
    bool warns;
    bool refreshes;
  };
  // The third row is the one that fixes the order. The account is inactive and the record is
  // foreign: a check of the record first would return silently, but a warning is expected, so the
  // account must have been looked at first. The second row shows that a foreign record on an
  // active account is still ignored without a warning.
  const Case cases[] = {
      {"active, own record", true, true, false, true},
      {"active, another record", true, false, false, false},
      {"inactive, another record", false, false, true, false},
      {"inactive, own record", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds an account "A" again, and the log is counted from zero, so neither may carry
    // anything over from the row before.
    registry_->list.clear();
    log_->clear();
    auto account = activeAccount(6);
    account->registrationFields().flags.isRegistrationActive = c.active;
    const auto record = c.ownRecord ? account->registration() : HVXVexloRegistration::init();
    ears(account).centerStartedAuthenticating(idCenter, record);
    EXPECT_EQ(linesWith("Registration is not active on account A, ignoring..."), c.warns ? 1u : 0u);
    EXPECT_EQ(linesWith("Started authenticating for info"), c.refreshes ? 1u : 0u);
    // Record status 6 is shown to the clients as account status 3. When the guard stops the report
    // no status is written, and the lookup gives no value.
    EXPECT_EQ(registrationInfo(*account).get<int64_t>(kHVXServiceDefaultsRegistrationInfoStatusKey),
              c.refreshes ? std::optional<int64_t>(3) : std::nullopt);
  }
}

TEST_F(AuthenticationCallbacksTest, ReportsOnAnotherAccountsRecordAreIgnoredSilently) {
  auto account = activeAccount(8);
  // Inactive on purpose. If these reports checked the account before the record, each of them
  // would log the warning and the empty log expected at the end would fail.
  account->registrationFields().flags.isRegistrationActive = false;
  ears(account).centerSucceededAuthentication(idCenter, account->registration());
  // Shows that this account does produce the warning when the record is its own. Without this
  // step, an empty log further down could simply mean that nothing is logged for it.
  ASSERT_EQ(linesWith("Registration is not active on account A"), 1u);
  log_->clear();
  const auto other = HVXVexloRegistration::init();
  auto& listener = ears(account);
  // One listener hears all four reports with a record that is not the account's. The log must stay
  // empty after the four together, and no token may have reached the store.
  listener.centerSucceededAuthentication(idCenter, other);
  listener.centerFailedAuthenticationErrorInfo(idCenter, other, 11, Value());
  listener.centerFailedRegionValidationErrorInfo(idCenter, other, 2, Value());
  listener.centerSucceededCurrentEmailsRequestEmailInfo(deviceCenter, other, {});
  EXPECT_TRUE(log_->records().empty());
  EXPECT_FALSE(storedToken());
}

// The token is stored where the failure looks for it: the canonical login, whatever case the
// account's login was typed in.
TEST_F(AuthenticationCallbacksTest, SuccessStoresTheTokenAndTheProfileID) {
  auto account = activeAccount(6, 1, "Someone@Example.COM");
  ears(account).centerSucceededAuthentication(idCenter, account->registration());
  EXPECT_EQ(storedToken(), kAuthenticationCallbacksToken);
  // The record's profile ID becomes the account's authorization ID. The failure tests rely on the
  // two being written together, token and authorization ID, and look for both to go together as
  // well.
  EXPECT_EQ(info(*account, kHVXServiceDefaultsAuthorizationIDKey), Value("PROFILE-1"));
  EXPECT_EQ(registrationInfo(*account).get<int64_t>(kHVXServiceDefaultsRegistrationInfoStatusKey), 3);
  // The log may tell of the success but must not contain the token text in any line.
  EXPECT_EQ(linesWith(kAuthenticationCallbacksToken), 0u);
}

TEST_F(AuthenticationCallbacksTest, SuccessWithoutProfileIDStillStoresTheTokenAndWritesNoAuthorizationID) {
  // A phone-number record holds its token without a profile.
  auto account = activeAccount(6, 0);
  // The order matters for the set-up: the profile ID is taken away first and the token is set
  // again afterwards, so the record holds its token in the state the report will find, without a
  // profile.
  account->registration()->setProfileID(std::nullopt);
  account->registration()->setAuthenticationToken(hvx::SensitiveString(kAuthenticationCallbacksToken));
  ears(account).centerSucceededAuthentication(idCenter, account->registration());
  EXPECT_EQ(storedToken(), kAuthenticationCallbacksToken);
  // A missing profile ID leaves the key out altogether. The status is still derived, 3 for record
  // status 6, so the missing profile does not cut the success short.
  EXPECT_TRUE(info(*account, kHVXServiceDefaultsAuthorizationIDKey).isNull());
  EXPECT_EQ(registrationInfo(*account).get<int64_t>(kHVXServiceDefaultsRegistrationInfoStatusKey), 3);
}

// Store, then fail: only a registered account record keeps both through "invalid password".
TEST_F(AuthenticationCallbacksTest, FailureRemovesTheStoredTokenUnlessARegisteredAccountRecordHearsInvalidPassword) {
  struct Case {
    const char* name;
    int64_t recordType;
    int64_t recordStatus;
    int64_t error;
    bool keeps;
  };
  // Each row after the first changes exactly one of the three conditions of the first: the error
  // (11 for 17), the record status (6, then -1, for 8) or the record type (0 for 1). Each change
  // alone is enough to lose the token, so all three conditions must hold to keep it.
  const Case cases[] = {
      {"registered account record, invalid password", 1, 8, 17, true},
      {"registered account record, bad signature", 1, 8, 11, false},
      {"authenticated account record, invalid password", 1, 6, 17, false},
      {"failed account record, invalid password", 1, -1, 17, false},
      {"registered phone-number record, invalid password", 0, 8, 17, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    // The success is heard with status 6 in each row, and the status under test is set only
    // afterwards. That way each row starts the failure from the same stored token and
    // authorization ID.
    auto account = activeAccount(6, c.recordType, "Someone@Example.COM");
    auto& listener = ears(account);
    listener.centerSucceededAuthentication(idCenter, account->registration());
    ASSERT_EQ(storedToken(), kAuthenticationCallbacksToken);
    ASSERT_EQ(info(*account, kHVXServiceDefaultsAuthorizationIDKey), Value("PROFILE-1"));
    // Taken after the success, when the info says 3. The record then moves on, for example to 8,
    // which the region test shows as account status 5. A failure that derived the status again
    // would turn 3 into 5 and break the comparison below.
    const Value before = registrationInfo(*account);
    account->registration()->setRegistrationStatus(c.recordStatus);
    listener.centerFailedAuthenticationErrorInfo(idCenter, account->registration(), c.error, Value());
    EXPECT_EQ(storedToken().has_value(), c.keeps);
    // The authorization ID has to share the token's fate: both stay or both go. One without the
    // other would leave the account half signed in.
    EXPECT_EQ(info(*account, kHVXServiceDefaultsAuthorizationIDKey).isNull(), !c.keeps);
    EXPECT_EQ(registrationInfo(*account), before) << "the status is left to the center";
  }
}

TEST_F(AuthenticationCallbacksTest, FailureAttachesAlertInfoOnlyWhenItHasEntries) {
  auto account = activeAccount(6);
  // Seeds status 2, error 30 and an alert titled "Earlier", so the test can tell an alert that is
  // left alone from one that is erased or replaced.
  side->setRegistrationStatusErrorAlertInfo(account, 2, 30, Value(ValueDictionary{{"title", Value("Earlier")}}));
  const Value before = registrationInfo(*account);
  auto& listener = ears(account);
  // A null info and an empty dictionary count as the same thing: nothing to attach. The earlier
  // alert must survive both, so an empty info does not wipe it.
  for (const Value& nothing : {Value(), Value(ValueDictionary{})}) {
    listener.centerFailedAuthenticationErrorInfo(idCenter, account->registration(), 11, nothing);
    EXPECT_EQ(registrationInfo(*account), before);
  }
  const Value alert(ValueDictionary{{"title", Value("Account locked")}, {"message", Value("Call us")}});
  listener.centerFailedAuthenticationErrorInfo(idCenter, account->registration(), 11, alert);
  const Value after = registrationInfo(*account);
  // Only the alert is replaced. Status 2 and internal error 30 are the seeded values, although the
  // failure reported 11, so the failure's own code is not written into the info.
  EXPECT_EQ(after.get<int64_t>(kHVXServiceDefaultsRegistrationInfoStatusKey), 2);
  EXPECT_EQ(after.get<int64_t>(kHVXServiceDefaultsRegistrationInfoInternalErrorCodeKey), 30);
  ASSERT_TRUE(after.find(kHVXServiceDefaultsRegistrationInfoAlertInfoKey));
  EXPECT_EQ(*after.find(kHVXServiceDefaultsRegistrationInfoAlertInfoKey), alert);
}

TEST_F(AuthenticationCallbacksTest, LinkConfirmationVetsTheHandleAddingPhoneNumbersToTheCurrentHandles) {
  struct Case {
    const char* handle;
    std::vector<std::string> vettedBefore;
    std::vector<std::string> vettedAfter;
    std::vector<std::string> setter;
  };
  // A handle that is new to the vetted list causes a pass over the whole new list and then a
  // separate call for the handle itself, which is why it appears twice. For a phone number the
  // pass uses add=YES, for an e-mail address add=NO. In the last row the handle was vetted
  // already, the list does not change, and just the single call for the handle remains.
  const Case cases[] = {
      {"+15551234567", {"a@example.com"}, {"+15551234567", "a@example.com"},
       {"a@example.com 3 -1 add=YES force=NO", "+15551234567 3 -1 add=YES force=NO",
        "+15551234567 3 -1 add=YES force=NO"}},
      {"b@example.com", {"a@example.com"}, {"a@example.com", "b@example.com"},
       {"a@example.com 3 -1 add=NO force=NO", "b@example.com 3 -1 add=NO force=NO",
        "b@example.com 3 -1 add=YES force=NO"}},
      {"a@example.com", {"a@example.com"}, {"a@example.com"}, {"a@example.com 3 -1 add=YES force=NO"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    registry_->list.clear();
    auto account = activeAccount(8);
    Value::Array vetted;
    for (const std::string& handle : c.vettedBefore) vetted.emplace_back(handle);
    account->writeAccountDefaults({{k(kHVXServiceDefaultsVettedAliasesKey), Value(vetted)}});
    // Cleared after the vetted list has been seeded, so that the comparison below sees just the
    // lines caused by the confirmation.
    setterFlags->clear();
    ears(account).centerSucceededLinkHandlesConfirmationEmailAddress(idCenter, account->registration(), c.handle);
    EXPECT_EQ(account->vettedAliases(), c.vettedAfter);
    EXPECT_EQ(*setterFlags, c.setter);
  }
}

TEST_F(AuthenticationCallbacksTest, FailedVettingStoresTheAliasErrorOfTheTable) {
  struct Case {
    int64_t error;
    int64_t aliasError;
  };
  // Errors 23 to 26 have alias errors of their own. 22 and 27 lie just outside that range and 17
  // well below it; all three fall back to 1, which pins both ends of the table.
  const Case cases[] = {{23, 3}, {24, 5}, {25, 2}, {26, 4}, {22, 1}, {27, 1}, {17, 1}};
  auto account = activeAccount(8);
  auto& listener = ears(account);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    setterFlags->clear();
    listener.centerFailedEmailValidationRequestEmailAddressErrorInfo(idCenter, account->registration(),
                                                                      "b@example.com", c.error, Value());
    // The failed validation request and the failed link confirmation must use the same table, so
    // each error is sent through both and the same line is expected twice.
    listener.centerFailedLinkHandlesConfirmationEmailAddressErrorInfo(idCenter, account->registration(),
                                                                       "b@example.com", c.error, Value());
    const std::string expected = "b@example.com -1 " + std::to_string(c.aliasError) + " add=YES force=NO";
    EXPECT_EQ(*setterFlags, (std::vector<std::string>{expected, expected}));
  }
}

TEST_F(AuthenticationCallbacksTest, FailedValidationRequestAttachesTheServersAlert) {
  auto account = activeAccount(8);
  // Gives the account an info with status 5 and no alert. The alert must be added to that info,
  // and the status must still be 5 afterwards: a failure for one address does not change the state
  // of the account.
  side->setRegistrationStatusErrorAlertInfo(account, 5, -1, std::nullopt);
  const Value alert(ValueDictionary{{"title", Value("Address taken")}});
  ears(account).centerFailedEmailValidationRequestEmailAddressErrorInfo(idCenter, account->registration(),
                                                                         "b@example.com", 26, alert);
  const Value after = registrationInfo(*account);
  EXPECT_EQ(after.get<int64_t>(kHVXServiceDefaultsRegistrationInfoStatusKey), 5);
  ASSERT_TRUE(after.find(kHVXServiceDefaultsRegistrationInfoAlertInfoKey));
  EXPECT_EQ(*after.find(kHVXServiceDefaultsRegistrationInfoAlertInfoKey), alert);
}

// A failed link confirmation re-registers only a record that lacks one of its certificates.
TEST_F(AuthenticationCallbacksTest, FailedLinkConfirmationReregistersARecordWithoutCertificates) {
  struct Case {
    const char* name;
    bool authenticationCert;
    bool registrationCert;
    bool reregisters;
  };
  // Either missing certificate is enough. The first row is the control that a record with both is
  // left as it is, even though the confirmation failed.
  const Case cases[] = {
      {"both", true, true, false},
      {"no authentication certificate", false, true, true},
      {"no registration certificate", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    later->clear();
    // The keychain fake is shared by the rows. It is emptied so that no certificate from an
    // earlier row is still around when a row without one runs.
    store->certs.clear();
    auto account = activeAccount(8);
    const auto record = account->registration();
    record->setHvxUserID("D:1");
    if (c.authenticationCert) record->setAuthenticationCert(hvx::Data{1});
    if (c.registrationCert) record->setRegistrationCert(hvx::Data{2});
    ears(account).centerFailedLinkHandlesConfirmationEmailAddressErrorInfo(idCenter, record, "b@example.com", 25,
                                                                            Value());
    EXPECT_EQ(std::count(later->begin(), later->end(), "reregister"), c.reregisters ? 1 : 0);
  }
}

TEST_F(AuthenticationCallbacksTest, ValidationRequestedMarksOnlyAnAliasTheAccountHas) {
  auto account = activeAccount(8);
  ears(account).centerSucceededEmailValidationRequestEmailAddress(idCenter, account->registration(), "b@example.com");
  EXPECT_EQ(*setterFlags, std::vector<std::string>{"b@example.com 2 -1 add=NO force=NO"});
}

TEST_F(AuthenticationCallbacksTest, UnlinkTakesTheHandleOutOfTheVettedListAndBackToStarted) {
  struct Case {
    const char* handle;
    std::vector<std::string> vettedAfter;
    std::vector<std::string> setter;
  };
  const Case cases[] = {
      {"b@example.com", {"a@example.com"},
       {"a@example.com 3 -1 add=YES force=NO", "b@example.com 1 3 add=YES force=NO"}},
      {"c@example.com", {"a@example.com", "b@example.com"}, {"c@example.com 1 3 add=YES force=NO"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    registry_->list.clear();
    auto account = activeAccount(8);
    account->writeAccountDefaults(
        {{k(kHVXServiceDefaultsVettedAliasesKey), Value(Value::Array{Value("a@example.com"), Value("b@example.com")})}});
    setterFlags->clear();
    auto& listener = ears(account);
    listener.centerSucceededUnlinkHandleRequestHandle(idCenter, account->registration(), c.handle);
    EXPECT_EQ(account->vettedAliases(), c.vettedAfter);
    EXPECT_EQ(*setterFlags, c.setter);
    // A failed unlink changes nothing.
    setterFlags->clear();
    listener.centerFailedUnlinkHandleRequestHandleErrorInfo(idCenter, account->registration(), "a@example.com", 26,
                                                           Value(ValueDictionary{{"title", Value("No")}}));
    EXPECT_TRUE(setterFlags->empty());
    EXPECT_EQ(account->vettedAliases(), c.vettedAfter);
  }
}

TEST_F(AuthenticationCallbacksTest, RegionValidationStoresTheProfileAndTheRecordsRegionData) {
  struct Case {
    const char* name;
    bool verified;
    bool registered;
    int64_t profileStatus;
  };
  // Whether the region was verified decides the profile's status, 3 or 1. Whether the record is
  // registered decides separately if it is saved and if the account's status is refreshed. The
  // third row has record status 4 and expects neither.
  const Case cases[] = {
      {"verified, registered", true, true, 3},
      {"not verified, registered", false, true, 1},
      {"not verified, authenticating", false, false, 1},
  };
  const Value context(ValueDictionary{{"carrier", Value("north")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    auto account = activeAccount(c.registered ? 8 : 4);
    const auto record = account->registration();
    record->setRegistrationCert(hvx::Data{2});
    // Emptied after the certificate is set, so that a save made by the set-up is not counted as
    // one made by the report.
    store->saves.clear();
    ears(account).centerSucceededRegionValidationRegionIDPhoneNumberExtraContextVerified(
        idCenter, record, std::string("R:GB"), std::string("+44"), context, c.verified);
    const Value profile = info(*account, kHVXServiceDefaultsProfileKey);
    // The whole dictionary is compared, so an extra key would fail the test too. Error code -1 is
    // expected with both status 3 and status 1: "not verified" is not stored as an error.
    EXPECT_EQ(profile, Value(ValueDictionary{{k(kHVXServiceDefaultsProfileRegionIDKey), Value("R:GB")},
                                             {k(kHVXServiceDefaultsProfileBaseNumberKey), Value("+44")},
                                             {k(kHVXServiceDefaultsProfileServerContextKey), context},
                                             {k(kHVXServiceDefaultsProfileValdationStatusKey), Value(c.profileStatus)},
                                             {k(kHVXServiceDefaultsProfileValdationErrorCodeKey), Value(-1)}}));
    EXPECT_EQ(record->regionID(), std::optional<std::string>("R:GB"));
    EXPECT_EQ(record->regionBasePhoneNumber(), std::optional<std::string>("+44"));
    EXPECT_EQ(record->regionServerContext(), context.as<ValueDictionary>());
    // A record that was not saved has no entry, and looking it up gives 0. The region data is set
    // on the record in all three rows, but written to the keychain just for the registered one.
    EXPECT_EQ(store->saves[record.get()], c.registered ? 1 : 0);
    EXPECT_EQ(registrationInfo(*account).get<int64_t>(kHVXServiceDefaultsRegistrationInfoStatusKey),
              c.registered ? std::optional<int64_t>(5) : std::nullopt);
  }
}

TEST_F(AuthenticationCallbacksTest, RegionValidationWithoutValuesClearsTheRecordsRegionData) {
  auto account = activeAccount(8);
  const auto record = account->registration();
  // Old values from another region. They must be gone afterwards, since a validation that brings
  // no region would otherwise leave the record with the previous one.
  record->setRegionID("R:US");
  record->setRegionBasePhoneNumber("+1");
  ears(account).centerSucceededRegionValidationRegionIDPhoneNumberExtraContextVerified(
      idCenter, record, std::nullopt, std::nullopt, Value(), true);
  // Absent values are left out of the profile and not stored as nulls. The result is still
  // verified, so the status is 3 with error code -1.
  EXPECT_EQ(info(*account, kHVXServiceDefaultsProfileKey),
            Value(ValueDictionary{{k(kHVXServiceDefaultsProfileValdationStatusKey), Value(3)},
                                  {k(kHVXServiceDefaultsProfileValdationErrorCodeKey), Value(-1)}}));
  EXPECT_FALSE(record->regionID());
  EXPECT_FALSE(record->regionBasePhoneNumber());
  EXPECT_FALSE(record->regionServerContext());
}

TEST_F(AuthenticationCallbacksTest, RegionValidationFailureStoresErrorTwoAndClearsTheRegionWhateverTheCode) {
  // The reported code does not reach the profile: 30 and 5000 are stored as 2 just like 2 itself.
  // Code that reads the profile can tell that validation failed but not why.
  for (int64_t error : {2, 30, 5000}) {
    SCOPED_TRACE(error);
    registry_->list.clear();
    auto account = activeAccount(8);
    const auto record = account->registration();
    record->setRegistrationCert(hvx::Data{2});
    record->setRegionID("R:US");
    record->setRegionBasePhoneNumber("+1");
    // All three pieces of region data are filled in, so the checks below show each one being
    // cleared.
    record->setRegionServerContext(ValueDictionary{{"carrier", Value("south")}});
    store->saves.clear();
    ears(account).centerFailedRegionValidationErrorInfo(idCenter, record, error, Value());
    EXPECT_EQ(info(*account, kHVXServiceDefaultsProfileKey),
              Value(ValueDictionary{{k(kHVXServiceDefaultsProfileValdationStatusKey), Value(-1)},
                                    {k(kHVXServiceDefaultsProfileValdationErrorCodeKey), Value(2)}}));
    EXPECT_FALSE(record->regionID());
    EXPECT_FALSE(record->regionBasePhoneNumber());
    EXPECT_FALSE(record->regionServerContext());
    // Exactly one save for a registered record: clearing the region has to reach the keychain too,
    // and the three fields are not saved one by one.
    EXPECT_EQ(store->saves[record.get()], 1);
  }
}

TEST_F(AuthenticationCallbacksTest, CurrentEmailsBecomeExactlyTheVettedAliases) {
  struct Case {
    const char* name;
    Value::Array emailInfo;
    std::vector<std::string> vetted;
  };
  // The status 5051 beside the address plays no part here: this entry is expected among the vetted
  // aliases in both rows that use it.
  const Value entry(ValueDictionary{{"uri", Value("c@example.com")}, {"status", Value(5051)}});
  const Case cases[] = {
      {"two handles", {Value(ValueDictionary{{"uri", Value("b@example.com")}}), entry}, {"b@example.com", "c@example.com"}},
      {"an entry without uri is skipped", {Value(ValueDictionary{{"status", Value(1)}}), entry}, {"c@example.com"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    auto account = activeAccount(8);
    account->writeAccountDefaults({{k(kHVXServiceDefaultsVettedAliasesKey), Value(Value::Array{Value("a@example.com")})}});
    ears(account).centerSucceededCurrentEmailsRequestEmailInfo(deviceCenter, account->registration(), c.emailInfo);
    EXPECT_EQ(account->vettedAliases(), c.vetted);
  }
}

}  // namespace
}  // namespace lifecycle_test
