// Switching an account's registration on and off on fakes of the controller, the centers, the
// push manager and the registration store: the listeners and the push handler in order, what
// ad hoc and Local accounts do, the unsupported record, the register-or-check decision, the
// purge setting, deregistration, the agent stop and the system-monitor hooks.
#include <algorithm>
#include <string>
#include <vector>

#include "HVXAgent/lifecycle/ServerAddress.h"
#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/lifecycle/ActivationFakes.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"

namespace lifecycle_test {
namespace {

using hvx::lifecycle::LifecycleRegistrationSide;
using hvx::lifecycle::RegistrationActivation;

constexpr const char* kNimbroPairing = "com.vexlo.private.ferrix.nimbropairing";

// Runs the activation against recording collaborators. What it asks of the centers and the push
// manager lands in `bookkeeping`, what it asks of the later, check and request operations lands in
// `later`, and changes to stored records land in `store`. Tests clear the first two before the
// step they examine, so that an exact comparison covers that step alone.
class ActivationTest : public LifecycleFixture {
 protected:
  // The built activation over recorded requests and later operations.
  std::shared_ptr<LifecycleRegistrationSide> makeSide() override {
    // The three recorders write into the same `later` vector, which gives their calls a common
    // order. The restore case depends on this to see "_reregister" ahead of "issueDependantCheck".
    return LifecycleRegistrationSide::create(std::make_unique<RecordingLaterOperations>(later),
                                             std::make_unique<RecordingDependentCheckOperations>(later), nullptr,
                                             std::make_unique<RecordingRequestOperations>(later));
  }
  void SetUp() override {
    LifecycleFixture::SetUp();
    // The four recorders get the same log, so the order of listening can be compared across them.
    // The monitor and the store are members of this fixture, which lets a test drive the one and
    // inspect the other after installation.
    hvx::Instances::installForTesting<::HVXVexloSMSRegistrationCenter>(std::make_shared<RecordingSMSCenter>(bookkeeping));
    hvx::Instances::installForTesting<::HVXVexloIDRegistrationCenter>(std::make_shared<RecordingIDCenter>(bookkeeping));
    hvx::Instances::installForTesting<::HVXVexloHVXRegistrationCenter>(std::make_shared<RecordingDeviceCenter>(bookkeeping));
    hvx::Instances::installForTesting<::HVXDRegistrationPushManager>(std::make_shared<RecordingPushManager>(bookkeeping));
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(store);
  }

  hvx::lifecycle::ActivationOperations& activation() { return *side->parts().activation; }

  // A Vexlo ID account whose record fits it (activation does not rebuild it) and of today's
  // versions and key pair (the registration check forces nothing), in `status`.
  std::shared_ptr<Account> fittingAccount(int64_t status, const std::string& serviceID = record_test::kMessaging) {
    // The fixed unique ID "A" is what expected entries such as "pushes.startTracking A" refer to.
    // Tests that call this in a loop first empty the registry's list, so that the ID is not added
    // twice.
    auto account = add("A", serviceID, 1, "someone@example.com");
    auto record = HVXVexloRegistration::init();
    record->setRegistrationType(1);
    record->setRegistrationStatus(status);
    record->setEmail("someone@example.com");
    record->setServiceType(account->serviceType());
    // The versions and the signature are taken from the running code and the fixture's keys
    // instead of literals, so the record stays current when a protocol version is raised.
    record->setHVXVersion(Value(HVXIDProtocolVersionNumber()));
    record->setIdentityVersion(Value(HVXIdentityVersionNumber()));
    record->setApplicationVersion(Value(HVXQalmoProtocolVersionNumber()));
    record->setKeyPairSignature(keys->signature);
    // Status 8 stands for a registered record in these tests, and such a record carries a
    // certificate and a URI. With another status, such as 0 or 6, both are left unset and a test
    // adds a certificate itself if its case needs one.
    if (status == 8) {
      record->setRegistrationCert(hvx::Data{1, 2, 3});
      record->setUris(std::vector<std::string>{"mailto:someone@example.com"});
    }
    account->setRegistration(record);
    return account;
  }

  size_t count(const std::vector<std::string>& calls, const std::string& call) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
  // The calls of `calls` that start with one of `prefixes`, in order.
  static std::vector<std::string> only(const std::vector<std::string>& calls, std::vector<std::string> prefixes) {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      for (const std::string& prefix : prefixes) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. With "sms.add" as prefix, "sms.addListener" is kept and "sms.resetSMSCounter" is
        // dropped. The break keeps a call once even if two prefixes fit it.
        if (call.rfind(prefix, 0) == 0) {
          out.push_back(call);
          break;
        }
      }
    }
    return out;
  }
  size_t logLinesWith(const std::string& text) const {
    size_t n = 0;
    // Adds 1 for a record that contains the text, however often the text occurs within that
    // record.
    for (const auto& record : log_->records()) n += record.text.find(text) != std::string::npos;
    return n;
  }

  // Both are made by their initialisers when the fixture is constructed, so they exist by the time
  // SetUp installs them.
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::create();
  std::shared_ptr<regcontroller_test::MemoryKeychain> store = std::make_shared<regcontroller_test::MemoryKeychain>();
};

TEST_F(ActivationTest, ListensInOrderGivesThePushHandlerAndReleasesAllOnDeactivation) {
  auto account = fittingAccount(0);
  activation().activateRegistration(account);
  EXPECT_TRUE(account->isRegistrationActive());
  const std::vector<std::string> listenOrder = {"controller.addListener", "sms.addListener", "id.addListener",
                                                "center.addListener", "pushes.startTracking A"};
  // "sms.add" rather than "sms." keeps counter resets out of the comparison; the order of the five
  // remaining entries is what matters.
  EXPECT_EQ(only(bookkeeping->calls, {"controller.", "sms.add", "id.", "center.", "pushes."}), listenOrder);
  // Held by its own shared pointer, because deactivation clears the account's field and the
  // handler's state is still examined after that.
  const std::shared_ptr<HVXRegistrationPushHandler> handler = account->registrationFields().pushHandler;
  ASSERT_TRUE(handler);
  EXPECT_TRUE(handler->registered());
  ASSERT_EQ(handler->copyHandlersForEnumerating().size(), 1u);
  // Compares addresses: the one registered handler must be the account's own listener object, not
  // an equal one.
  EXPECT_EQ(handler->copyHandlersForEnumerating().front().get(),
            account->registrationFields().listeners->pushHandlerListener());
  // The system monitor tells the active account.
  monitor->setBackingUp(true);
  // The log is read after the engine has run its ready work, since the monitor's news may reach
  // the account through it.
  engine_.runReady();
  EXPECT_EQ(logLinesWith("System started backup"), 1u);

  bookkeeping->calls.clear();
  activation().deactivateRegistration(account);
  EXPECT_FALSE(account->isRegistrationActive());
  // The push tracking, started last, is stopped first; the listeners are then removed in the order
  // in which they were added.
  EXPECT_EQ(only(bookkeeping->calls, {"controller.", "sms.remove", "id.", "center.", "pushes."}),
            (std::vector<std::string>{"pushes.stopTracking A", "controller.removeListener", "sms.removeListener",
                                      "id.removeListener", "center.removeListener"}));
  EXPECT_FALSE(handler->registered());
  EXPECT_TRUE(handler->copyHandlersForEnumerating().empty());
  EXPECT_FALSE(account->registrationFields().pushHandler);
  EXPECT_FALSE(account->registration());
  // Going back to false first makes the next true a real change of state. The count staying at 1
  // then shows that the deactivated account no longer hears the monitor, rather than that nothing
  // had changed.
  monitor->setBackingUp(false);
  monitor->setBackingUp(true);
  engine_.runReady();
  EXPECT_EQ(logLinesWith("System started backup"), 1u);
}

TEST_F(ActivationTest, AdHocAndLocalAccountsOnlyFlipTheFlag) {
  // Adds the account "A" that the ad hoc account "H" below names as its last argument.
  fittingAccount(0);
  auto local = add("L", record_test::kMessaging, 2, std::nullopt);
  auto adHoc = addAdHoc("H", record_test::kMessagingAdHoc, 1, "someone@example.com", "A");
  for (const auto& account : {local, adHoc}) {
    SCOPED_TRACE(account->uniqueID());
    // Both logs are emptied per account, so a call caused by the Local account cannot be blamed on
    // the ad hoc one.
    bookkeeping->calls.clear();
    later->clear();
    activation().activateRegistration(account);
    EXPECT_TRUE(account->isRegistrationActive());
    activation().deactivateRegistration(account);
    EXPECT_FALSE(account->isRegistrationActive());
    // The streamed front() is evaluated only when the expectation fails, that is, when there is an
    // entry to show; on an empty vector it would be undefined.
    EXPECT_TRUE(bookkeeping->calls.empty()) << bookkeeping->calls.front();
    EXPECT_TRUE(later->empty()) << later->front();
    EXPECT_FALSE(account->registrationFields().pushHandler);
  }
}

TEST_F(ActivationTest, ASecondActivationOrDeactivationChangesNothing) {
  auto account = fittingAccount(0);
  activation().activateRegistration(account);
  const auto handler = account->registrationFields().pushHandler;
  // Sizes are enough here: the recorders only append, so an unchanged size means that the second
  // call asked nothing of them.
  const size_t calls = bookkeeping->calls.size();
  const size_t operations = later->size();
  activation().activateRegistration(account);
  EXPECT_EQ(bookkeeping->calls.size(), calls);
  EXPECT_EQ(later->size(), operations);
  // Compares the shared pointers, so a second activation that swapped in a new handler would fail
  // even if that handler were set up alike.
  EXPECT_EQ(account->registrationFields().pushHandler, handler);
  EXPECT_EQ(logLinesWith("*** Activating registration"), 1u);

  activation().deactivateRegistration(account);
  const size_t afterFirst = bookkeeping->calls.size();
  activation().deactivateRegistration(account);
  EXPECT_EQ(bookkeeping->calls.size(), afterFirst);
  EXPECT_EQ(logLinesWith("*** Deactivating registration"), 1u);
}

// A record the device cannot support (no Vexlo ID identification here): everything activation
// took is given back, nothing registers, and the account is disabled as the device's doing.
TEST_F(ActivationTest, AnUnsupportedRecordLeavesNothingBehindAndDisablesWithoutTheUserMark) {
  const std::filesystem::path facts = root_.path() / "conf" / "device-facts.plist";
  // The facts are written and the device support built on them is installed before activation,
  // which has to find the missing Vexlo ID support when it judges the record.
  hvx::test::writeFile(facts, *hvx::XmlPlistWriter::encode(Value(ValueDictionary{{"supportsVexloIDIdentification", Value(false)}})).bytes);
  hvx::Instances::installForTesting<PXDeviceSupport>(
      std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(facts)));
  auto account = fittingAccount(0);
  activation().activateRegistration(account);

  EXPECT_FALSE(account->isRegistrationActive());
  // Comparing the whole list also rules out further registry calls, including a second disabling
  // of the same account.
  EXPECT_EQ(registry_->calls, std::vector<std::string>{"_disablePrimaryAccountWithUniqueID A"});
  EXPECT_FALSE(account->isUserDisabled());
  EXPECT_FALSE(account->registrationFields().pushHandler);
  // Adds are compared with removes instead of with a fixed number: what counts is that no listener
  // stays behind, whether or not a given center was reached before the record was rejected.
  for (const char* who : {"controller", "sms", "id", "center"}) {
    EXPECT_EQ(count(bookkeeping->calls, std::string(who) + ".addListener"),
              count(bookkeeping->calls, std::string(who) + ".removeListener"))
        << who;
  }
  EXPECT_EQ(count(bookkeeping->calls, "pushes.stopTracking A"), 1u);
  EXPECT_EQ(count(bookkeeping->calls, "startTrackingActive"), count(bookkeeping->calls, "stopTrackingActive"));
  EXPECT_EQ(count(*later, "_registerAccount"), 0u);
  EXPECT_EQ(logLinesWith("Registration info is not supported on this device, disabling"), 1u);
  // Not active: a later deactivation has nothing to undo.
  bookkeeping->calls.clear();
  // The log was just emptied, so a repeated removal of listeners or push tracking would show up
  // here.
  activation().deactivateRegistration(account);
  EXPECT_TRUE(bookkeeping->calls.empty());
}

TEST_F(ActivationTest, TheRecordDecidesBetweenRegisteringCheckingAndLeavingIt) {
  // `status` to `registrationCert` describe the record before activation; `registers` and
  // `requery` are what activation must make of it. In the last row, status 6 with a certificate
  // must lead to one "_registerAccount" and to the requery flag, while the row with status 0 and
  // no certificate registers without that flag.
  struct Case {
    const char* name;
    int64_t status;
    bool needsMigration;
    bool canRegister;
    bool registrationCert;
    bool registers;
    bool requery;
  };
  const Case cases[] = {
      {"needs migration wins over registered", 8, true, false, true, true, true},
      {"registered: checked, nothing forced", 8, false, false, true, false, false},
      {"unregistered, nothing to register", 0, false, false, false, false, false},
      {"unregistered, can register", 0, false, true, false, true, false},
      {"not registered, with a registration certificate", 6, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass adds an account "A" again, so the one from the previous row has to go first.
    registry_->list.clear();
    later->clear();
    auto account = fittingAccount(c.status);
    const auto record = account->registration();
    record->setNeedsMigration(c.needsMigration);
    record->setShouldAutoRegisterAllHandles(c.canRegister);
    // fittingAccount gives a certificate to status 8 alone. These two lines bring the record in
    // line with the row: one removes the certificate where the row has none, the other adds one
    // where the status is not 8, as for the row with status 6.
    if (!c.registrationCert) record->setRegistrationCert(std::nullopt);
    if (c.registrationCert && c.status != 8) record->setRegistrationCert(hvx::Data{9});
    activation().activateRegistration(account);
    EXPECT_TRUE(account->isRegistrationActive());
    EXPECT_EQ(count(*later, "_registerAccount"), c.registers ? 1u : 0u);
    EXPECT_EQ(account->registrationFields().flags.shouldRequeryHandles, c.requery);
    // Fatal on purpose, because back() on an empty vector in the next expectation would be
    // undefined.
    ASSERT_FALSE(later->empty());
    EXPECT_EQ(later->back(), "_refreshRegistration");
    // Gives back the listeners and push tracking of this row's account before the next row
    // replaces it.
    activation().deactivateRegistration(account);
  }
}

TEST_F(ActivationTest, ThePurgeSettingEmptiesTheStoreOnceAndReadsNoAfterwards) {
  const auto stored = HVXVexloRegistration::init();
  // The store and the test share this record, so its absence can be checked by pointer after the
  // purge.
  store->stored.push_back(stored);
  // Fatal if the setting cannot be written, since the rest of the test would then run without a
  // purge request. The key and domain come from the activation itself, so test and code cannot
  // drift apart.
  ASSERT_TRUE(QLSetDomainBoolForKey(RegistrationActivation::kOverridesDomain,
                                    RegistrationActivation::kForcePurgeRegistrationDataKey, true));
  auto account = fittingAccount(0);
  activation().activateRegistration(account);
  // Looks for this one record instead of an empty store, which leaves room for a record that
  // activation saves after the purge.
  EXPECT_EQ(std::count(store->stored.begin(), store->stored.end(), stored), 0);
  // The setting has to read false after use; if it stayed true, a later activation would empty the
  // store again.
  EXPECT_FALSE(QLGetDomainBoolForKey(RegistrationActivation::kOverridesDomain,
                                     RegistrationActivation::kForcePurgeRegistrationDataKey));
  EXPECT_EQ(logLinesWith("****** Purged keychain data ******"), 1u);
}

// A registered account deregisters while still active; an unregistered one only leaves the
// registration store. Either way its record is saved without vetted e-mails first.
TEST_F(ActivationTest, DeactivationDeregistersARegisteredRecordElseRemovesItFromTheStore) {
  for (const bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "registered" : "unregistered");
    registry_->list.clear();
    later->clear();
    auto account = fittingAccount(registered ? 8 : 0);
    // Keeps the record alive and reachable, as the account lets go of its registration on
    // deactivation.
    const auto record = account->registration();
    activation().activateRegistration(account);
    if (registered) {  // as a registration that succeeded since
      record->setRegistrationStatus(8);
      record->setRegistrationCert(hvx::Data{1});
    }
    // Set after activation, so their disappearance below can be put down to deactivation.
    record->setVettedEmails(std::vector<std::string>{"someone@example.com"});
    // Drops what activation itself asked for, so the comparisons below list only the operations of
    // the deactivation.
    later->clear();
    // Activation may already have saved the record, so the count is taken here and one more save
    // is expected. The maps are keyed by the record's address, and a record not seen before reads
    // as 0.
    const int savesBefore = store->saves[record.get()];
    activation().deactivateRegistration(account);
    EXPECT_FALSE(record->vettedEmails());
    EXPECT_EQ(store->saves[record.get()], savesBefore + 1);
    EXPECT_TRUE(record->isDisabled());
    if (registered) {
      // The registered record goes through "_unregisterAccount" and stays in the store, with 0
      // removals. The unregistered one skips that request and is removed from the store exactly
      // once.
      EXPECT_EQ(*later, (std::vector<std::string>{"_unregisterAccount", "_refreshRegistration"}));
      EXPECT_EQ(store->removals[record.get()], 0);
    } else {
      EXPECT_EQ(*later, std::vector<std::string>{"_refreshRegistration"});
      EXPECT_EQ(store->removals[record.get()], 1);
    }
  }
}

TEST_F(ActivationTest, StoppingTheAgentOfTheNimbroPairingAccountEmptiesTheDeviceProperties) {
  writeService(kNimbroPairing, {});
  // The catalogue is created after the pairing service has been written and then replaces the
  // installed one, so that lookups by the activation go to the catalogue made with that service in
  // place.
  catalogue_ = hvx::core::HVXDServiceController::create();
  hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
  // The messaging service is the counter-example: the same clean-up calls are expected of it, but
  // no update of the device properties.
  for (const std::string& serviceID : {std::string(kNimbroPairing), std::string(record_test::kMessaging)}) {
    SCOPED_TRACE(serviceID);
    registry_->list.clear();
    registry_->devicePropertiesUpdates.clear();
    bookkeeping->calls.clear();
    auto account = fittingAccount(8, serviceID);
    // Called directly on an account that was not activated, so the entries below come from the
    // agent stop alone.
    activation().stopRegistrationAgent(account);
    EXPECT_EQ(only(bookkeeping->calls, {"cancel", "stopTracking", "removeAuth", "heartbeat"}),
              (std::vector<std::string>{"cancelActions", "stopTracking", "removeAuthenticated", "heartbeatRemove"}));
    // A list holding one nullopt means one update that carries no properties; an empty list means
    // that no update was made. The two must not be confused, hence the spelled-out types.
    const std::vector<std::optional<Value::Array>> emptied =
        serviceID == kNimbroPairing ? std::vector<std::optional<Value::Array>>{std::nullopt}
                                    : std::vector<std::optional<Value::Array>>{};
    EXPECT_EQ(registry_->devicePropertiesUpdates, emptied);
  }
}

TEST_F(ActivationTest, MigrationAndRestoreHooksReRegisterUnlessMadeDuringSetUpAndRestoreIssuesAPendingCheck) {
  // `createdDuringSetup` and `restore` choose the account and the hook; `operations` is the
  // complete expected content of `later`, in order.
  struct Case {
    const char* name;
    bool createdDuringSetup;
    bool restore;
    std::vector<std::string> operations;
  };
  const Case cases[] = {
      {"migration", false, false, {"_reregister"}},
      {"migration, made during set-up", true, false, {}},
      {"restore", false, true, {"_reregister", "issueDependantCheck"}},
      {"restore, made during set-up", true, true, {"issueDependantCheck"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    later->clear();
    auto account = fittingAccount(0);
    account->setCreatedDuringSetup(c.createdDuringSetup);
    // Set in all the cases, so the migration rows also show that their hook leaves a pending check
    // alone.
    account->setPendingDependantCheck(true);
    if (c.restore) {
      activation().systemRestoreStateDidChange(account);
    } else {
      activation().systemDidFinishMigration(account);
    }
    EXPECT_EQ(*later, c.operations);
    // Restore uses up the pending check and migration keeps it. For a restore of an account made
    // during set-up, "_reregister" is left out, yet the check is still issued and the flag
    // cleared.
    EXPECT_EQ(account->pendingDependantCheck(), !c.restore);
  }
}

// The bag here is a local file: no server to write, a warning, and activation goes on.
TEST_F(ActivationTest, AFileBagURLWritesNoServerAndActivationGoesOn) {
  auto account = fittingAccount(0);
  activation().activateRegistration(account);
  EXPECT_TRUE(account->isRegistrationActive());
  EXPECT_EQ(logLinesWith("Couldn't get bag url"), 1u);
  // The keys must be absent altogether, not present with an empty host or a zero port.
  EXPECT_FALSE(account->accountInfo().find(kHVXServiceDefaultsServerHostKey));
  EXPECT_FALSE(account->accountInfo().find(kHVXServiceDefaultsServerPortKey));
}

TEST(ServerAddressOfURL, HostAndPortOnlyWhenTheURLHasThem) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
    std::optional<int64_t> port;
  };
  const Case cases[] = {
      {"file:///root/conf/server-bag.plist", std::nullopt, std::nullopt},
      {"https://bag.example.com/bag", "bag.example.com", std::nullopt},
      {"http://127.0.0.1:8443/bag?x=1", "127.0.0.1", 8443},
      {"http://user@[::1]:80", "::1", 80},
      {"http://host:0/", std::nullopt, std::nullopt},
      {"http://host:99999/", std::nullopt, std::nullopt},
      {"http://host:8a/", std::nullopt, std::nullopt},
      {"no scheme", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto address = hvx::lifecycle::serverAddressOfURL(c.url);
    // A row without a host expects no address at all, since an address, once returned, has a host
    // to compare. The checks on `address` keep such a row from reading through an empty optional.
    EXPECT_EQ(address ? std::optional<std::string>(address->host) : std::nullopt, c.host);
    EXPECT_EQ(address ? address->port : std::nullopt, c.port);
  }
}

}  // namespace
}  // namespace lifecycle_test
