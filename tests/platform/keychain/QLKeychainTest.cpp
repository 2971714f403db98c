/*
 * Drives the QL keychain functions, which take no store and answer with a result plus an optional
 * status number. One fixture opens a CredentialStore in a temporary directory and installs it in
 * SharedCredentialStore, keeping its own handles so a test can lock that store or make it fail
 * underneath the functions. The other installs nothing, so the functions have to open a store
 * under RootDirectory::state() themselves. The installed store outlives a single call and is
 * shared by the tests in the process, so both fixtures clear it in TearDown, and a test that sets
 * the diagnostic sink resets it before it ends.
 */
#include "platform/keychain/QLKeychain.h"

#include <gtest/gtest.h>

#include "platform/keychain/KeychainDiagnostics.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/paths/RootDirectory.h"
#include "tests/platform/keychain/TemporaryDirectory.h"

using platform::CredentialStore;
using platform::KeychainStatus;
using platform::RootDirectory;
using platform::SettableProtectionState;
using platform::SharedCredentialStore;
using keychain_test::bytesOf;

namespace {

// Written as literals, so a changed mapping from KeychainStatus to the number a caller sees makes
// these tests fail.
constexpr int32_t kNotFound = -25300;
constexpr int32_t kClassUnavailable = -25308;
constexpr int32_t kUpgrading = -34019;
constexpr int32_t kStoreFailure = -26276;
constexpr int32_t kBadParameter = -50;

// The keychain functions on a store installed for the test.
class QLKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store shares state_ with the fixture, so locking it later changes what the already open
    // store may read.
    store_ = CredentialStore::open(temp_.path() / "state", state_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use store_
    // without checking it.
    ASSERT_NE(store_, nullptr);
    SharedCredentialStore::install(store_);
  }
  // Drops the shared reference, which would otherwise keep this store in use after the test that
  // owns its directory.
  void TearDown() override { SharedCredentialStore::install(nullptr); }

  // Members are destroyed in reverse order, so the fixture lets go of the store before its
  // directory.
  keychain_test::TemporaryDirectory temp_;
  std::shared_ptr<SettableProtectionState> state_ = std::make_shared<SettableProtectionState>();
  std::shared_ptr<CredentialStore> store_;
};

TEST_F(QLKeychainTest, SetGetRemoveAnswerWithStatus) {
  // Starts at 1, which no check here expects, so a call that left the status unwritten would be
  // caught.
  int32_t status = 1;
  std::vector<uint8_t> data;
  EXPECT_FALSE(QLGetKeychainData(&data, "com.vexlo.hvx", "PairedDevice", "vexlo", &status));
  EXPECT_EQ(status, kNotFound);
  EXPECT_TRUE(QLSetKeychainData(bytesOf("devices"), "com.vexlo.hvx", "PairedDevice", "vexlo", 0, &status));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(QLGetKeychainData(&data, "com.vexlo.hvx", "PairedDevice", "vexlo", &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(data, bytesOf("devices"));

  // The call takes no access group, yet the item written under "vexlo" has to go; the read after
  // it names that group to prove it.
  EXPECT_TRUE(QLRemoveKeychainData("com.vexlo.hvx", "PairedDevice", &status)) << "removes the named group's item";
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(QLGetKeychainData(&data, "com.vexlo.hvx", "PairedDevice", "vexlo", &status));
  EXPECT_EQ(status, kNotFound);
  EXPECT_TRUE(QLRemoveKeychainData("com.vexlo.hvx", "PairedDevice", &status)) << "removing nothing succeeds";
  EXPECT_TRUE(QLSetKeychainData(bytesOf("x"), "svc", "acct", std::nullopt)) << "status may be left out";
}

TEST_F(QLKeychainTest, ProtectionNumbersSelectTheClass) {
  int32_t status = 0;
  // Number 1 picks the class that locking makes unavailable, while 0, 2 and the function without a
  // number give items that stay readable. The items are written before the lock because a class 1
  // write is refused after it.
  ASSERT_TRUE(QLSetKeychainDataWithProtection(bytesOf("a"), "svc", "a", std::nullopt, 0, 1, &status));
  ASSERT_TRUE(QLSetKeychainDataWithProtection(bytesOf("c"), "svc", "c", std::nullopt, 0, 0, &status));
  ASSERT_TRUE(QLSetKeychainDataWithProtection(bytesOf("d"), "svc", "d", std::nullopt, 0, 2, &status));
  ASSERT_TRUE(QLSetKeychainData(bytesOf("default"), "svc", "default", std::nullopt, 0, &status));
  state_->lock();
  std::vector<uint8_t> data;
  EXPECT_FALSE(QLGetKeychainData(&data, "svc", "a", std::nullopt, &status));
  EXPECT_EQ(status, kClassUnavailable);
  // Overwriting an existing item is refused with the same status as reading it, so a locked item
  // can't be replaced blindly.
  EXPECT_FALSE(QLSetKeychainDataWithProtection(bytesOf("a2"), "svc", "a", std::nullopt, 0, 1, &status));
  EXPECT_EQ(status, kClassUnavailable);
  for (const char* readable : {"c", "d", "default"}) {
    EXPECT_TRUE(QLGetKeychainData(&data, "svc", readable, std::nullopt, &status)) << readable;
  }
}

TEST_F(QLKeychainTest, BadArgumentsAreRefused) {
  int32_t status = 0;
  // The numbers 3 and -1 lie just outside the range 0 to 2 that the previous test shows to be
  // accepted.
  EXPECT_FALSE(QLSetKeychainDataWithProtection(bytesOf("v"), "svc", "acct", std::nullopt, 0, 3, &status));
  EXPECT_EQ(status, kBadParameter);
  EXPECT_FALSE(QLSetKeychainDataWithProtection(bytesOf("v"), "svc", "acct", std::nullopt, 0, -1, &status));
  EXPECT_EQ(status, kBadParameter);
  // The argument before the status is 0 in the other calls that pass it; a 1 is refused rather
  // than ignored.
  EXPECT_FALSE(QLSetKeychainData(bytesOf("v"), "svc", "acct", std::nullopt, 1, &status));
  EXPECT_EQ(status, kBadParameter);
  // The empty service is what gets refused, not the null data pointer: the next call passes null
  // as well and gets as far as a plain miss.
  EXPECT_FALSE(QLGetKeychainData(nullptr, "", "acct", std::nullopt, &status));
  EXPECT_EQ(status, kBadParameter);
  EXPECT_FALSE(QLGetKeychainData(nullptr, "svc", "acct", std::nullopt, &status));
  EXPECT_EQ(status, kNotFound) << "nothing was written by the refused calls";
}

TEST_F(QLKeychainTest, HookStatusesPassThrough) {
  ASSERT_TRUE(QLSetKeychainData(bytesOf("v"), "svc", "acct", std::nullopt));
  int32_t status = 0;
  std::vector<uint8_t> data;
  // The hook fails a single read and is then used up, so it must be set again before each call
  // that should fail.
  store_->failNextRead(KeychainStatus::storeFailure);
  EXPECT_FALSE(QLGetKeychainData(&data, "svc", "acct", std::nullopt, &status));
  EXPECT_EQ(status, kStoreFailure);
  EXPECT_NE(status, kNotFound);
  store_->failNextWrite(KeychainStatus::storeFailure);
  // Deleting counts as a write for the hook. The refused delete must leave the item in place,
  // which the last read of this test relies on.
  EXPECT_FALSE(QLDeleteItemsForService("svc", &status));
  EXPECT_EQ(status, kStoreFailure);
  // Unlike the two hooks above, this is a lasting mode: both reads below fail until it is switched
  // off.
  store_->setUpgrading(true);
  EXPECT_FALSE(QLGetKeychainData(&data, "svc", "acct", std::nullopt, &status));
  EXPECT_EQ(status, kUpgrading);
  EXPECT_FALSE(QLGetKeychainAuthToken("svc", "acct", &status).has_value());
  EXPECT_EQ(status, kUpgrading);
  store_->setUpgrading(false);
  EXPECT_TRUE(QLGetKeychainData(&data, "svc", "acct", std::nullopt, &status));
}

TEST_F(QLKeychainTest, DeleteItemsForServiceTakesEveryItemOfIt) {
  // One service gets an item without a group, one with a group and an auth token, so the delete
  // has to reach all three kinds. "Pellux" is a prefix of the deleted name and must survive, which
  // shows that the whole name is compared.
  ASSERT_TRUE(QLSetKeychainData(bytesOf("1"), "Pellux_temporary", "a", std::nullopt));
  ASSERT_TRUE(QLSetKeychainData(bytesOf("2"), "Pellux_temporary", "b", "grp"));
  ASSERT_TRUE(QLSetKeychainAuthToken("t", "Pellux_temporary", "c"));
  ASSERT_TRUE(QLSetKeychainData(bytesOf("3"), "Pellux", "a", std::nullopt));
  int32_t status = 1;
  EXPECT_TRUE(QLDeleteItemsForService("Pellux_temporary", &status));
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(QLGetKeychainData(nullptr, "Pellux_temporary", "a", std::nullopt, &status));
  EXPECT_FALSE(QLGetKeychainData(nullptr, "Pellux_temporary", "b", std::nullopt, &status));
  EXPECT_FALSE(QLGetKeychainAuthToken("Pellux_temporary", "c", &status).has_value());
  EXPECT_EQ(status, kNotFound);
  EXPECT_TRUE(QLGetKeychainData(nullptr, "Pellux", "a", std::nullopt, &status));
  EXPECT_TRUE(QLDeleteItemsForService("Qalmo_temporary", &status)) << "a service with no items";
}

TEST_F(QLKeychainTest, AuthTokensAreKeptApartFromGenericItems) {
  int32_t status = 1;
  EXPECT_FALSE(QLGetKeychainAuthToken("com.vexlo.hvx", "LocalDevice", &status).has_value());
  EXPECT_EQ(status, kNotFound);
  ASSERT_TRUE(QLSetKeychainAuthToken("5F0C1E7A-0A51-4C55-9E2B-2A0E5B1B6C11", "com.vexlo.hvx", "LocalDevice", &status));
  // Same service and account as the token, but another group. If the token lookup took an item of
  // any group, the next check could get "generic" back.
  ASSERT_TRUE(QLSetKeychainData(bytesOf("generic"), "com.vexlo.hvx", "LocalDevice", std::string("other")));
  EXPECT_EQ(QLGetKeychainAuthToken("com.vexlo.hvx", "LocalDevice", &status),
            std::string("5F0C1E7A-0A51-4C55-9E2B-2A0E5B1B6C11"));
  EXPECT_EQ(status, 0);

  // Setting a token that already exists replaces it instead of failing as a duplicate.
  ASSERT_TRUE(QLSetKeychainAuthToken("replaced", "com.vexlo.hvx", "LocalDevice"));
  EXPECT_EQ(QLGetKeychainAuthToken("com.vexlo.hvx", "LocalDevice"), std::string("replaced"));

  EXPECT_TRUE(QLRemoveKeychainAuthToken("com.vexlo.hvx", "LocalDevice", &status));
  EXPECT_FALSE(QLGetKeychainAuthToken("com.vexlo.hvx", "LocalDevice", &status).has_value());
  EXPECT_EQ(status, kNotFound);
  std::vector<uint8_t> data;
  ASSERT_TRUE(QLGetKeychainData(&data, "com.vexlo.hvx", "LocalDevice", std::string("other"), &status))
      << "removing the token leaves the generic item";
  EXPECT_EQ(data, bytesOf("generic"));
  EXPECT_TRUE(QLRemoveKeychainAuthToken("com.vexlo.hvx", "LocalDevice", &status)) << "nothing left to remove";
}

TEST_F(QLKeychainTest, AuthTokenOfAnUnreadableItemIsAFailureNotAMiss) {
  ASSERT_TRUE(QLSetKeychainAuthToken("token", "svc", "acct"));
  store_->failNextRead(KeychainStatus::storeFailure);
  int32_t status = 0;
  EXPECT_FALSE(QLGetKeychainAuthToken("svc", "acct", &status).has_value());
  EXPECT_EQ(status, kStoreFailure);
  // The injected failure is gone, and the same call now finds the token: the earlier answer was
  // about the read, not about the item.
  EXPECT_EQ(QLGetKeychainAuthToken("svc", "acct", &status), std::string("token"));
}

// Without an installed store the functions open the one under the process's root.
class QLKeychainRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears whatever an earlier test installed, since the functions would use that instead of
    // opening the store under the root.
    SharedCredentialStore::install(nullptr);
    ASSERT_TRUE(root_.ready());
  }
  void TearDown() override { SharedCredentialStore::install(nullptr); }
  hvx::test::TemporaryRoot root_{"hvx-keychain-root"};
};

TEST_F(QLKeychainRootTest, StoreUnderTheRootIsOpenedOnFirstUseAndSurvivesRestart) {
  int32_t status = 1;
  ASSERT_TRUE(QLSetKeychainData(bytesOf("blob"), "com.vexlo.pellux", "registrationV1", "grp", 0, &status));
  EXPECT_TRUE(std::filesystem::exists(RootDirectory::state() / CredentialStore::kDatabaseFileName));
  SharedCredentialStore::install(nullptr);  // a restart of the process
  std::vector<uint8_t> data;
  // This read goes through a newly opened store, so the bytes have to come from the files.
  ASSERT_TRUE(QLGetKeychainData(&data, "com.vexlo.pellux", "registrationV1", "grp", &status));
  EXPECT_EQ(data, bytesOf("blob"));
}

TEST_F(QLKeychainRootTest, StoreThatCannotOpenIsAFailureNotAMiss) {
  ASSERT_TRUE(QLSetKeychainData(bytesOf("blob"), "svc", "acct", std::nullopt));
  SharedCredentialStore::install(nullptr);
  // A valid store with an item exists by now, and dropping it first forces the next call to open
  // it again and meet this 5-byte key.
  keychain_test::writeFile(RootDirectory::state() / CredentialStore::kKeyFileName, bytesOf("short"));
  std::vector<std::string> diagnostics;
  // The sink holds a reference to a local, so it has to be reset before the test returns; the
  // checks in between are EXPECTs, which don't return early.
  platform::setKeychainDiagnosticSink([&](const std::string& line) { diagnostics.push_back(line); });
  int32_t status = 0;
  std::vector<uint8_t> data;
  EXPECT_FALSE(QLGetKeychainData(&data, "svc", "acct", std::nullopt, &status));
  EXPECT_EQ(status, kStoreFailure);
  EXPECT_FALSE(QLGetKeychainAuthToken("svc", "acct", &status).has_value());
  EXPECT_EQ(status, kStoreFailure);
  // A write must fail as well: starting a fresh store here would hide the item that is already
  // there.
  EXPECT_FALSE(QLSetKeychainData(bytesOf("new"), "svc", "acct", std::nullopt, 0, &status));
  EXPECT_EQ(status, kStoreFailure);
  platform::setKeychainDiagnosticSink(nullptr);
  EXPECT_FALSE(diagnostics.empty());
}

TEST_F(QLKeychainRootTest, NoRootIsAFailure) {
  // With an empty root there is no directory to open a store in, and that must read as a failure,
  // not as a missing item.
  RootDirectory::setCurrent({});
  platform::setKeychainDiagnosticSink([](const std::string&) {});
  int32_t status = 0;
  EXPECT_FALSE(QLGetKeychainData(nullptr, "svc", "acct", std::nullopt, &status));
  EXPECT_EQ(status, kStoreFailure);
  platform::setKeychainDiagnosticSink(nullptr);
}

}  // namespace
