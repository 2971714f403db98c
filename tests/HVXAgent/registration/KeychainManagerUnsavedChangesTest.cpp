// Changes the registration store answered yes to while it could not read the credential store
// (before the first unlock, after a failed read), and changes not yet written when the store
// reads again: none may be lost to the read that follows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/RegistrationBlobCodec.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/process/Process.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/registration/RegistrationTestSupport.h"

namespace {

using UnsavedChangesManager = HVXVexloRegistrationKeychainManager;
using registration_test::bytes;
using registration_test::kBlobAccount;
using registration_test::kBlobService;
using registration_test::mainIDs;
using registration_test::recordDictionary;

// The messaging service's account record of `login`, with a profile ID that tells versions apart.
std::shared_ptr<HVXVexloRegistration> unsavedChangesAccountRecord(const std::string& login,
                                                                  const std::string& profileID = "P:1") {
  std::shared_ptr<HVXVexloRegistration> record = registration_test::accountRecord(login);
  record->setProfileID(profileID);
  return record;
}

UnsavedChangesManager::Registration recordFor(UnsavedChangesManager& store, const std::string& login) {
  return store.registrationWithServiceTypeRegistrationTypeValue(std::string("Qalmo"), 1, login);
}

// Why the store cannot read the credential store: the device has not been unlocked since it
// started, the credential store is upgrading (both until the test ends them), or one read failed.
enum class Unreadable { beforeFirstUnlock, upgrading, failedRead };

class KeychainManagerUnsavedChangesTest : public ::testing::Test {
 protected:
  // What the credential store holds before each case: two records, two certificates and the
  // phone-number signature, so that a case shows both its change and what it left alone.
  void storeOlderState() {
    auto store = env().keychain();
    store->addRegistration(unsavedChangesAccountRecord("a@example.com", "P:old"));
    store->addRegistration(unsavedChangesAccountRecord("c@example.com"));
    store->setAuthenticationCertForID(bytes("old-cert"), std::string("D:1"));
    store->setAuthenticationCertForID(bytes("kept-cert"), std::string("D:3"));
    store->setSMSSignatureMainID(std::string("old-signature"), std::string("+15550100001"));
    engine_.advance(1);
    ASSERT_TRUE(env().item(kBlobService, kBlobAccount));
  }

  // A restart after which the store's first read fails; `unreadable` says why.
  void restartUnreadable(Unreadable unreadable) {
    switch (unreadable) {
      case Unreadable::beforeFirstUnlock: env().restartBeforeFirstUnlock(); break;
      case Unreadable::upgrading:
        env().restart();
        env().store().setUpgrading(true);
        break;
      case Unreadable::failedRead:
        env().restart();
        env().store().failNextRead(platform::KeychainStatus::storeFailure);
        break;
    }
  }
  // Makes the credential store readable again (a failed read fails only once).
  void makeReadable(Unreadable unreadable) {
    if (unreadable == Unreadable::beforeFirstUnlock) env().lockState().unlock();
    if (unreadable == Unreadable::upgrading) env().store().setUpgrading(false);
  }

  registration_test::RegistrationEnvironment& env() { return *env_; }
  // A new root with an empty credential store.
  void freshEnvironment() {
    env_.reset();
    env_ = std::make_unique<registration_test::RegistrationEnvironment>();
  }

  platform::TestEngine engine_;
  std::unique_ptr<registration_test::RegistrationEnvironment> env_ =
      std::make_unique<registration_test::RegistrationEnvironment>();
};

// One change, and what the store shows once it has it.
struct ChangeCase {
  const char* name;
  std::function<void(UnsavedChangesManager&)> change;
  std::function<void(UnsavedChangesManager&)> expectChanged;
};

const std::vector<ChangeCase>& changeCases() {
  static const std::vector<ChangeCase> cases = {
      {"add a record and replace a stored one",
       [](UnsavedChangesManager& store) {
         EXPECT_TRUE(store.addRegistration(unsavedChangesAccountRecord("b@example.com")));
         EXPECT_TRUE(store.addRegistration(unsavedChangesAccountRecord("a@example.com", "P:new")));
       },
       [](UnsavedChangesManager& store) {
         EXPECT_EQ(mainIDs(store.registrations()),
                   (std::vector<std::string>{"c@example.com", "b@example.com", "a@example.com"}));
         ASSERT_NE(recordFor(store, "a@example.com"), nullptr);
         EXPECT_EQ(recordFor(store, "a@example.com")->profileID(), "P:new");
       }},
      {"replace the SMS signature",
       [](UnsavedChangesManager& store) {
         store.setSMSSignatureMainID(std::string("new-signature"), std::string("+15550100002"));
       },
       [](UnsavedChangesManager& store) {
         std::optional<std::string> number;
         EXPECT_EQ(store.smsSignatureAndMainID(&number), "new-signature");
         EXPECT_EQ(number, "+15550100002");
         EXPECT_EQ(store.registrations().size(), 2u);
       }},
      {"remove the SMS signature",
       [](UnsavedChangesManager& store) { store.setSMSSignatureMainID(std::nullopt, std::nullopt); },
       [](UnsavedChangesManager& store) {
         EXPECT_EQ(store.smsSignatureAndMainID(nullptr), std::nullopt);
         EXPECT_EQ(store.registrations().size(), 2u);
       }},
      {"replace and add certificates",
       [](UnsavedChangesManager& store) {
         store.setAuthenticationCertForID(bytes("new-cert"), std::string("D:1"));
         store.setAuthenticationCertForID(bytes("cert-2"), std::string("D:2"));
       },
       [](UnsavedChangesManager& store) {
         EXPECT_EQ(store.authenticationCertForID(std::string("D:1")), bytes("new-cert"));
         EXPECT_EQ(store.authenticationCertForID(std::string("D:2")), bytes("cert-2"));
         EXPECT_EQ(store.authenticationCertForID(std::string("D:3")), bytes("kept-cert"));
       }},
      {"remove a certificate",
       [](UnsavedChangesManager& store) { store.setAuthenticationCertForID(std::nullopt, std::string("D:1")); },
       [](UnsavedChangesManager& store) {
         EXPECT_EQ(store.authenticationCertForID(std::string("D:1")), std::nullopt);
         EXPECT_EQ(store.authenticationCertForID(std::string("D:3")), bytes("kept-cert"));
       }},
  };
  return cases;
}

// Each change made while the store cannot read, then a successful load; and the same change
// after a successful load. Both orders end alike: the change is there after the load, is
// written with the next save, and is there again after a restart of the store.
TEST_F(KeychainManagerUnsavedChangesTest, EveryChangeSurvivesTheLoadInBothOrders) {
  for (const ChangeCase& testCase : changeCases()) {
    for (Unreadable unreadable : {Unreadable::beforeFirstUnlock, Unreadable::upgrading}) {
      for (bool changeFirst : {true, false}) {
        SCOPED_TRACE(std::string(testCase.name) +
                     (unreadable == Unreadable::beforeFirstUnlock ? ", before the first unlock" : ", store upgrading") +
                     (changeFirst ? ", change then load" : ", load then change"));
        freshEnvironment();
        storeOlderState();

        restartUnreadable(unreadable);
        auto store = env().keychain();
        if (changeFirst) {
          testCase.change(*store);
          ASSERT_FALSE(store->isLoadedForTesting()) << "the change was made while unloaded";
          engine_.advance(1);
          makeReadable(unreadable);
          store->registrations();  // the next use loads
        } else {
          store->registrations();
          ASSERT_FALSE(store->isLoadedForTesting());
          makeReadable(unreadable);
          store->registrations();
          testCase.change(*store);
        }
        ASSERT_TRUE(store->isLoadedForTesting());
        testCase.expectChanged(*store);
        engine_.advance(1);
        EXPECT_EQ(store->unsavedChangeCountForTesting(), 0u) << "written with the next save";

        env().restart();
        testCase.expectChanged(*env().keychain());
      }
    }
  }
}

TEST_F(KeychainManagerUnsavedChangesTest, TheLaterChangeOfTheSameRecordWins) {
  storeOlderState();
  restartUnreadable(Unreadable::beforeFirstUnlock);
  auto store = env().keychain();
  store->addRegistration(unsavedChangesAccountRecord("a@example.com", "P:first"));
  store->addRegistration(unsavedChangesAccountRecord("a@example.com", "P:second"));
  store->setAuthenticationCertForID(bytes("first"), std::string("D:1"));
  store->setAuthenticationCertForID(std::nullopt, std::string("D:1"));
  store->setAuthenticationCertForID(bytes("second"), std::string("D:1"));
  store->setSMSSignatureMainID(std::string("first"), std::string("+15550100002"));
  store->setSMSSignatureMainID(std::string("second"), std::string("+15550100003"));
  EXPECT_EQ(store->unsavedChangeCountForTesting(), 3u) << "one change kept per record";
  ASSERT_FALSE(store->isLoadedForTesting());
  makeReadable(Unreadable::beforeFirstUnlock);

  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"c@example.com", "a@example.com"}));
  EXPECT_EQ(recordFor(*store, "a@example.com")->profileID(), "P:second");
  EXPECT_EQ(store->authenticationCertForID(std::string("D:1")), bytes("second"));
  std::optional<std::string> number;
  EXPECT_EQ(store->smsSignatureAndMainID(&number), "second");
  EXPECT_EQ(number, "+15550100003");
}

// A removal while unloaded reaches only what was added meanwhile; the stored records are not
// in memory, so removing one of them answers NO for the caller to retry.
TEST_F(KeychainManagerUnsavedChangesTest, RemovalsWhileUnloaded) {
  storeOlderState();
  restartUnreadable(Unreadable::beforeFirstUnlock);
  auto store = env().keychain();
  store->addRegistration(unsavedChangesAccountRecord("b@example.com"));
  EXPECT_TRUE(store->removeRegistration(unsavedChangesAccountRecord("b@example.com")));
  EXPECT_FALSE(store->removeRegistration(unsavedChangesAccountRecord("a@example.com")));
  EXPECT_FALSE(store->removeAllRegistrations());
  makeReadable(Unreadable::beforeFirstUnlock);
  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com", "c@example.com"}));
}

// The first unlock since boot loads a store that holds changes aside, so they are written
// without waiting for the next use.
TEST_F(KeychainManagerUnsavedChangesTest, FirstUnlockWritesWhatWasChangedBeforeIt) {
  storeOlderState();
  restartUnreadable(Unreadable::beforeFirstUnlock);
  QLSystemMonitorState beforeUnlock;
  beforeUnlock.unlockedSinceBoot = false;
  beforeUnlock.locked = true;
  auto monitor = QLSystemMonitor::create(beforeUnlock, env().lockStatePointer());
  hvx::Instances::installForTesting<QLSystemMonitor>(monitor);
  auto store = env().keychain();
  store->setSMSSignatureMainID(std::string("new-signature"), std::string("+15550100002"));
  ASSERT_FALSE(store->isLoadedForTesting());

  monitor->unlock();
  engine_.runReady();
  EXPECT_TRUE(store->isLoadedForTesting());
  engine_.advance(1);
  env().restart();
  EXPECT_EQ(env().keychain()->smsSignatureAndMainID(nullptr), "new-signature");
  EXPECT_EQ(env().keychain()->registrations().size(), 2u);
}

// After a failed read nothing else may come along: the purge interval retries the load.
TEST_F(KeychainManagerUnsavedChangesTest, PurgeRetriesTheLoadWhileChangesWait) {
  storeOlderState();
  restartUnreadable(Unreadable::failedRead);
  auto store = env().keychain();
  store->setAuthenticationCertForID(bytes("new-cert"), std::string("D:1"));
  env().store().failNextRead(platform::KeychainStatus::storeFailure);  // the first retry fails too
  engine_.advance(121);
  EXPECT_FALSE(store->isLoadedForTesting());
  engine_.advance(121);
  EXPECT_TRUE(store->isLoadedForTesting());
  engine_.advance(1);
  env().restart();
  EXPECT_EQ(env().keychain()->authenticationCertForID(std::string("D:1")), bytes("new-cert"));
}

TEST_F(KeychainManagerUnsavedChangesTest, ExitLoadsAndWritesWhatWaits) {
  int exitStatus = -100;
  platform::Process::setExitHookForTesting([&](int status) { exitStatus = status; });
  storeOlderState();
  restartUnreadable(Unreadable::failedRead);
  auto store = env().keychain();
  store->addRegistration(unsavedChangesAccountRecord("b@example.com"));
  platform::Process::exit(0);
  platform::Process::setExitHookForTesting({});
  EXPECT_EQ(exitStatus, 0);
  env().restart();
  EXPECT_EQ(mainIDs(env().keychain()->registrations()),
            (std::vector<std::string>{"a@example.com", "c@example.com", "b@example.com"}));
}

// The system's migration reloads a loaded store: what was changed but not yet written goes over
// what the reload reads.
TEST_F(KeychainManagerUnsavedChangesTest, MigrationReloadKeepsChangesNotYetWritten) {
  storeOlderState();
  auto store = env().keychain();
  store->addRegistration(unsavedChangesAccountRecord("b@example.com"));
  store->removeRegistration(unsavedChangesAccountRecord("c@example.com"));
  store->setSMSSignatureMainID(std::string("new-signature"), std::string("+15550100002"));
  ASSERT_TRUE(store->isSavePendingForTesting());
  store->systemDidFinishMigration();
  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(store->smsSignatureAndMainID(nullptr), "new-signature");
  engine_.advance(1);
  env().restart();
  EXPECT_EQ(mainIDs(env().keychain()->registrations()), (std::vector<std::string>{"a@example.com", "b@example.com"}));
}

// The system monitor tells the store itself: it is an early listener from its creation on.
TEST_F(KeychainManagerUnsavedChangesTest, SystemMonitorReachesTheStore) {
  auto monitor = QLSystemMonitor::create({}, env().lockStatePointer());
  hvx::Instances::installForTesting<QLSystemMonitor>(monitor);
  auto store = env().keychain();
  monitor->finishMigration();
  engine_.runReady();
  EXPECT_TRUE(env().logged("Reloading keychain information: system migration finished"));
}

// A phone-number record read without its number is repaired from the stored signature at load;
// a signature set while unloaded is newer and wins over that repair.
TEST_F(KeychainManagerUnsavedChangesTest, SignatureSetWhileUnloadedWinsOverTheRepairAtLoad) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(hvx::ValueDictionary{
      {"version", uint64_t{1}},
      {"data", hvx::Value::Array{recordDictionary("", 0, "com.vexlo.private.ferrix.multiplex1")}},
      {"sms-signatures", hvx::ValueDictionary{{"phone-number-registration", "old-signature"},
                                              {"phone-number-registration-main-id", "+15550100001"}}},
  }));
  ASSERT_TRUE(encoded);
  env().putItem(kBlobService, kBlobAccount, *encoded.bytes);
  env().store().failNextRead(platform::KeychainStatus::storeFailure);
  auto store = env().keychain();
  store->setSMSSignatureMainID(std::string("new-signature"), std::string("+15550100002"));

  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"+15550100001"})) << "repaired";
  std::optional<std::string> number;
  EXPECT_EQ(store->smsSignatureAndMainID(&number), "new-signature");
  EXPECT_EQ(number, "+15550100002");
  engine_.advance(1);
  env().restart();
  EXPECT_EQ(env().keychain()->smsSignatureAndMainID(&number), "new-signature");
  EXPECT_EQ(number, "+15550100002");
}

}  // namespace
