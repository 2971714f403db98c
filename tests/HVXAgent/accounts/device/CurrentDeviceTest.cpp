#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/registration/keys/HVXVexloRegistrationKeyManager.h"
#include "platform/keychain/CredentialStoreDamage.h"
#include "platform/keychain/ItemDatabase.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/device/CurrentDeviceTestSupport.h"

namespace {

using current_device_test::CurrentDeviceEnvironment;
using current_device_test::Device;
using current_device_test::LockState;
using Bytes = std::vector<uint8_t>;

// The text form of a UUID, as the tunnel controller parses it.
bool looksLikeUUID(const std::string& text) {
  // 32 hex digits in groups of 8, 4, 4, 4 and 12 plus four dashes make 36 characters; any other
  // length is refused before the positions are looked at.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The dashes follow from the group lengths: the first at 8, then 8+1+4=13, 13+1+4=18 and
    // 18+1+4=23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because std::isxdigit is undefined for a negative char. Upper-case and
    // lower-case digits both pass.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

class CurrentDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Random::seed(11); }

  // Every row of the credential store, whatever its service or group.
  std::optional<int64_t> storedRowCount() {
    // Opens the database file itself, past the CredentialStore, so a leftover row under another
    // service or group is counted too. A file that cannot be opened gives nullopt, which fails a
    // comparison with 1 instead of reading as an empty store.
    std::string error;
    std::unique_ptr<platform::ItemDatabase> database = platform::ItemDatabase::open(
        platform::RootDirectory::state() / platform::CredentialStore::kDatabaseFileName, &error);
    if (!database) return std::nullopt;
    return database->countRows();
  }

  // Makes the store answer as after an unlock that the device object hears of.
  void unlock() {
    // An already unlocked monitor has no unlock to announce, so it is locked first. That lets the
    // helper serve tests that booted unlocked as well as those that booted locked.
    if (!env_.monitor().isUnderDataProtectionLock()) env_.monitor().lock();
    ASSERT_TRUE(env_.monitor().unlock());
    // Runs the work the unlock made ready. Without it a test could look at the store before the
    // device object had reacted.
    engine_.runReady();
  }

  // Declared before env_, so the engine exists before the environment boots and outlives it on
  // destruction.
  platform::TestEngine engine_;
  CurrentDeviceEnvironment env_;
};

TEST_F(CurrentDeviceTest, FirstReadMakesAndStoresAnIdentifierThatARestartReadsBack) {
  std::optional<std::string> first = env_.device().deviceIdentifier();
  ASSERT_TRUE(first);
  EXPECT_TRUE(looksLikeUUID(*first)) << *first;
  EXPECT_EQ(env_.storedIdentifier(), first);
  EXPECT_TRUE(env_.logged("No unique ID found - generating new one " + *first));
  // A second call must give the same value, not make another identifier.
  EXPECT_EQ(env_.device().deviceIdentifier(), first);

  // The new device object has nothing in memory, so the equal value below can only have come from
  // the store.
  env_.restart();
  EXPECT_EQ(env_.device().deviceIdentifier(), first);
  EXPECT_TRUE(env_.logged("Loaded unique ID " + *first));
  EXPECT_EQ(env_.storedIdentifier(), first);
}

// A store that holds other items but no identifier has lost it: the new identifier is taken with
// an error line and a finding for the state dump. A store with nothing in it is a new device.
TEST_F(CurrentDeviceTest, AnIdentifierMissingAmongOtherItemsIsReportedAsDamage) {
  // The findings live outside the environment and survive a restart, so they are cleared before
  // the test and again at its end to keep other tests apart.
  platform::clearCredentialStoreDamageForTesting();
  std::optional<std::string> fresh = env_.device().deviceIdentifier();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(env_.logged("credential store damaged")) << "a new device";
  EXPECT_TRUE(platform::credentialStoreDamage().empty());

  // Sets up the loss: an unrelated item goes in and the identifier goes out. After the restart the
  // store is not empty but has no identifier, which is what tells damage from a new device.
  const Bytes value = {1, 2, 3};
  ASSERT_EQ(env_.store().set("com.vexlo.hvx.keys", "first", std::nullopt, value), platform::KeychainStatus::success);
  ASSERT_EQ(env_.store().remove(Device::kDeviceIdentifierKeychainService, Device::_deviceIdentifierKeychainID(),
                                std::nullopt),
            platform::KeychainStatus::success);
  env_.restart();
  std::optional<std::string> replacement = env_.device().deviceIdentifier();
  ASSERT_TRUE(replacement);
  EXPECT_NE(replacement, fresh);
  // The message is matched in two pieces, leaving out the text that stands between them.
  EXPECT_TRUE(env_.logged("Error: credential store damaged: the unique ID is missing while "));
  EXPECT_TRUE(env_.logged("other items are stored: the store lost it; the device takes the new unique ID " +
                          *replacement));
  const std::vector<std::string> findings = platform::credentialStoreDamage();
  // One loss gives exactly one finding, and the finding names the identifier that was taken
  // instead.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_NE(findings[0].find("new unique ID " + *replacement), std::string::npos) << findings[0];
  platform::clearCredentialStoreDamageForTesting();
}

// A first start of a device whose user signed in before it (the account's token in the password
// manager) and whose push connection came up first (its identity and token) is a new device: only
// items of the daemon's own say the store lost an identifier.
TEST_F(CurrentDeviceTest, AFirstStartBesideAStoredSignInAndAPushIdentityIsNoDamage) {
  platform::clearCredentialStoreDamageForTesting();
  ASSERT_EQ(env_.store().set(PXPasswordManager::kCredentialService, "5:Qalmo:someone@example.com", std::nullopt,
                             Bytes{4, 5, 6}),
            platform::KeychainStatus::success);
  for (const char* account : {"identity-key", "push-token"}) {
    ASSERT_EQ(env_.store().set(platform::CredentialPushIdentityStore::kService, account, std::nullopt, Bytes{7}),
              platform::KeychainStatus::success);
  }
  std::optional<std::string> fresh = env_.device().deviceIdentifier();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(env_.logged("No unique ID found - generating new one " + *fresh));
  EXPECT_FALSE(env_.logged("credential store damaged"));
  EXPECT_TRUE(platform::credentialStoreDamage().empty());
}

// While the store cannot say whether it holds an identifier, no new one is made and the stored
// one is left alone; once the store answers again, the stored one is used.
TEST_F(CurrentDeviceTest, UnreadableStoreNeverReplacesTheStoredIdentifier) {
  // One way for the store to be unreadable. breakStore runs after the restart and before the
  // device object is created; mendStore runs after the failure has been seen.
  struct Case {
    const char* name;
    LockState boot;
    std::function<void()> breakStore;
    bool unreadableAfterCreation;  // a one-time failure is spent by the creation's read
    std::function<void()> mendStore;
  };
  // The first case needs no breakStore because its boot state already blocks the read. The last
  // needs no mendStore because its failure is gone after one read.
  const Case cases[] = {
      {"before the first unlock", LockState::beforeFirstUnlock, [] {}, true, [this] { unlock(); }},
      {"store upgrading", LockState::unlocked, [this] { env_.store().setUpgrading(true); }, true,
       [this] { env_.store().setUpgrading(false); }},
      {"store failure", LockState::unlocked,
       [this] { env_.store().failNextRead(platform::KeychainStatus::storeFailure); }, false, [] {}},
  };
  // Made once and shared by the cases: each must end with this same value, in the device object
  // and in the store.
  std::optional<std::string> original = env_.device().deviceIdentifier();
  ASSERT_TRUE(original);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.restart(c.boot);
    env_.clearLog();
    c.breakStore();
    // Creating the object is enough to trigger the read; the log line checked next appears before
    // anyone asks for the identifier.
    env_.device();
    EXPECT_TRUE(env_.logged("Could not read the unique ID"));
    // Left out for the one-time failure: the creation used it up, so a call here would already
    // give the original.
    if (c.unreadableAfterCreation) {
      EXPECT_EQ(env_.device().deviceIdentifier(), std::nullopt);
    }
    c.mendStore();
    EXPECT_EQ(env_.device().deviceIdentifier(), original);
    // One load line whichever step loaded it: the unlock case loads inside mendStore(), the other
    // two at the next deviceIdentifier() call.
    EXPECT_EQ(env_.loggedCount("Loaded unique ID"), 1u);
    EXPECT_FALSE(env_.logged("generating new one"));
    EXPECT_EQ(env_.storedIdentifier(), original);
  }
}

TEST_F(CurrentDeviceTest, ReadFailuresInARowAreLoggedOnce) {
  env_.store().setUpgrading(true);
  // The first pass also creates the object, whose own read fails as well, so several failures
  // stand behind the single log line expected below.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(env_.device().deviceIdentifier());
  EXPECT_EQ(env_.loggedCount("Could not read the unique ID"), 1u);
  env_.store().setUpgrading(false);
  // Nothing was ever stored here, so once the store can answer, a new identifier is made.
  EXPECT_TRUE(env_.device().deviceIdentifier());
}

TEST_F(CurrentDeviceTest, UnlockReadsAnIdentifierNobodyAskedForAgain) {
  std::optional<std::string> original = env_.device().deviceIdentifier();
  env_.restart(LockState::beforeFirstUnlock);
  env_.device();
  // Drops the lines from the failed read at creation, so that the load line looked for below must
  // come from the unlock.
  env_.clearLog();
  unlock();
  // Read by the unlock itself, before any caller asks.
  EXPECT_TRUE(env_.logged("Loaded unique ID " + *original));
  EXPECT_EQ(env_.device().deviceIdentifier(), original);
}

// A new identifier is in use at once; when it could not be stored, the failure is logged and
// the next unlock stores it, so the next start reads the same one.
TEST_F(CurrentDeviceTest, IdentifierThatCouldNotBeStoredIsStoredAtUnlock) {
  // One way for the first write to fail. In the first case the lock state alone stops it, in the
  // second an armed write failure does.
  struct Case {
    const char* name;
    LockState boot;
    bool failWrite;
  };
  const Case cases[] = {
      {"first start before the first unlock", LockState::beforeFirstUnlock, false},
      {"store write failure", LockState::unlocked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store each time: nothing stored yet.
    ASSERT_EQ(env_.store().removeAllForService(Device::kDeviceIdentifierKeychainService),
              platform::KeychainStatus::success);
    // The restart comes after the removal, so the identifier the previous case left in memory is
    // gone too and a new one has to be made.
    env_.restart(c.boot);
    env_.clearLog();
    if (c.failWrite) env_.store().failNextWrite(platform::KeychainStatus::storeFailure);
    // With nothing stored, even a device that was never unlocked gets an identifier at once. That
    // differs from a stored but unreadable one, which gives nullopt.
    std::optional<std::string> made = env_.device().deviceIdentifier();
    ASSERT_TRUE(made);
    EXPECT_TRUE(env_.logged("Could not store the unique ID"));
    EXPECT_EQ(env_.storedIdentifier(), std::nullopt);
    // In the write failure case the monitor is already unlocked, so the helper locks and unlocks
    // it to produce the event that triggers the second attempt.
    unlock();
    EXPECT_EQ(env_.storedIdentifier(), made);
    EXPECT_EQ(env_.device().deviceIdentifier(), made);
    // The device held the value in memory until now; after the restart it must come from the
    // store.
    env_.restart();
    EXPECT_EQ(env_.device().deviceIdentifier(), made);
  }
}

TEST_F(CurrentDeviceTest, RegenerationReplacesTheIdentifierAndLeavesOneItem) {
  std::optional<std::string> first = env_.device().deviceIdentifier();
  ASSERT_TRUE(first);
  env_.device().regenerateDeviceIdentifier();
  std::optional<std::string> second = env_.device().deviceIdentifier();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(looksLikeUUID(*second));
  EXPECT_EQ(env_.storedIdentifier(), second);
  // Counts all rows, so the old identifier left beside the new one under a different key would
  // show up as 2.
  EXPECT_EQ(storedRowCount(), 1);
  std::optional<hvx::LogRecord> line = env_.firstRecordContaining("Re-generated my uniqueID " + *second);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->category, "UniqueID");

  env_.restart();
  EXPECT_EQ(env_.device().deviceIdentifier(), second);
}

TEST_F(CurrentDeviceTest, RegenerationGoesAheadWhenTheRemovalFails) {
  std::optional<std::string> first = env_.device().deviceIdentifier();
  env_.store().failNextWrite(platform::KeychainStatus::storeFailure);  // spent on the removal
  env_.device().regenerateDeviceIdentifier();
  std::optional<std::string> second = env_.device().deviceIdentifier();
  EXPECT_TRUE(env_.logged("Could not remove the unique ID"));
  EXPECT_NE(second, first);
  // The removal spent the armed failure, so the write after it succeeds and must overwrite the old
  // item: the count below stays 1, not 2.
  EXPECT_EQ(env_.storedIdentifier(), second);
  EXPECT_EQ(storedRowCount(), 1);
}

TEST_F(CurrentDeviceTest, RegenerationWhileLockedStoresTheNewIdentifierAtUnlock) {
  std::optional<std::string> first = env_.device().deviceIdentifier();
  env_.restart(LockState::beforeFirstUnlock);
  // The original is still in the store but cannot be read or replaced yet. The new identifier has
  // to be held in memory, and the unlock must store it rather than load the original over it.
  env_.device().regenerateDeviceIdentifier();
  std::optional<std::string> second = env_.device().deviceIdentifier();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  unlock();
  EXPECT_EQ(env_.storedIdentifier(), second);
  EXPECT_EQ(env_.device().deviceIdentifier(), second);
}

// hasAllEncryptionKeys asks for the classes in order and stops at the first missing one.
TEST_F(CurrentDeviceTest, AllEncryptionKeysNeedEachClass) {
  // Which class keys the source gives, the expected answer, and the letters of the classes asked
  // for, in order.
  struct Case {
    bool a, c, d;
    bool expected;
    std::string asked;
  };
  // In the third row A is given and C is missing, so the walk ends there: `asked` is "AC" and D is
  // not requested although it is available.
  const Case cases[] = {
      {true, true, true, true, "ACD"},
      {false, true, true, false, "A"},
      {true, false, true, false, "AC"},
      {true, true, false, false, "ACD"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.a << k.c << k.d);
    std::string asked;
    // The key source stands in for the registration key manager and notes each request before
    // answering. No monitor is passed, as these checks do not touch the lock state.
    auto device = Device::create(nullptr, [&](Device::EncryptionClass which) -> std::optional<Bytes> {
      switch (which) {
        case Device::EncryptionClass::A: asked += 'A'; return k.a ? std::optional<Bytes>(Bytes{0xA}) : std::nullopt;
        case Device::EncryptionClass::C: asked += 'C'; return k.c ? std::optional<Bytes>(Bytes{0xC}) : std::nullopt;
        case Device::EncryptionClass::D: asked += 'D'; return k.d ? std::optional<Bytes>(Bytes{0xD}) : std::nullopt;
      }
      // Reached only by a value outside the three classes; it gives the lambda a result on every
      // path.
      return std::nullopt;
    });
    EXPECT_EQ(device->hasAllEncryptionKeys(), k.expected);
    // Must come before the next check, which asks the source for C and so adds a letter to
    // `asked`.
    EXPECT_EQ(asked, k.asked);
    EXPECT_EQ(device->encryptionClassCKey(), k.c ? std::optional<Bytes>(Bytes{0xC}) : std::nullopt);
  }
}

TEST_F(CurrentDeviceTest, ClassKeysComeFromTheRegistrationKeyManager) {
  hvx::Instances::installFactoryForTesting<HVXVexloRegistrationKeyManager>(
      [] { return hvx::registration::HVXVexloRegistrationKeyManager::create(); });
  auto manager = HVXVexloRegistrationKeyManager::sharedInstance();
  ASSERT_TRUE(manager);
  Device& device = env_.device();
  ASSERT_TRUE(device.hasAllEncryptionKeys());
  EXPECT_EQ(device.encryptionClassAKey(), manager->publicCryptoneDataToRegisterForClassA());
  EXPECT_EQ(device.encryptionClassCKey(), manager->publicCryptoneDataToRegisterForClassC());
  EXPECT_EQ(device.encryptionClassDKey(), manager->publicCryptoneDataToRegisterForClassD());
  // Keeps the test from passing if the same key were handed out for different classes.
  EXPECT_NE(device.encryptionClassAKey(), device.encryptionClassDKey());

  // A fresh process while locked cannot read the class A identity.
  env_.restart(LockState::locked);
  // The restart reset the instances, so the factory has to be installed again before the new
  // device object asks for the manager.
  hvx::Instances::installFactoryForTesting<HVXVexloRegistrationKeyManager>(
      [] { return hvx::registration::HVXVexloRegistrationKeyManager::create(); });
  EXPECT_EQ(env_.device().encryptionClassAKey(), std::nullopt);
  // The class D key stays readable while locked, so it is the missing class A key that makes the
  // check below false.
  EXPECT_TRUE(env_.device().encryptionClassDKey());
  EXPECT_FALSE(env_.device().hasAllEncryptionKeys());
}

TEST_F(CurrentDeviceTest, SharedInstanceReadsTheIdentifierOnCreation) {
  std::optional<std::string> original = env_.device().deviceIdentifier();
  env_.restart();
  // Installed after restart(), which resets the instances and would drop an earlier factory.
  hvx::Instances::installFactoryForTesting<::HVXCurrentDevice>([] { return Device::create(); });
  std::shared_ptr<::HVXCurrentDevice> shared = ::HVXCurrentDevice::sharedInstance();
  ASSERT_TRUE(shared);
  // Checked before deviceIdentifier() is called, so the load must have happened while the shared
  // instance was being created.
  EXPECT_TRUE(env_.logged("Loaded unique ID " + *original));
  EXPECT_EQ(shared->deviceIdentifier(), original);
}

}  // namespace
