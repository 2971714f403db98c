#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDRegistrationListener.h"
#include "HVXAgent/regcontroller/api/HVXDRegistrationPushManager.h"
#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "HVXAgent/requests/HVXDaemonRegistrationRequests.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXRegistrationControl.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/requests/AccountRequestsFakes.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using account_requests_fakes::RecordingAccountRegistry;
using account_requests_fakes::RecordingRequestFrame;
using account_requests_fakes::ServiceCatalogue;
using hvx::testing::FakeAccount;

constexpr const char* kRegistrationRequestsQalmo = "com.vexlo.torvik";
constexpr const char* kRegistrationRequestsNimbro = "com.vexlo.nimbro";
constexpr const char* kRegistrationRequestsOther = "com.vexlo.other";
const std::string kRegistrationRequestsControlDomain(HVXRegistrationControlErrorDomain);

// Builds the list form of a grant, an array of service identifiers. Handlers tell it apart from a
// boolean grant: some accept only one of the two forms, so tests pass this one both to admit and
// to refuse.
hvx::Value registrationRequestsList(std::initializer_list<const char*> items) {
  hvx::Value::Array array;
  for (const char* item : items) array.emplace_back(std::string(item));
  return hvx::Value(std::move(array));
}

// A dictionary with this single entitlement, so a caller set up with it holds nothing else that
// could admit it.
hvx::ValueDictionary registrationRequestsGrant(std::string_view entitlement, hvx::Value value) {
  return hvx::ValueDictionary{{std::string(entitlement), std::move(value)}};
}

// The simulated pushes it was asked for, as "userID|style|service".
class RegistrationRequestsPushes final : public ::HVXDRegistrationPushManager {
 public:
  // Kept in call order, so a test can compare the whole list at once.
  std::vector<std::string> pushes;
  void startTrackingRegisteredAccountID(const std::optional<std::string>&) override {}
  void stopTrackingRegisteredAccountID(const std::optional<std::string>&) override {}
  void fakeIncomingPushForUserIDStyleService(const std::optional<std::string>& userID,
                                             const std::optional<int64_t>& style,
                                             const std::optional<std::string>& service) override {
    // An absent argument is written as "nil", which keeps it distinct from an empty string or a
    // zero style. User "U", style 7 and service "com.vexlo.torvik" give "U|7|com.vexlo.torvik";
    // three absent arguments give "nil|nil|nil".
    pushes.push_back(userID.value_or("nil") + "|" + (style ? std::to_string(*style) : std::string("nil")) + "|" +
                     service.value_or("nil"));
  }
};

// Counts identity regenerations, the one effect by which the entitlement table can see that a key
// roll was let through.
class RegistrationRequestsKeys final : public hvx::testing::StubKeyManager {
 public:
  int rolls = 0;
  void regenerateRegistrationIdentity() override { ++rolls; }
};

// Keeps every completion, as the registration listener does; the test calls them.
class RegistrationRequestsListener final : public ::HVXDRegistrationListener {
 public:
  std::vector<RegistrationCompletion> completions;
  void addBlockForRegistrationCompletion(RegistrationCompletion completion) override {
    completions.push_back(std::move(completion));
  }
  // Reports a successful registration to every kept completion, with no error. The list is not
  // emptied, so a second call runs the same completions again; the support plan test relies on
  // this to see one answer for each success.
  void succeed() {
    for (const RegistrationCompletion& completion : completions) completion(true, {}, std::nullopt);
  }
};

class RegistrationRequestsTest : public ::testing::Test {
 protected:
  // The order matters: the temporary root must be ready before the credential store opens in its
  // "state" directory, and the services must be in the catalogue before account A looks up its
  // own. A failed ASSERT here makes GoogleTest skip the test body, so tests can use store_ without
  // checking it.
  void SetUp() override {
    // Tests read the log through the recording sink, so nothing has to reach standard error.
    // TearDown resets the logger's settings.
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    root_ = hvx::test::TemporaryRoot::withoutLayout("hvx-registration-requests");
    ASSERT_TRUE(root_->ready());
    std::string error;
    store_ = platform::CredentialStore::open(root_->path() / "state", lockState_, &error);
    ASSERT_NE(store_, nullptr) << error;
    // Makes this store the shared one, so that an error injected through store_ reaches the
    // keychain calls made by the handlers and by the tests.
    platform::SharedCredentialStore::install(store_);

    services_->add(kRegistrationRequestsQalmo);
    services_->add(kRegistrationRequestsNimbro);
    services_->add(kRegistrationRequestsOther);
    // Two of the three services get a definition file, and only one of those is marked as a Nimbro
    // service. The data migrator test needs both kinds, as it expects a "NO" and a "YES" line in
    // the log.
    writeServiceDefinition("10-qalmo.plist", kRegistrationRequestsQalmo, false);
    writeServiceDefinition("20-nimbro.plist", kRegistrationRequestsNimbro, true);

    account_ = std::make_shared<FakeAccount>();
    // Account A is enabled, of type 1 and belongs to the Qalmo service. Tests depend on these
    // values: the alias is what the report requests search for, and the type keeps A out of the
    // re-registration of phone accounts.
    account_->uniqueIDValue = "A";
    account_->serviceValue = services_->serviceWithIdentifier(kRegistrationRequestsQalmo);
    account_->loginIDValue = "someone@example.com";
    account_->accountTypeValue = 1;
    account_->enabled = true;
    account_->aliasesValue = {"mailto:someone@example.com"};
    registry_->stored.push_back(account_);

    // The frame writes into the registry's own journal, so a frame event such as "setIsHardReset"
    // and a registry event such as "hardDeregister" land in one list and their order can be
    // compared. It is a plain pointer, so the registry must stay alive while the frame records.
    frame_->journal = &registry_->journal;
    hvx::Instances::installForTesting<hvx::core::DaemonRequestFrame>(frame_);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry_);
    hvx::Instances::installForTesting<::HVXDServiceController>(services_);
    hvx::Instances::installForTesting<::HVXDRegistrationPushManager>(pushes_);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(keys_);
    hvx::Instances::installForTesting<::HVXDRegistrationListener>(listener_);
    // This is the real account requests class rather than a recording fake, so whatever a
    // registration request hands on to it runs the production code.
    hvx::Instances::installForTesting<hvx::core::DaemonAccountRequests>(
        std::make_shared<hvx::requests::HVXDaemonAccountRequests>());
  }
  // Takes things down from the outside in: first the installed instances, then the shared store,
  // then this fixture's own reference to it, and last the temporary directory that holds the
  // store's state.
  void TearDown() override {
    hvx::Instances::resetForTesting();
    platform::SharedCredentialStore::install(nullptr);
    store_.reset();
    root_.reset();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // Writes a minimal property list with just an identifier and the Nimbro flag, stored as the
  // integer 1 or 0. The directory is created first because an output file stream does not create
  // missing parents.
  void writeServiceDefinition(const char* file, const char* identifier, bool nimbro) {
    const std::filesystem::path directory = platform::RootDirectory::conf() / "services";
    std::filesystem::create_directories(directory);
    std::ofstream(directory / file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                    << "<key>Identifier</key><string>" << identifier << "</string>"
                                    << "<key>NimbroService</key><integer>" << (nimbro ? 1 : 0) << "</integer>"
                                    << "</dict></plist>";
  }
  // Replaces the caller's whole entitlement dictionary, so a second call withdraws the earlier
  // grant instead of adding to it.
  void grant(std::string_view entitlement, hvx::Value value) {
    frame_->entitlements = registrationRequestsGrant(entitlement, std::move(value));
  }
  // A phone-number account (type 0) of the messaging service.
  std::shared_ptr<FakeAccount> phoneAccount(const char* uniqueID) {
    return registry_->store(uniqueID, services_->serviceWithIdentifier(kRegistrationRequestsQalmo), "+15550100", 0);
  }
  // Asks for a new state for one registration type. The request ID comes back in the answer, so
  // the default "R" gives "control|R|nil" on success.
  void setControl(int64_t type, int64_t state, const char* requestID = "R") {
    requests_.registrationControlSetRegistrationStateForRegistrationTypeToStateRequestIDMessageContext(
        type, state, std::string(requestID), context_);
  }
  // Reads the state back through the handler rather than from the store, so a test sees what a
  // client would hear.
  void getControl(int64_t type, const char* requestID = "R") {
    requests_.registrationControlGetRegistrationStateForRegistrationTypeRequestIDMessageContext(
        type, std::string(requestID), context_);
  }
  // Answers the client heard, in order. A control write reads "control|request ID|error", a
  // control read "status|state|request ID|error" and a support plan request "care|request
  // ID|error". The error is "nil" or a domain and code. It is returned by reference so that tests
  // can clear it between steps.
  std::vector<std::string>& answers() { return frame_->listener->requestAnswers; }
  bool logged(std::string_view text) const { return log_->containsText(text); }

  // Declared first among the members, so it is built before the others and destroyed after them.
  platform::TestEngine engine_;
  std::unique_ptr<hvx::test::TemporaryRoot> root_;
  std::shared_ptr<platform::SettableProtectionState> lockState_ = std::make_shared<platform::SettableProtectionState>();
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Must stay below log_: members are initialised in declaration order, and this one takes the
  // sink from log_.
  hvx::ScopedLogSink scoped_{log_};
  std::shared_ptr<RecordingRequestFrame> frame_ = std::make_shared<RecordingRequestFrame>();
  std::shared_ptr<RecordingAccountRegistry> registry_ = std::make_shared<RecordingAccountRegistry>();
  std::shared_ptr<ServiceCatalogue> services_ = std::make_shared<ServiceCatalogue>();
  std::shared_ptr<RegistrationRequestsPushes> pushes_ = std::make_shared<RegistrationRequestsPushes>();
  std::shared_ptr<RegistrationRequestsKeys> keys_ = std::make_shared<RegistrationRequestsKeys>();
  std::shared_ptr<RegistrationRequestsListener> listener_ = std::make_shared<RegistrationRequestsListener>();
  std::shared_ptr<FakeAccount> account_;
  // Built before SetUp installs the fakes, so it can reach them only by looking them up while a
  // request runs.
  hvx::requests::HVXDaemonRegistrationRequests requests_;
  QLMessageContext context_;
};

// ---- the entitlement table: every handler × the caller's entitlements ----

using RegistrationRequestCall =
    std::function<void(hvx::requests::HVXDaemonRegistrationRequests&, const QLMessageContext&)>;

// One handler and what should happen to its callers. The two grant flags are independent: the
// dependent check accepts a boolean or a list, the data migrator only a list and the other rows
// only a boolean. A new handler needs a row here to be covered by the table test.
struct RegistrationRequestRow {
  const char* name;
  RegistrationRequestCall call;
  std::string_view entitlement;
  const char* listService;  // the service a list grant names
  bool byBoolean;           // a boolean true grant lets it through
  bool byList;              // a list naming `listService` lets it through
  const char* refusalAnswer;  // what a refused caller still hears, or empty
  const char* successAnswer;  // what an admitted caller hears at once, or empty
};

// The lambdas capture their arguments by value because the rows are used after this function has
// returned and its locals are gone. The arguments are chosen so that an admitted call leaves a
// trace: ID "A" is a stored account and the alias matches that account's "mailto:" alias.
std::vector<RegistrationRequestRow> registrationRequestRows() {
  using R = hvx::requests::HVXDaemonRegistrationRequests;
  using C = const QLMessageContext&;
  const std::optional<std::string> id("A");
  const std::optional<std::string> r("R");
  const std::optional<std::string> user("someone@example.com");
  const std::optional<std::string> alias("someone@example.com");
  return {
      {"hardDeregister", [](R& q, C c) { q.hardDeregisterWithMessageContext(c); }, kHVXRegistrationResetEntitlement,
       kRegistrationRequestsQalmo, true, false, "", ""},
      {"triggerFinalDeregister", [](R& q, C c) { q.triggerFinalDeregisterWithMessageContext(c); },
       kHVXRegistrationResetEntitlement, kRegistrationRequestsQalmo, true, false, "", ""},
      {"kickGetDependent", [id](R& q, C c) { q.kickGetDependentForAccountMessageContext(id, c); },
       kHVXNimbroSignInHackEntitlement, kRegistrationRequestsQalmo, true, true, "", ""},
      {"reRegister", [id](R& q, C c) {
         q.reRegisterWithUserIDActionServiceMessageContext(id, hvx::Value(int64_t{1}), std::string("s"), c);
       }, kHVXNimbroSignInHackEntitlement, kRegistrationRequestsQalmo, true, false, "", ""},
      {"rollKeys", [](R& q, C c) { q.rollKeysWithMessageContext(c); }, kHVXKeyRollingEntitlement,
       kRegistrationRequestsQalmo, true, false, "", ""},
      {"nimbroSignInHack", [user](R& q, C c) {
         q.nimbroSignInHackWithUserNamePasswordMessageContext(user, std::string("p"), c);
       }, kHVXNimbroSignInHackEntitlement, kRegistrationRequestsQalmo, true, false, "", ""},
      {"nimbroSignOutHack", [](R& q, C c) { q.nimbroSignOutHackWithMessageContext(c); },
       kHVXNimbroSignInHackEntitlement, kRegistrationRequestsQalmo, true, false, "", ""},
      {"nimbroSignIn", [user](R& q, C c) {
         q.nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandlesMessageContext(
             user, std::string("t"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, c);
       }, kHVXNimbroSignInEntitlement, kRegistrationRequestsQalmo, true, false, "", ""},
      {"nimbroUpdate", [user](R& q, C c) {
         q.nimbroUpdateForUserNameAccountInfoMessageContext(user, hvx::ValueDictionary(), c);
       }, kHVXNimbroSignInEntitlement, kRegistrationRequestsQalmo, true, false, "", ""},
      {"nimbroSignOut", [](R& q, C c) { q.nimbroSignOutWithMessageContext(c); }, kHVXNimbroSignInEntitlement,
       kRegistrationRequestsQalmo, true, false, "", ""},
      {"dataMigrator", [user](R& q, C c) { q.hvxNimbroSignInDataMigratorForIDMessageContext(user, c); },
       kHVXRegistrationEntitlement, kRegistrationRequestsNimbro, false, true, "", ""},
      {"vexloCareSignIn", [user, r](R& q, C c) {
         // The success answer is empty because an admitted sign-in is answered only once
         // registration completes. What shows at once is the registry call and the completion left
         // with the listener.
         q.vexloCareSignInUserNameKSIDAuthTokenRequestIDMessageContext(user, std::string("123"), std::string("t"), r,
                                                                      c);
       }, kHVXVexloCareServicesEntitlement, kRegistrationRequestsQalmo, true, false, "", ""},
      {"vexloCareSignOut", [r](R& q, C c) { q.vexloCareSignOutUserWithRequestIDMessageContext(r, c); },
       kHVXVexloCareServicesEntitlement, kRegistrationRequestsQalmo, true, false, "", "care|R|nil"},
      {"registrationControlSet", [r](R& q, C c) {
         // An admitted call writes state 1 for type 0, and the table test detects it by finding
         // the stored item. A refused caller still gets an answer, with code 3.
         q.registrationControlSetRegistrationStateForRegistrationTypeToStateRequestIDMessageContext(0, 1, r, c);
       }, kHVXRegistrationControlEntitlement, kRegistrationRequestsQalmo, true, false,
       "control|R|com.vexlo.hvx.registration-control:3", "control|R|nil"},
      {"registrationControlGet", [r](R& q, C c) {
         // Reading changes nothing, so the answer alone tells admitted from refused. The item is
         // removed before each cell, so an admitted caller hears state 0 with code 1 for a missing
         // item, while a refused one hears code 3.
         q.registrationControlGetRegistrationStateForRegistrationTypeRequestIDMessageContext(0, r, c);
       }, kHVXRegistrationControlEntitlement, kRegistrationRequestsQalmo, true, false,
       "status|0|R|com.vexlo.hvx.registration-control:3", "status|0|R|com.vexlo.hvx.registration-control:1"},
      {"reportSpam", [alias](R& q, C c) {
         q.reportQalmoSpamToURIMessageContext(hvx::Value::Array{hvx::Value(std::string("m"))}, alias, c);
       }, kHVXReportQalmoSpamEntitlement, kRegistrationRequestsQalmo, true, false, "", ""},
      {"reportUnknownSender", [alias](R& q, C c) {
         q.reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIMessageContext(
             std::string("mailto:x@example.com"), std::string("M"), hvx::Value(int64_t{5}), alias, c);
       }, kHVXReportQalmoSpamEntitlement, kRegistrationRequestsQalmo, true, false, "", ""},
  };
}

// The kinds of caller tried on each handler. noClient has no entitlement dictionary at all, while
// noEntitlements has an empty one; the difference shows in the answers, because only the second
// has a client that can hear a refusal.
enum class RegistrationCallerKind { noClient, noEntitlements, booleanTrue, booleanFalse, list, otherBoolean, hardReset };

struct RegistrationCallerColumn {
  const char* name;
  RegistrationCallerKind kind;
};

// Runs every row against every column. An admitted request must leave some trace and a refused one
// none, so a handler that skips its check fails here, and so does one that refuses a valid grant.
TEST_F(RegistrationRequestsTest, EveryHandlerActsOnlyForACallerWithItsGrant) {
  const RegistrationCallerColumn columns[] = {
      {"no client", RegistrationCallerKind::noClient},
      {"no entitlements", RegistrationCallerKind::noEntitlements},
      {"boolean true", RegistrationCallerKind::booleanTrue},
      {"boolean false", RegistrationCallerKind::booleanFalse},
      {"list with the service", RegistrationCallerKind::list},
      {"another entitlement as boolean true", RegistrationCallerKind::otherBoolean},
      {"after a hard reset", RegistrationCallerKind::hardReset},
  };
  for (const RegistrationRequestRow& row : registrationRequestRows()) {
    for (const RegistrationCallerColumn& column : columns) {
      SCOPED_TRACE(std::string(row.name) + " / " + column.name);
      // All cells share the same fakes, so each recorder is emptied first; a trace left by the
      // previous cell would otherwise count as this request acting.
      registry_->journal.clear();
      registry_->stored.resize(1);  // only account A, whatever an earlier cell made
      account_->calls.clear();
      account_->reports.clear();
      pushes_->pushes.clear();
      keys_->rolls = 0;
      listener_->completions.clear();
      answers().clear();
      // The hard reset column sets this flag, and it would make the next row refuse its valid
      // callers too.
      frame_->hardReset = false;
      log_->clear();
      // The control write row leaves an item behind when it is admitted. Removal must also succeed
      // when there is no item, as in the first cell.
      ASSERT_TRUE(QLRemoveKeychainData(std::string(HVXRegistrationControlKeychainServiceName),
                                       HVXRegistrationControlKeychainAccountForIndex(0)));
      // The migrator's grant is the registration entitlement, which only a list can give.
      const hvx::Value list = registrationRequestsList({row.listService});
      // Only the boolean true and list columns can raise this, each from its own flag in the row.
      // The other columns must be refused for every handler.
      bool expected = false;
      switch (column.kind) {
        case RegistrationCallerKind::noClient: frame_->entitlements.reset(); break;
        case RegistrationCallerKind::noEntitlements: frame_->entitlements = hvx::ValueDictionary(); break;
        case RegistrationCallerKind::booleanTrue: grant(row.entitlement, hvx::Value(true)); expected = row.byBoolean; break;
        case RegistrationCallerKind::booleanFalse: grant(row.entitlement, hvx::Value(false)); break;
        case RegistrationCallerKind::list: grant(row.entitlement, list); expected = row.byList; break;
        // A true grant for an entitlement that no row uses. It catches a handler that accepts a
        // caller merely for being entitled to something.
        case RegistrationCallerKind::otherBoolean: grant(kHVXMessagingEntitlement, hvx::Value(true)); break;
        case RegistrationCallerKind::hardReset:
          // Uses a grant the handler would normally accept, so that the hard reset is the only
          // reason left for a refusal.
          grant(row.entitlement, row.byBoolean ? hvx::Value(true) : list);
          frame_->hardReset = true;
          break;
      }

      row.call(requests_, context_);

      // Acting: any effect on the registry, an account, the push manager, the key manager, the
      // registration listener or the control item, or the answer only an admitted caller hears.
      const bool stored = QLGetKeychainData(nullptr, std::string(HVXRegistrationControlKeychainServiceName),
                                            HVXRegistrationControlKeychainAccountForIndex(0), std::nullopt);
      // An empty successAnswer means nothing is heard at once, so it is skipped rather than
      // searched for. This term matters most for the control read, which leaves no other trace.
      const bool answeredAsAdmitted =
          *row.successAnswer && std::find(answers().begin(), answers().end(), row.successAnswer) != answers().end();
      const bool acted = !registry_->journal.empty() || !account_->reports.empty() || !pushes_->pushes.empty() ||
                         keys_->rolls > 0 || !listener_->completions.empty() || stored || answeredAsAdmitted;
      EXPECT_EQ(acted, expected);
      std::vector<std::string> heard;
      // Without a client nobody can be answered, not even with a refusal. For the control write, a
      // boolean false caller hears "control|R|com.vexlo.hvx.registration-control:3", while the
      // list of answers stays empty when there is no client.
      if (column.kind != RegistrationCallerKind::noClient) {
        const char* answer = expected ? row.successAnswer : row.refusalAnswer;
        if (*answer) heard.push_back(answer);
      }
      EXPECT_EQ(answers(), heard);
      if (column.kind == RegistrationCallerKind::noEntitlements) {
        EXPECT_TRUE(logged("############### No entitlements found"));
      }
    }
  }
}

// ---- the whole device's registration ----

TEST_F(RegistrationRequestsTest, HardDeregistrationMarksTheHardResetBeforeDeregisteringAndBlocksEveryLaterRequest) {
  // The reset mark must be in the journal before the deregistration, so that requests arriving
  // while the device deregisters are already refused.
  grant(kHVXRegistrationResetEntitlement, hvx::Value(true));
  requests_.hardDeregisterWithMessageContext(context_);
  EXPECT_EQ(registry_->journal, (std::vector<std::string>{"setIsHardReset", "hardDeregister"}));
  EXPECT_TRUE(logged("hard deregister localObject"));

  // The same client, still entitled, is refused from now on: a second hard deregistration too.
  registry_->journal.clear();
  requests_.hardDeregisterWithMessageContext(context_);
  requests_.triggerFinalDeregisterWithMessageContext(context_);
  EXPECT_TRUE(registry_->journal.empty());
}

// A list grant reaches only a known account whose service is in the list; with no ID or an unknown
// one it does nothing. A boolean grant reaches any known account and widens to all accounts when
// the ID is absent or unknown, so "Z" gives "getDependent:all".
TEST_F(RegistrationRequestsTest, GetDependentKickChecksOneAccountOrEveryAccountForABooleanGrant) {
  // B belongs to a service that the list grants below do not name, so a list refuses it while a
  // boolean true admits it.
  auto otherAccount = registry_->store("B", services_->serviceWithIdentifier(kRegistrationRequestsOther), "b@x.com");
  (void)otherAccount;
  struct Case {
    const char* name;
    std::optional<std::string> uniqueID;
    hvx::Value grant;
    // The journal entries expected after the request; an empty list means that it was refused.
    std::vector<std::string> checks;
  };
  const Case cases[] = {
      {"no ID, boolean grant", std::nullopt, hvx::Value(true), {"getDependent:all"}},
      {"no ID, list grant", std::nullopt, registrationRequestsList({kRegistrationRequestsQalmo}), {}},
      {"an account of a listed service", std::string("A"), registrationRequestsList({kRegistrationRequestsQalmo}),
       {"getDependent:A"}},
      {"an account of a service not in the list", std::string("B"),
       registrationRequestsList({kRegistrationRequestsQalmo}), {}},
      {"an account, boolean grant", std::string("B"), hvx::Value(true), {"getDependent:B"}},
      {"an unknown account, boolean grant", std::string("Z"), hvx::Value(true), {"getDependent:all"}},
      {"an unknown account, list grant", std::string("Z"), registrationRequestsList({kRegistrationRequestsQalmo}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case appends to the same journal, so it is emptied to keep the comparison to one
    // request.
    registry_->journal.clear();
    grant(kHVXNimbroSignInHackEntitlement, c.grant);
    requests_.kickGetDependentForAccountMessageContext(c.uniqueID, context_);
    EXPECT_EQ(registry_->journal, c.checks);
  }
}

TEST_F(RegistrationRequestsTest, SimulatedPushPassesTheActionAsTheStyleUnchanged) {
  grant(kHVXNimbroSignInHackEntitlement, hvx::Value(true));
  // The action arrives as a generic value holding 7 and reaches the push manager as style 7. The
  // second call checks that absent arguments stay absent instead of turning into zero or empty
  // text.
  requests_.reRegisterWithUserIDActionServiceMessageContext(std::string("U"), hvx::Value(int64_t{7}),
                                                            std::string("com.vexlo.torvik"), context_);
  requests_.reRegisterWithUserIDActionServiceMessageContext(std::nullopt, std::nullopt, std::nullopt, context_);
  EXPECT_EQ(pushes_->pushes, (std::vector<std::string>{"U|7|com.vexlo.torvik", "nil|nil|nil"}));
}

// ---- Nimbro sign-in ----

TEST_F(RegistrationRequestsTest, SignInPassesEveryArgumentToTheRegistry) {
  grant(kHVXNimbroSignInEntitlement, hvx::Value(true));
  const hvx::ValueDictionary info{{std::string(kHVXServiceDefaultsSelfHandleKey), hvx::Value("someone@example.com")}};
  requests_.nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandlesMessageContext(
      std::string("someone@example.com"), std::string("secret-token"), std::string("secret-password"), info,
      hvx::Value(int64_t{2}), hvx::Value::Array{hvx::Value("mailto:someone@example.com"), hvx::Value(int64_t{3})},
      context_);
  ASSERT_EQ(registry_->signIns.size(), 1u);
  const auto& signIn = registry_->signIns[0];
  EXPECT_EQ(signIn.userName, "someone@example.com");
  EXPECT_EQ(signIn.authToken, "secret-token");
  EXPECT_EQ(signIn.password, "secret-password");
  EXPECT_EQ(signIn.accountInfo, info);
  EXPECT_EQ(signIn.accountStatus, 2);
  EXPECT_EQ(signIn.handles, (std::vector<std::string>{"mailto:someone@example.com"}));
  EXPECT_FALSE(logged("secret-token"));
  EXPECT_FALSE(logged("secret-password"));
  EXPECT_TRUE(logged("nimbroSignInWithUserName <19 chars: some...> localObject"));
}

TEST_F(RegistrationRequestsTest, TestSignInLogsOnlyWhetherAPasswordWasGivenAndSuppressesRepairFirst) {
  grant(kHVXNimbroSignInHackEntitlement, hvx::Value(true));
  struct Case {
    std::optional<std::string> password;
    const char* shown;
  };
  for (const Case& c : {Case{std::string("hunter2-secret"), "YES"}, Case{std::nullopt, "NO"}}) {
    SCOPED_TRACE(c.shown);
    registry_->journal.clear();
    registry_->signIns.clear();
    log_->clear();
    requests_.nimbroSignInHackWithUserNamePasswordMessageContext(std::string("someone@example.com"), c.password,
                                                                context_);
    EXPECT_TRUE(logged(std::string("Nimbro sign in hack with userName <19 chars: some...> and password ") + c.shown +
                       " localObject"));
    EXPECT_FALSE(logged("hunter2-secret"));
    EXPECT_FALSE(logged("someone@example.com")) << "the user name only truncated";
    EXPECT_EQ(registry_->journal, (std::vector<std::string>{"suppressRepair:YES", "nimbroSignIn"}));
    ASSERT_EQ(registry_->signIns.size(), 1u);
    EXPECT_EQ(registry_->signIns[0].password, c.password);
    EXPECT_FALSE(registry_->signIns[0].authToken);
    EXPECT_TRUE(registry_->signIns[0].accountInfo.empty());
    EXPECT_FALSE(registry_->signIns[0].accountStatus);
    EXPECT_FALSE(registry_->signIns[0].handles);
  }
}

TEST_F(RegistrationRequestsTest, DataMigratorSetsUpOnlyNimbroServicesWithoutAnAccountAndAnswersNothing) {
  // The data migrator accepts a list that names the Nimbro service. The table test shows that a
  // boolean true is refused for this entitlement.
  grant(kHVXRegistrationEntitlement, registrationRequestsList({kRegistrationRequestsNimbro}));
  requests_.hvxNimbroSignInDataMigratorForIDMessageContext(std::string("someone@example.com"), context_);
  // Account A plus one new account. A is of type 1 as well, but it belongs to the Qalmo service
  // and so does not count as the Nimbro service's account.
  ASSERT_EQ(registry_->stored.size(), 2u);
  const auto& made = registry_->stored[1];
  EXPECT_EQ(made->serviceValue, services_->serviceWithIdentifier(kRegistrationRequestsNimbro));
  EXPECT_EQ(made->accountTypeValue, 1);
  EXPECT_EQ(made->loginIDValue, "someone@example.com");
  EXPECT_TRUE(frame_->listener->answers.empty());  // no transaction ID
  // The "NO" line shows that services that are not Nimbro services are looked at and passed over.
  // No account is made for them.
  EXPECT_TRUE(logged("  Nimbro Service: NO"));
  EXPECT_TRUE(logged("  Nimbro Service: YES"));

  // Once the service has an enabled Vexlo ID account, it is skipped.
  log_->clear();
  requests_.hvxNimbroSignInDataMigratorForIDMessageContext(std::string("someone@example.com"), context_);
  EXPECT_EQ(registry_->stored.size(), 2u);
  EXPECT_TRUE(logged("We already have an enabled Vexlo ID based account for this service, skipping"));
}

// ---- the support plan ----

TEST_F(RegistrationRequestsTest, SupportPlanSignInUsesTheBareKSIDAndAnswersAtEachSuccess) {
  grant(kHVXVexloCareServicesEntitlement, hvx::Value(true));
  requests_.vexloCareSignInUserNameKSIDAuthTokenRequestIDMessageContext(
      std::string("someone@example.com"), std::string("mailto:1234567"), std::string("care-token"),
      std::string("R1"), context_);
  // As in the test sign-in, repair is suppressed before the registry is asked to sign in.
  EXPECT_EQ(registry_->journal, (std::vector<std::string>{"suppressRepair:YES", "nimbroSignIn"}));
  ASSERT_EQ(registry_->signIns.size(), 1u);
  const auto& signIn = registry_->signIns[0];
  EXPECT_EQ(signIn.authToken, "care-token");
  EXPECT_FALSE(signIn.password);
  // The account info is built from two arguments: "mailto:1234567" loses its prefix and becomes
  // the authorization ID "D:1234567", and the user name becomes the self handle.
  EXPECT_EQ(signIn.accountInfo,
            (hvx::ValueDictionary{{std::string(kHVXServiceDefaultsAuthorizationIDKey), hvx::Value("D:1234567")},
                                  {std::string(kHVXServiceDefaultsSelfHandleKey), hvx::Value("someone@example.com")}}));
  EXPECT_TRUE(answers().empty());  // nothing until registration succeeds

  // The listener keeps the completion, so two successes produce two answers with the same request
  // ID.
  listener_->succeed();
  listener_->succeed();
  EXPECT_EQ(answers(), (std::vector<std::string>{"care|R1|nil", "care|R1|nil"}));

  // Gone: the kept completion answers nobody.
  frame_->clientGone = true;
  listener_->succeed();
  // Still the two answers from before: the third success ran the completion, but the client had
  // gone.
  EXPECT_EQ(answers().size(), 2u);
}

// Whatever prefix the ID comes with, the result starts with a single capital "D:". A bare
// "1234567" gains it, "mailto:" is replaced by it, "D:" is not doubled and a lower-case "d:" is
// rewritten.
TEST_F(RegistrationRequestsTest, SupportPlanAuthorizationIDCarriesOnePrefix) {
  grant(kHVXVexloCareServicesEntitlement, hvx::Value(true));
  struct Case {
    const char* ksID;
    const char* authorizationID;
  };
  const Case cases[] = {
      {"1234567", "D:1234567"},
      {"mailto:1234567", "D:1234567"},
      {"D:1234567", "D:1234567"},
      {"d:1234567", "D:1234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ksID);
    // Each case signs in once, so the list is emptied to keep index 0 pointing at the current
    // case.
    registry_->signIns.clear();
    requests_.vexloCareSignInUserNameKSIDAuthTokenRequestIDMessageContext(
        std::string("someone@example.com"), std::string(c.ksID), std::string("care-token"), std::string("R"),
        context_);
    ASSERT_EQ(registry_->signIns.size(), 1u);
    // Wrapping the dictionary in a value gives access to the typed getter, which reads the entry
    // as a string.
    EXPECT_EQ(hvx::Value(registry_->signIns[0].accountInfo).get<std::string>(
                  std::string(kHVXServiceDefaultsAuthorizationIDKey)),
              c.authorizationID);
  }
}

// ---- registration control ----

TEST_F(RegistrationRequestsTest, ReadingTheControlItemMapsEachStoreOutcome) {
  grant(kHVXRegistrationControlEntitlement, hvx::Value(true));
  const std::string service(HVXRegistrationControlKeychainServiceName);
  const std::string account = HVXRegistrationControlKeychainAccountForIndex(0);
  const std::string group(HVXRegistrationControlKeychainAccessGroup);
  // An empty line means that no log text is checked for that case, not that nothing may be logged.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* answer;
    const char* line;
  };
  // The arranging lambdas refer to this test's locals and run inside the loop below, while those
  // are still alive. An ASSERT that fails inside one leaves only the lambda, so the request after
  // it still runs and the failure is reported with the case's name.
  const Case cases[] = {
      {"stored", [&] { ASSERT_TRUE(QLSetKeychainData(hvx::encodeRegistrationControlArchive(2), service, account, group)); },
       "status|2|R|nil", ""},
      {"not found", [] {}, "status|0|R|com.vexlo.hvx.registration-control:1",
       "Registration Control item was not present in the keychain"},
      {"store upgrading", [&] { store_->failNextRead(platform::KeychainStatus::storeUpgrading); },
       "status|3|R|com.vexlo.hvx.registration-control:1",
       "Registration Control can't be loaded because the keychain is upgrading."},
      {"another status", [&] { store_->failNextRead(platform::KeychainStatus::storeFailure); },
       "status|3|R|com.vexlo.hvx.registration-control:1",
       "Registration Control can't be loaded because of a keychain error -26276."},
      {"no archive", [&] { ASSERT_TRUE(QLSetKeychainData({'n', 'o', 'p', 'e'}, service, account, group)); },
       "status|3|R|com.vexlo.hvx.registration-control:1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case stored; otherwise "not found" would read back the 2 written
    // by "stored".
    ASSERT_TRUE(QLRemoveKeychainData(service, account));
    answers().clear();
    log_->clear();
    // Comes right before the request because an injected failure hits the next read, which has to
    // be the one made by getControl.
    c.arrange();
    getControl(0);
    EXPECT_EQ(answers(), std::vector<std::string>{c.answer});
    if (*c.line) {
      EXPECT_TRUE(logged(c.line));
    }
  }
}

TEST_F(RegistrationRequestsTest, SwitchingPhoneRegistrationBackOnReregistersThePhoneAccountsOnce) {
  grant(kHVXRegistrationControlEntitlement, hvx::Value(true));
  // Type 0, so it counts as a phone account; account A, of type 1, is there as the contrast.
  auto phone = phoneAccount("P");
  setControl(0, 1);
  getControl(0);
  EXPECT_EQ(answers(), (std::vector<std::string>{"control|R|nil", "status|1|R|nil"}));

  setControl(0, 2);  // 1 -> 2
  setControl(0, 2);  // 2 -> 2
  // Only the change from 1 to 2 re-registers. Writing 2 over 2 changes nothing, so two requests
  // lead to one call.
  EXPECT_EQ(std::count(phone->calls.begin(), phone->calls.end(), "reregister"), 1);
  EXPECT_EQ(std::count(account_->calls.begin(), account_->calls.end(), "reregister"), 0);  // not a phone account

  // Another registration type has its own item; switching it back on re-registers the phone
  // accounts as well.
  setControl(1, 1);
  // Type 0 still reads 2 after type 1 was set to 1, which shows that the two types do not share an
  // item.
  getControl(0);
  EXPECT_EQ(answers().back(), "status|2|R|nil");
  setControl(1, 2);
  // One call from type 0 and one from type 1. Switching type 1 to 1 added none, so only the way
  // back to 2 counts.
  EXPECT_EQ(std::count(phone->calls.begin(), phone->calls.end(), "reregister"), 2);
}

TEST_F(RegistrationRequestsTest, AFailedControlWriteKeepsTheStateAndReregistersNothing) {
  grant(kHVXRegistrationControlEntitlement, hvx::Value(true));
  auto phone = phoneAccount("P");
  // Puts a known state in place first; the failure is injected after this, since it would
  // otherwise hit this write.
  setControl(0, 1);
  answers().clear();
  store_->failNextWrite(platform::KeychainStatus::storeFailure);
  setControl(0, 2);
  getControl(0);
  // The failed write is answered with code 1, and the read that follows still gives 1, not the
  // requested 2.
  EXPECT_EQ(answers(), (std::vector<std::string>{"control|R|com.vexlo.hvx.registration-control:1", "status|1|R|nil"}));
  // Re-registration has to depend on the write succeeding; otherwise the phone account would
  // register again while the stored state stays 1.
  EXPECT_TRUE(phone->calls.empty());
}

// A list is no grant for registration control, even when it names a service. The different request
// IDs show that each refusal goes out on its own kind of response with its own ID, so a waiting
// client is not left without an answer.
TEST_F(RegistrationRequestsTest, ARefusedControlRequestIsAnsweredOnItsOwnResponseWithCode3) {
  grant(kHVXRegistrationControlEntitlement, registrationRequestsList({kRegistrationRequestsQalmo}));
  setControl(0, 1, "S");
  getControl(0, "G");
  EXPECT_EQ(answers(), (std::vector<std::string>{"control|S|com.vexlo.hvx.registration-control:3",
                                                 "status|0|G|com.vexlo.hvx.registration-control:3"}));
  EXPECT_TRUE(logged("Attempt to use the Registration Control API's without the correct entitlement, Failing request"));
}

// ---- reports ----

TEST_F(RegistrationRequestsTest, ReportsFindTheAccountByTheNormalisedURI) {
  grant(kHVXReportQalmoSpamEntitlement, hvx::Value(true));
  struct Case {
    const char* toURI;
    bool found;
  };
  const Case cases[] = {{"someone@example.com", true},
                        {"mailto:Someone@Example.com", true},
                        {"  mailto:someone@example.com", true},
                        {"nobody@example.com", false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toURI);
    // Both reports of a case go to the same account, so its list and the log are emptied for each
    // case.
    account_->reports.clear();
    log_->clear();
    requests_.reportQalmoSpamToURIMessageContext(hvx::Value::Array{hvx::Value("m1"), hvx::Value("m2")},
                                                 std::string(c.toURI), context_);
    requests_.reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIMessageContext(
        std::string("mailto:stranger@example.com"), std::string("M"), hvx::Value(int64_t{42}), std::string(c.toURI),
        context_);
    if (c.found) {
      // The spam entry shows the number of messages, here 2. Both entries carry the alias in its
      // normalised form, not the text the caller passed.
      EXPECT_EQ(account_->reports,
                (std::vector<std::string>{"spam|2|mailto:someone@example.com",
                                          "unknown|mailto:stranger@example.com|M|42|mailto:someone@example.com"}));
      EXPECT_FALSE(logged("Couldn't find Qalmo account with alias"));
    } else {
      // With no matching account nothing is reported; the request leaves just a log line.
      EXPECT_TRUE(account_->reports.empty());
      EXPECT_TRUE(logged("Couldn't find Qalmo account with alias"));
    }
  }
}

TEST_F(RegistrationRequestsTest, AReportFromAnUnentitledClientLogsWhy) {
  // Reporting accepts only a boolean true, so a list grant makes this client unentitled although
  // it names the account's own service.
  grant(kHVXReportQalmoSpamEntitlement, registrationRequestsList({kRegistrationRequestsQalmo}));
  requests_.reportQalmoSpamToURIMessageContext(hvx::Value::Array{}, std::string("someone@example.com"), context_);
  // The other arguments are absent here, yet the log gives the missing entitlement as the reason.
  // Each of the two reports has its own log text.
  requests_.reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIMessageContext(
      std::nullopt, std::nullopt, std::nullopt, std::string("someone@example.com"), context_);
  EXPECT_TRUE(logged("Process not entitled to report Qalmo spam"));
  EXPECT_TRUE(logged("Process not entitled to report Qalmo unknown sender"));
  // The address does match account A, so an empty list means that the entitlement stopped the
  // reports and not a failed lookup.
  EXPECT_TRUE(account_->reports.empty());
}

}  // namespace
