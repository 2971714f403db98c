#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/requests/AccountSetupAnswer.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/Logger.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/requests/AccountRequestsFakes.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using account_requests_fakes::RecordingAccountRegistry;
using account_requests_fakes::RecordingRequestFrame;
using account_requests_fakes::ServiceCatalogue;
using hvx::testing::FakeAccount;

// The fixture links the first service to the second. The other service is unrelated, and the ad
// hoc one exists to be refused at set-up.
constexpr const char* kAccountRequestsService = "com.vexlo.torvik";
constexpr const char* kAccountRequestsLinkedService = "com.vexlo.torvik.linked";
constexpr const char* kAccountRequestsOtherService = "com.vexlo.other";
constexpr const char* kAccountRequestsAdHocService = "com.vexlo.torvik.adhoc";
// The password manager's service of the messaging service's credentials: its registration type,
// which its registration reads.
constexpr const char* kAccountRequestsCredentialService = "Qalmo";

// Builds the array of strings in which both entitlement lists and the linked-services property are
// given.
hvx::Value accountRequestsList(std::initializer_list<const char*> items) {
  hvx::Value::Array array;
  for (const char* item : items) array.emplace_back(std::string(item));
  return hvx::Value(std::move(array));
}

// A missing secret becomes "(none)", so a comparison with the expected secret fails with readable
// text and nothing empty is dereferenced.
std::string storedSecret(const PXCredentialFetchResult& result) {
  return result.passwordOrToken ? result.passwordOrToken->value() : std::string("(none)");
}

// Entitlements granting the registration entitlement for these services.
hvx::ValueDictionary registrationFor(std::initializer_list<const char*> services) {
  return hvx::ValueDictionary{{std::string(kHVXRegistrationEntitlement), accountRequestsList(services)}};
}

// Every test gets its own credential directory, log, fakes and request object, so neither secrets
// nor journal entries pass from one test to the next.
class AccountRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log records are checked through the recording sink, so output to standard error is turned
    // off for the run.
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    temporaryRoot_ = hvx::test::TemporaryRoot::withoutLayout("hvx-account-requests");
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, which could not
    // work without the directory.
    ASSERT_TRUE(temporaryRoot_->ready());
    std::string error;
    store_ = platform::CredentialStore::open(temporaryRoot_->path() / "state", lockState_, &error);
    ASSERT_NE(store_, nullptr) << error;
    // The requests are not handed a store, so it is installed as the shared one. It has to be in
    // place before a test stores or fetches credentials.
    platform::SharedCredentialStore::install(store_);

    // The linked-services property is what makes requests on an account of this service reach a
    // second account as well.
    services_->add(kAccountRequestsService,
                   {{std::string(HVXServicePropertyLinkedServices), accountRequestsList({kAccountRequestsLinkedService})}});
    services_->add(kAccountRequestsLinkedService);
    services_->add(kAccountRequestsOtherService);
    services_->add(kAccountRequestsAdHocService, {{std::string(HVXServicePropertyAdHocServiceType), hvx::Value(int64_t{1})}});
    // Frame and registry write to one journal, which lets a test see that "updateTopics" comes
    // after the account operations.
    frame_->journal = &registry_->journal;
    // By default the caller may act on the service and its linked service, but not on the other or
    // the ad hoc one. Tests that need another caller replace this.
    frame_->entitlements = registrationFor({kAccountRequestsService, kAccountRequestsLinkedService});
    hvx::Instances::installForTesting<hvx::core::DaemonRequestFrame>(frame_);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry_);
    hvx::Instances::installForTesting<::HVXDServiceController>(services_);
  }
  // The shared instances go first. The store is then uninstalled and released before its directory
  // is, because its files lie under that directory.
  void TearDown() override {
    hvx::Instances::resetForTesting();
    platform::SharedCredentialStore::install(nullptr);
    store_.reset();
    temporaryRoot_.reset();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // Shortens the long request for the tests. The optional arguments default to an empty
  // configuration and no credentials, and the transaction ID comes before them here although the
  // request takes it after them.
  void setup(const std::optional<std::string>& login, const std::optional<std::string>& service, int32_t type,
             const std::optional<std::string>& transactionID, hvx::ValueDictionary config = {},
             const std::optional<std::string>& token = std::nullopt,
             const std::optional<std::string>& password = std::nullopt) {
    requests_.setupAccountWithLoginIDServiceNameAccountTypeAccountConfigAuthTokenPasswordTransactionIDMessageContext(
        login, service, type, config, token, password, transactionID, context_);
  }
  // The login carries surrounding spaces and a "mailto:" prefix on purpose, so that the stored
  // account shows whether both were stripped.
  void add(const std::optional<std::string>& service, const std::optional<std::string>& uniqueID, int32_t type = 1) {
    requests_.addAccountWithLoginIDServiceNameUniqueIDAccountTypeAccountInfoMessageContext(
        std::string(" mailto:Someone@Example.com "), service, uniqueID, type, hvx::ValueDictionary(), context_);
  }
  std::shared_ptr<HVXDService> service(const char* identifier) { return services_->serviceWithIdentifier(identifier); }
  // Refers to the listener's live list, so it has to be read before the next request adds to it or
  // a test clears it.
  const std::vector<std::string>& answers() const { return frame_->listener->answers; }
  bool logged(std::string_view text) const { return log_->containsText(text); }

  // Declared first, so it is constructed before the other members and destroyed after them.
  platform::TestEngine engine_;
  std::unique_ptr<hvx::test::TemporaryRoot> temporaryRoot_;
  std::shared_ptr<platform::SettableProtectionState> lockState_ = std::make_shared<platform::SettableProtectionState>();
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Has to stay below log_, since members are initialised in order of declaration and this one
  // takes the sink.
  hvx::ScopedLogSink scoped_{log_};
  std::shared_ptr<RecordingRequestFrame> frame_ = std::make_shared<RecordingRequestFrame>();
  std::shared_ptr<RecordingAccountRegistry> registry_ = std::make_shared<RecordingAccountRegistry>();
  std::shared_ptr<ServiceCatalogue> services_ = std::make_shared<ServiceCatalogue>();
  // Constructed before SetUp installs the fakes, so the tests depend on the requests finding the
  // shared instances at the time of a call.
  hvx::requests::HVXDaemonAccountRequests requests_;
  QLMessageContext context_;
};

// ---- set-up ----

struct SetupRefusalCase {
  // Names the case in the trace of a failure.
  const char* name;
  hvx::ValueDictionary entitlements;
  std::optional<std::string> login;
  std::optional<std::string> service;
  int32_t accountType;
  // The error code expected in the answer.
  int64_t code;
};

// The checks run as entitlement (103), empty login (102), unknown service (104), ad hoc service
// (106) and account type (105), and the first one to fail decides the code.
TEST_F(AccountRequestsTest, SetupRefusalsAreAnsweredAtOnceInTheirOrder) {
  // Some rows break several rules at once to fix the order. The empty login comes with an unknown
  // service and type 9 and still gives 102; the ad hoc service also has type 9 and gives 106, not
  // 105.
  const SetupRefusalCase cases[] = {
      {"entitled only for another service", registrationFor({kAccountRequestsOtherService}), "a@b.c",
       kAccountRequestsService, 1, 103},
      {"registration entitlement as a boolean", {{std::string(kHVXRegistrationEntitlement), hvx::Value(true)}},
       "a@b.c", kAccountRequestsService, 1, 103},
      {"no service name is not entitled", registrationFor({kAccountRequestsService}), "a@b.c", std::nullopt, 1, 103},
      {"empty login before everything but the entitlement", registrationFor({"com.vexlo.unknown"}), "",
       "com.vexlo.unknown", 9, 102},
      {"unknown service", registrationFor({"com.vexlo.unknown"}), "a@b.c", "com.vexlo.unknown", 1, 104},
      {"ad hoc service before the account type", registrationFor({kAccountRequestsAdHocService}), "a@b.c",
       kAccountRequestsAdHocService, 9, 106},
      {"invalid account type", registrationFor({kAccountRequestsService}), "a@b.c", kAccountRequestsService, 3, 105},
  };
  for (const SetupRefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    // The fixture is shared by all rows, so an answer left from the previous row would spoil the
    // comparison with a single expected one.
    frame_->listener->answers.clear();
    frame_->entitlements = refusal.entitlements;
    setup(refusal.login, refusal.service, refusal.accountType, std::nullopt);
    // A refusal names no account, and it is sent although the call has no transaction ID. A
    // successful set-up without one stays silent.
    EXPECT_EQ(answers(), std::vector<std::string>{"nil|nil|" + std::to_string(refusal.code)});
    // The journal is not cleared between rows, so an operation caused by any earlier row would
    // show here as well.
    EXPECT_TRUE(registry_->journal.empty());
  }
}

TEST_F(AccountRequestsTest, SetupCreatesTheAccountAndLinkedAccountAndAnswersEach) {
  setup("Someone@Example.com", kAccountRequestsService, 1, "T1");
  // The primary account is stored first and the linked one second; the indexes below depend on
  // that order.
  ASSERT_EQ(registry_->stored.size(), 2u);
  const auto& primary = registry_->stored[0];
  const auto& linked = registry_->stored[1];
  EXPECT_EQ(primary->serviceValue, service(kAccountRequestsService));
  EXPECT_EQ(linked->serviceValue, service(kAccountRequestsLinkedService));
  EXPECT_EQ(primary->loginIDValue, "Someone@Example.com");  // not stripped
  // Each account gets a unique ID of its own. The values are generated, so the expected answers
  // are put together from the stored accounts.
  EXPECT_NE(primary->uniqueIDValue, linked->uniqueIDValue);
  // The linked account's answer carries no transaction ID.
  EXPECT_EQ(answers(), (std::vector<std::string>{primary->uniqueIDValue + "|T1|nil", linked->uniqueIDValue + "|nil|nil"}));
}

// The stored login differs from the requested one in case only, so the look-up finds the account
// and set-up takes the path of an update.
TEST_F(AccountRequestsTest, SetupOfAnExistingAccountUpdatesItAndAnswersForItsAdHocAccounts) {
  auto existing = registry_->store("E", service(kAccountRequestsService), "someone@example.com");
  auto adHoc = std::make_shared<FakeAccount>();
  // This account is not in the registry and is reachable only through its parent, so its answer
  // proves that the parent's ad hoc accounts were visited.
  adHoc->uniqueIDValue = "E-adhoc";
  existing->adHocAccountsValue = {adHoc};
  setup("Someone@Example.com", kAccountRequestsService, 1, "T2", {{"Key", hvx::Value(std::string("value"))}});
  EXPECT_TRUE(registry_->journal.empty());  // nothing created, no linked accounts
  EXPECT_EQ(existing->calls, (std::vector<std::string>{"_updateAccountWithAccountInfo", "setupAccountWithCompletionBlock"}));
  // Both answers carry the transaction ID, unlike the answer for a linked account that set-up
  // creates.
  EXPECT_EQ(answers(), (std::vector<std::string>{"E|T2|nil", "E-adhoc|T2|nil"}));

  // The same set-up again creates nothing either.
  setup("Someone@Example.com", kAccountRequestsService, 1, "T2");
  EXPECT_EQ(registry_->stored.size(), 1u);
}

// A missing and an empty transaction ID count alike as none. Each new login creates an account and
// its linked account, so the registry grows from two to four.
TEST_F(AccountRequestsTest, SetupWithoutTransactionIDCreatesButAnswersNothing) {
  setup("someone@example.com", kAccountRequestsService, 1, std::nullopt);
  EXPECT_EQ(registry_->stored.size(), 2u);
  setup("other@example.com", kAccountRequestsService, 1, std::string());
  EXPECT_EQ(registry_->stored.size(), 4u);
  EXPECT_TRUE(answers().empty());
}

TEST_F(AccountRequestsTest, SetupAnswerToAClientThatHasGoneIsDropped) {
  // Only the look-up of the listener fails now. The entitlement check still passes, so the
  // accounts are created and just the answer is lost.
  frame_->clientGone = true;
  setup("someone@example.com", kAccountRequestsService, 1, "T3");
  EXPECT_EQ(registry_->stored.size(), 2u);
  EXPECT_TRUE(answers().empty());
}

TEST_F(AccountRequestsTest, SetupStoresTokenThenPasswordBeforeTheAccountIsLookedFor) {
  // Both flags start as false, so the test also fails if the registry is never asked for an
  // existing account.
  bool passwordStoredFirst = false;
  bool tokenStoredFirst = false;
  // The callback runs at the start of the registry's look-up. What it can fetch must therefore
  // have been stored earlier, which a check after the request could not show.
  registry_->onLookup = [&] {
    std::shared_ptr<PXPasswordManager> manager = PXPasswordManager::sharedInstance();
    passwordStoredFirst = storedSecret(manager->blockingFetchPassword("P-7", "someone@example.com",
                                                                      kAccountRequestsCredentialService)) == "secret-1";
    tokenStoredFirst = storedSecret(manager->blockingFetchAuthToken("P-7", "someone@example.com",
                                                                    kAccountRequestsCredentialService)) == "token-1";
  };
  // The authorization ID in the configuration, "P-7", is the profile under which the callback
  // looks for both secrets.
  setup("Someone@Example.com", kAccountRequestsService, 1, "T4",
        {{std::string(kHVXServiceDefaultsAuthorizationIDKey), hvx::Value(std::string("P-7"))}}, "token-1", "secret-1");
  EXPECT_TRUE(passwordStoredFirst);
  EXPECT_TRUE(tokenStoredFirst);
  // The callback shows that both secrets are there in time but not which came first. The order is
  // read from the log: the token's record has to precede the password's.
  std::vector<std::string> stores;
  for (const hvx::LogRecord& record : log_->records()) {
    if (record.text.find("Successfully updated") != std::string::npos) stores.push_back(record.text);
  }
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_NE(stores[0].find("auth token"), std::string::npos);
  EXPECT_NE(stores[1].find("password"), std::string::npos);
  EXPECT_NE(stores[1].find("YES"), std::string::npos);
  // The password itself must not appear in a log record.
  EXPECT_FALSE(logged("secret-1"));
}

// No registration info and info without a code are separate inputs, and no expected code means
// that no error may result.
struct SetupErrorCase {
  const char* name;
  std::optional<hvx::ValueDictionary> registrationInfo;
  std::optional<int64_t> code;
};

// A missing code and -1 both mean no error, while 0 does produce an error with code 0. Testing the
// code for being non-zero would break that row.
TEST(AccountSetupErrorTest, TheRegistrationInfosErrorCodeDecides) {
  const SetupErrorCase cases[] = {
      {"no registration info", std::nullopt, std::nullopt},
      {"registration info without an error code", hvx::ValueDictionary{{"Other", hvx::Value(int64_t{3})}},
       std::nullopt},
      {"error code -1", hvx::ValueDictionary{{std::string(kHVXServiceDefaultsRegistrationInfoErrorCodeKey),
                                              hvx::Value(int64_t{-1})}},
       std::nullopt},
      {"error code 0", hvx::ValueDictionary{{std::string(kHVXServiceDefaultsRegistrationInfoErrorCodeKey),
                                             hvx::Value(int64_t{0})}},
       0},
      {"error code 6003", hvx::ValueDictionary{{std::string(kHVXServiceDefaultsRegistrationInfoErrorCodeKey),
                                                hvx::Value(int64_t{6003})}},
       6003},
  };
  for (const SetupErrorCase& each : cases) {
    SCOPED_TRACE(each.name);
    hvx::ValueDictionary info;
    // Without registration info the key is left out entirely, so this row differs from the one
    // whose info merely lacks a code.
    if (each.registrationInfo) info.set(std::string(kHVXServiceDefaultsRegistrationInfoKey), hvx::Value(*each.registrationInfo));
    const std::optional<HVXError> error = hvx::requests::accountSetupError(info);
    // Has to be fatal: when it holds, an error implies an expected code, so the dereference below
    // is valid.
    ASSERT_EQ(error.has_value(), each.code.has_value());
    if (error) {
      EXPECT_EQ(error->code(), *each.code);
      EXPECT_EQ(error->domain(), HVXAccountRegistrationErrorDomain);
    }
  }
}

TEST_F(AccountRequestsTest, ARegistrationErrorReachesTheAnswer) {
  auto existing = registry_->store("E", service(kAccountRequestsService), "someone@example.com");
  // The code sits one level down, in the dictionary under the registration-info key, and comes
  // back as the last part of the answer.
  existing->accountInfoValue.set(
      std::string(kHVXServiceDefaultsRegistrationInfoKey),
      hvx::Value(hvx::ValueDictionary{{std::string(kHVXServiceDefaultsRegistrationInfoErrorCodeKey), hvx::Value(int64_t{6001})}}));
  // The update keeps the account's information as the fake replaces it: give it again.
  setup("someone@example.com", kAccountRequestsService, 1, "T5", existing->accountInfoValue);
  EXPECT_EQ(answers(), std::vector<std::string>{"E|T5|6001"});
}

// The set-up and add lines name the login only truncated, as every log names handles.
TEST_F(AccountRequestsTest, SetupAndAddLinesNameTheLoginTruncated) {
  setup("someone@example.com", kAccountRequestsService, 1, "T9", {}, std::string("token-9"), std::string("password-9"));
  add(kAccountRequestsService, std::string("NEW-9"));
  for (const char* line : {"HVXDaemon: SetupAccountWithLoginID <19 chars: some...> serviceName",
                           "  ** Setting auth token for loginID: <19 chars: some...>",
                           "  ** Setting password for loginID: <19 chars: some...>",
                           "Creating new account with service name com.vexlo.torvik login ID <19 chars: some...>",
                           "Successfully updated auth token for account (<19 chars: some...>:Qalmo): YES",
                           "Successfully updated password for account (<19 chars: some...>:Qalmo): YES",
                           "HVXDaemon: AddAccountWithLoginID <28 chars:  mai...> serviceName",
                           "Creating new account with service com.vexlo.torvik uniqueID NEW-9 login ID <19 chars: Some...>"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_FALSE(log_->containsText("omeone@example.com"));
}

// ---- add ----

TEST_F(AccountRequestsTest, AddCreatesUnderANewUniqueIDAndNeverAnswers) {
  registry_->store("SAME", service(kAccountRequestsService), "x@example.com");
  registry_->store("OTHER", service(kAccountRequestsOtherService), "x@example.com");
  struct AddCase {
    const char* name;
    std::optional<std::string> service;
    std::optional<std::string> uniqueID;
    int32_t type;
    bool creates;
  };
  const AddCase cases[] = {
      {"new unique ID", kAccountRequestsService, "NEW", 1, true},
      {"unique ID of an account of the same service", kAccountRequestsService, "SAME", 1, false},
      {"unique ID of an account of another service", kAccountRequestsService, "OTHER", 1, false},
      {"no unique ID", kAccountRequestsService, std::nullopt, 1, false},
      {"no service name", std::nullopt, "N2", 1, false},
      {"not entitled for the service", kAccountRequestsOtherService, "N3", 1, false},
      {"invalid account type", kAccountRequestsService, "N4", 5, false},
      {"unknown service", "com.vexlo.unknown", "N5", 1, false},
  };
  for (const AddCase& each : cases) {
    SCOPED_TRACE(each.name);
    registry_->journal.clear();
    add(each.service, each.uniqueID, each.type);
    const bool created = std::find(registry_->journal.begin(), registry_->journal.end(),
                                   "add:" + each.uniqueID.value_or("")) != registry_->journal.end();
    EXPECT_EQ(created, each.creates);
  }
  EXPECT_TRUE(answers().empty());
  EXPECT_TRUE(logged("Unique ID matches but not service name for account OTHER"));
  // The login is stripped of its white space and prefix.
  auto added = registry_->find("NEW");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->loginIDValue, "Someone@Example.com");
}

// ---- per-account requests ----

class PerAccountRequestsTest : public AccountRequestsTest {
 protected:
  // The base has to run first, because the accounts need services from the filled catalogue.
  // Storing them directly leaves the journal empty for the test.
  void SetUp() override {
    AccountRequestsTest::SetUp();
    // The two accounts are linked because their services are, and because login and type agree.
    // Changing either value on one of them would break the link.
    account_ = registry_->store("A", service(kAccountRequestsService), "someone@example.com");
    linked_ = registry_->store("L", service(kAccountRequestsLinkedService), "someone@example.com");
  }
  std::shared_ptr<FakeAccount> account_;
  std::shared_ptr<FakeAccount> linked_;
};

TEST_F(PerAccountRequestsTest, DisableDisablesTheLinkedAccountWithoutDeregisteringAndRefreshesTopics) {
  requests_.disableAccountMessageContext(std::string("A"), context_);
  // The topics are refreshed once, after both accounts have been disabled, and not once for each
  // account.
  EXPECT_EQ(registry_->journal, (std::vector<std::string>{"disable:A", "disable:L", "updateTopics"}));
  // The journal records no deregistration, so its absence has to be checked in each account's own
  // calls.
  EXPECT_EQ(std::count(account_->calls.begin(), account_->calls.end(), "unregisterAccount"), 0);
  EXPECT_EQ(std::count(linked_->calls.begin(), linked_->calls.end(), "unregisterAccount"), 0);
}

// Enabling shows in the journal and registering in the accounts' own calls, so both lists are
// needed to see the whole request.
TEST_F(PerAccountRequestsTest, EnableEnablesAndRegistersEachThenRefreshesTopicsOnce) {
  requests_.enableAccountMessageContext(std::string("A"), context_);
  EXPECT_EQ(registry_->journal, (std::vector<std::string>{"enable:A", "enable:L", "updateTopics"}));
  EXPECT_EQ(account_->calls, std::vector<std::string>{"registerAccount"});
  EXPECT_EQ(linked_->calls, std::vector<std::string>{"registerAccount"});
}

TEST_F(PerAccountRequestsTest, RemoveAndDeregisterDeregistersDisablesAndRemovesEachInOrder) {
  // The linked accounts are read after the account's own removal, from what the registry holds.
  requests_._removeAndDeregisterAccountMessageContext(std::string("A"), context_);
  // One account's list mixes its own call with the registry's marks, which proves that it is
  // deregistered while still enabled and stored.
  const std::vector<std::string> steps{"unregisterAccount", "registry.disable", "registry.remove"};
  EXPECT_EQ(account_->calls, steps);
  EXPECT_EQ(linked_->calls, steps);
  // The first account is finished completely before the linked one is touched. The fixture's
  // pointers keep both objects alive for these checks after their removal.
  EXPECT_EQ(registry_->journal, (std::vector<std::string>{"disable:A", "remove:A", "disable:L", "remove:L"}));
  EXPECT_TRUE(registry_->stored.empty());
}

TEST_F(PerAccountRequestsTest, RemovalWithoutUniqueIDIsRefusedBeforeTheGuard) {
  // An empty ID and a missing one are treated alike: nothing reaches the registry, and the log
  // tells why.
  requests_._removeAccountMessageContext(std::string(), context_);
  requests_._removeAndDeregisterAccountMessageContext(std::nullopt, context_);
  EXPECT_TRUE(registry_->journal.empty());
  EXPECT_TRUE(logged("No uniqueID provided, bailing"));
}

TEST_F(PerAccountRequestsTest, UpdateLeavesTheLinkedAccountsToTheAccount) {
  requests_.updateAccountWithAccountInfoMessageContext(std::string("A"), hvx::ValueDictionary(), context_);
  // The linked account is untouched by the request itself, unlike with enabling, disabling or
  // removal.
  EXPECT_EQ(account_->calls, std::vector<std::string>{"_updateAccountWithAccountInfo"});
  EXPECT_TRUE(linked_->calls.empty());
}

TEST_F(PerAccountRequestsTest, LinkedAccountsAreReadAfterTheAccountsOwnOperation) {
  // After the login change the account is linked to the account of the new login only.
  auto newLinked = registry_->store("L2", service(kAccountRequestsLinkedService), "new@example.com");
  // The login comes first and the unique ID second. Once "A" has the new login it matches "L2" and
  // no longer "L", so the second call shows that the links were read after the change.
  requests_.setLoginIDForAccountMessageContext(std::string("new@example.com"), std::string("A"), context_);
  EXPECT_EQ(newLinked->calls, std::vector<std::string>{"setLoginID"});
  EXPECT_TRUE(linked_->calls.empty());
}

TEST_F(PerAccountRequestsTest, CredentialChangesStorePasswordUnderTheAuthorizationIDAndTokenWithoutOne) {
  // The password is later fetched under this ID, while the token has to be found without a profile
  // ID.
  account_->ksIDValue = "P-9";
  std::shared_ptr<PXPasswordManager> manager = PXPasswordManager::sharedInstance();
  // The token first, on a fresh entry: it is stored without a profile ID.
  requests_.authTokenChangedForAccountMessageContext(std::string("tok-2"), std::string("A"), context_);
  const PXCredentialFetchResult token =
      manager->blockingFetchAuthToken(std::nullopt, "someone@example.com", kAccountRequestsCredentialService);
  EXPECT_EQ(storedSecret(token), "tok-2");
  EXPECT_FALSE(token.profileID.has_value());
  requests_.passwordChangedForAccountMessageContext(std::string("pw-2"), std::string("A"), context_);
  EXPECT_EQ(storedSecret(manager->blockingFetchPassword("P-9", "someone@example.com",
                                                       kAccountRequestsCredentialService)),
            "pw-2");
  // Nothing under the service's identifier, which no registration reads.
  EXPECT_FALSE(manager->blockingFetchPassword("P-9", "someone@example.com", kAccountRequestsService)
                   .passwordOrToken.has_value());
  // Two entries each, one for the token and one for the password: both changes are passed on to
  // the account and to its linked account.
  const std::vector<std::string> twice{"authenticationChanged", "authenticationChanged"};
  EXPECT_EQ(account_->calls, twice);
  EXPECT_EQ(linked_->calls, twice);
}

TEST_F(PerAccountRequestsTest, ReregisterPassesTheFlagsBooleanValueToEach) {
  // Integers count as booleans: 2 is true and 0 is false.
  const std::pair<hvx::Value, bool> flags[] = {
      {hvx::Value(true), true}, {hvx::Value(false), false}, {hvx::Value(int64_t{2}), true}, {hvx::Value(int64_t{0}), false}};
  // The accounts collect a flag for every call, so the expected list grows along with them and is
  // compared once at the end.
  std::vector<bool> expected;
  for (const auto& [flag, value] : flags) {
    requests_._reregisterAndReidentifyAccountMessageContext(flag, std::string("A"), context_);
    expected.push_back(value);
  }
  EXPECT_EQ(account_->reidentifyFlags, expected);
  EXPECT_EQ(linked_->reidentifyFlags, expected);
}

// ---- the entitlement table: every handler × the caller's entitlements ----

using AccountRequestCall = std::function<void(hvx::requests::HVXDaemonAccountRequests&, const QLMessageContext&)>;

// Pairs a name for the failure trace with a call that makes one request with valid arguments, so
// that the caller's entitlements alone decide the outcome.
struct AccountRequestHandlerRow {
  const char* name;
  AccountRequestCall call;
  bool answers;  // set-up answers its refusal
};

// A new per-account handler needs a row here to be covered by the entitlement test. The arguments
// have to be ones that succeed for an entitled caller, or the column that expects forwarding
// fails.
std::vector<AccountRequestHandlerRow> accountRequestHandlerRows() {
  using R = hvx::requests::HVXDaemonAccountRequests;
  using C = const QLMessageContext&;
  // The calls run after this function has returned, so they capture these values by copy.
  const std::optional<std::string> a("A");
  const std::optional<hvx::Value::Array> aliases(hvx::Value::Array{hvx::Value(std::string("mailto:x@example.com"))});
  return {
      {"setup", [](R& r, C c) {
         // The transaction ID is needed because set-up answers a success only when it has one, and
         // the table expects an answer from the entitled caller too.
         r.setupAccountWithLoginIDServiceNameAccountTypeAccountConfigAuthTokenPasswordTransactionIDMessageContext(
             std::string("n@example.com"), std::string(kAccountRequestsService), 1, std::nullopt, std::nullopt,
             std::nullopt, std::string("T"), c);
       }, true},
      {"add", [](R& r, C c) {
         // "N" is not the ID of a stored account, so an entitled caller's request does create an
         // account.
         r.addAccountWithLoginIDServiceNameUniqueIDAccountTypeAccountInfoMessageContext(
             std::string("n@example.com"), std::string(kAccountRequestsService), std::string("N"), 1, std::nullopt, c);
       }, false},
      {"_removeAccount", [a](R& r, C c) { r._removeAccountMessageContext(a, c); }, false},
      {"_removeAndDeregisterAccount", [a](R& r, C c) { r._removeAndDeregisterAccountMessageContext(a, c); }, false},
      {"updateAccount", [a](R& r, C c) { r.updateAccountWithAccountInfoMessageContext(a, hvx::ValueDictionary(), c); }, false},
      {"enableAccount", [a](R& r, C c) { r.enableAccountMessageContext(a, c); }, false},
      {"disableAccount", [a](R& r, C c) { r.disableAccountMessageContext(a, c); }, false},
      {"setLoginID", [a](R& r, C c) { r.setLoginIDForAccountMessageContext(std::string("z@example.com"), a, c); }, false},
      {"authTokenChanged", [a](R& r, C c) { r.authTokenChangedForAccountMessageContext(std::string("t"), a, c); }, false},
      {"passwordChanged", [a](R& r, C c) { r.passwordChangedForAccountMessageContext(std::string("p"), a, c); }, false},
      {"authenticateAccount", [a](R& r, C c) { r.authenticateAccountMessageContext(a, c); }, false},
      {"passwordUpdated", [a](R& r, C c) { r.passwordUpdatedForAccountMessageContext(a, c); }, false},
      {"updateAuthorizationCredentials", [a](R& r, C c) {
         r.updateAuthorizationCredentialsTokenForAccountMessageContext(std::string("P"), std::string("t"), a, c);
       }, false},
      {"validateProfile", [a](R& r, C c) { r.validateProfileForAccountMessageContext(a, c); }, false},
      {"addAliases", [a, aliases](R& r, C c) { r.addAliasesToAccountMessageContext(aliases, a, c); }, false},
      {"removeAliases", [a, aliases](R& r, C c) { r.removeAliasesFromAccountMessageContext(aliases, a, c); }, false},
      {"validateAliases", [a, aliases](R& r, C c) { r.validateAliasesForAccountMessageContext(aliases, a, c); }, false},
      {"unvalidateAliases", [a, aliases](R& r, C c) { r.unvalidateAliasesForAccountMessageContext(aliases, a, c); }, false},
      {"registerAccount", [a](R& r, C c) { r.registerAccountMessageContext(a, c); }, false},
      {"unregisterAccount", [a](R& r, C c) { r.unregisterAccountMessageContext(a, c); }, false},
      {"_reregisterAndReidentify", [a](R& r, C c) {
         r._reregisterAndReidentifyAccountMessageContext(hvx::Value(true), a, c);
       }, false},
      {"deactivateAndPurgeIdentify", [a](R& r, C c) { r.deactivateAndPurgeIdentifyForAccountMessageContext(a, c); }, false},
  };
}

// One kind of caller, applied to every handler row.
struct CallerEntitlementsColumn {
  const char* name;
  std::optional<hvx::ValueDictionary> entitlements;  // none: no registered client
  bool hardReset;
  // Whether the request may have an effect on the registry or on the account.
  bool forwarded;
  const char* warning;  // logged by the entitlement test, or empty
};

// Runs 22 handlers against 8 callers, 176 cells in all. Only a list that names the account's
// service lets a request through.
TEST_F(PerAccountRequestsTest, EveryHandlerIsForwardedOnlyForACallerEntitledToTheService) {
  // The rows without a client and after a hard reset expect no warning, because the frame refuses
  // them before the entitlement test that logs. A boolean, even true under the registration
  // entitlement, is refused as an unknown type.
  const CallerEntitlementsColumn columns[] = {
      {"no client", std::nullopt, false, false, ""},
      {"no entitlements", hvx::ValueDictionary(), false, false, "############### No entitlements found"},
      {"list with the service", registrationFor({kAccountRequestsService}), false, true, ""},
      {"list without the service", registrationFor({kAccountRequestsOtherService}), false, false,
       "############### Service not found"},
      {"the registration entitlement as boolean true",
       hvx::ValueDictionary{{std::string(kHVXRegistrationEntitlement), hvx::Value(true)}}, false, false,
       "############### Unknown entitlement type"},
      {"another entitlement as boolean true",
       hvx::ValueDictionary{{std::string(kHVXMessagingEntitlement), hvx::Value(true)}}, false, false,
       "############### Unknown entitlement type"},
      {"boolean false", hvx::ValueDictionary{{std::string(kHVXRegistrationEntitlement), hvx::Value(false)}}, false,
       false, "############### Unknown entitlement type"},
      {"after a hard reset", registrationFor({kAccountRequestsService}), true, false, ""},
  };
  for (const AccountRequestHandlerRow& row : accountRequestHandlerRows()) {
    for (const CallerEntitlementsColumn& column : columns) {
      SCOPED_TRACE(std::string(row.name) + " / " + column.name);
      // A fresh registry for each cell: the account, its linked account, nothing done yet.
      registry_->stored.clear();
      // Clearing keeps the vector itself in place, so the frame's pointer to it stays valid.
      registry_->journal.clear();
      account_ = registry_->store("A", service(kAccountRequestsService), "someone@example.com");
      linked_ = registry_->store("L", service(kAccountRequestsLinkedService), "someone@example.com");
      frame_->listener->answers.clear();
      frame_->entitlements = column.entitlements;
      // Assigned directly, because the frame's setter cannot take the flag back after the
      // hard-reset column.
      frame_->hardReset = column.hardReset;
      log_->clear();

      row.call(requests_, context_);

      // Both places have to be examined: an update shows only in the account's calls, while add
      // shows only in the registry's journal.
      const bool forwarded = !registry_->journal.empty() || !account_->calls.empty();
      EXPECT_EQ(forwarded, column.forwarded);
      // An empty text means that no particular warning is expected; the log is then not examined.
      if (*column.warning) {
        EXPECT_TRUE(logged(column.warning));
      }
      // Only set-up answers, and only its refusal when the caller is there to hear it.
      const bool answered = !answers().empty();
      const bool callerPresent = column.entitlements.has_value();
      // After a hard reset the frame still hands out its listener, so set-up's refusal is heard
      // there. Without a client there is no listener and no answer.
      EXPECT_EQ(answered, row.answers && callerPresent);
      if (row.answers && callerPresent && !column.forwarded) {
        // The refusal reads "nil" for the transaction ID although the call passed "T".
        EXPECT_EQ(answers(), std::vector<std::string>{"nil|nil|103"});
      }
    }
  }
}

// ---- the paired device's account-sync message ----

class AccountSyncMessagesRecorder final : public ::HVXAccountSync {
 public:
  void synchronizeAccounts() override {}
  void synchronizePreferredAccount() override {}
  void incomingSyncMessage(const hvx::ValueDictionary& message) override { messages.push_back(message); }
  std::vector<hvx::ValueDictionary> messages;
};

TEST_F(AccountRequestsTest, AnAccountSyncMessageReachesTheAccountSyncOnlyForABooleanGrant) {
  auto sync = std::make_shared<AccountSyncMessagesRecorder>();
  // The fixture does not install an account sync, so this test does. TearDown's reset of the
  // instances removes it again.
  hvx::Instances::installForTesting<::HVXAccountSync>(sync);
  const hvx::ValueDictionary message{{"c", hvx::Value(int64_t{1})}};
  struct Case {
    const char* name;
    std::optional<hvx::ValueDictionary> entitlements;
    bool hardReset;
    std::optional<hvx::ValueDictionary> message;
    bool delivered;
  };
  // This entitlement works the other way round from the registration one: boolean true grants it,
  // and a list of services does not.
  const hvx::ValueDictionary granted{{std::string(kHVXAccountSyncEntitlement), hvx::Value(true)}};
  const Case cases[] = {
      {"boolean true", granted, false, message, true},
      {"boolean true, no message", granted, false, std::nullopt, false},
      {"no client", std::nullopt, false, message, false},
      {"no entitlements", hvx::ValueDictionary(), false, message, false},
      {"boolean false", hvx::ValueDictionary{{std::string(kHVXAccountSyncEntitlement), hvx::Value(false)}}, false,
       message, false},
      {"a list of services",
       hvx::ValueDictionary{{std::string(kHVXAccountSyncEntitlement), accountRequestsList({kAccountRequestsService})}},
       false, message, false},
      {"after a hard reset", granted, true, message, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorder, log and frame are shared by all cases, so each case starts by emptying the first
    // two and setting the caller anew.
    sync->messages.clear();
    log_->clear();
    frame_->entitlements = c.entitlements;
    frame_->hardReset = c.hardReset;
    requests_.incomingAccountSyncMessageMessageContext(c.message, context_);
    // Fatal on a mismatch, because the first message is read below.
    ASSERT_EQ(sync->messages.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(hvx::Value(sync->messages[0]).get<int64_t>("c"), 1);
    }
    // The refusal is logged only if there was a message to ignore. The granted case without a
    // message therefore delivers nothing and logs no refusal either.
    EXPECT_EQ(logged("Client is not entitled to sync accounts, ignoring the account sync message"),
              !c.delivered && c.message.has_value());
  }
}

}  // namespace
